// Who may change whose rights and accounts, and which settings need the owner: the rule functions
// as tables of caller, account before and after, and verdict.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/AccountRights.h"

namespace {

namespace R = Processor::AccountRights;
using R::Verdict;
using nlohmann::json;

// Rights are bits of one mask, so sets are joined with |. Unlike the others, groups stands for two
// bits. From owner up to groups the six bits add up to 0x3F00000, and create makes that the
// 0x3F00001 of the first case below.
constexpr std::uint32_t owner = 0x100000, admin = 0x200000, ai = 0x400000, recordings = 0x800000,
                        groups = 0x1000000 | 0x2000000, create = 0x1, tcp = 0x10, consolidator = 0x20;

// What counts is the difference between before and after: a bit added must be one the caller holds
// or one of the open ones (create, tcp, consolidator), and a bit taken away needs nothing. The
// owner bit in either mask asks for an owner as caller, who passes even when he gives rights his
// own mask lacks.
TEST(AccountRights, EditsOfRights)
{
    // The first row adds both the owner bit and others the caller lacks, so owner_only has to win
    // over not_held. Going from 0 to 0x31 is allowed to a caller holding none of those bits, while
    // 0 to 0x4 is not_held: a bit is closed unless it is named as open. In the last row both masks
    // are 0xC00000, nothing is added, and the caller's lack of these rights does not matter.
    struct Case {
        const char* name;
        std::uint32_t caller, before, after;
        Verdict expected;
    } cases[] = {
        {"an administrator raises himself to everything", admin | create, admin | create, 0x3F00001,
         Verdict::owner_only},
        {"an administrator gives himself AI", admin, admin, admin | ai, Verdict::not_held},
        {"an administrator gives another the recordings right he lacks", admin, create, create | recordings,
         Verdict::not_held},
        {"an administrator makes another an administrator", admin, create, create | admin, Verdict::allowed},
        {"an administrator with recordings gives them", admin | recordings, 0, recordings, Verdict::allowed},
        {"an administrator takes recordings away", admin, recordings | create, create, Verdict::allowed},
        {"an administrator takes another administrator's right", admin, admin, 0, Verdict::allowed},
        {"an administrator makes someone an owner", admin, create, create | owner, Verdict::owner_only},
        {"an administrator edits an owner's profile only", admin, owner | create, owner | create, Verdict::owner_only},
        {"an administrator demotes an owner", admin, owner | admin, admin, Verdict::owner_only},
        {"conference creation and transports are open", admin, 0, create | tcp | consolidator, Verdict::allowed},
        {"an unknown bit is a right like the others", admin, 0, 0x4, Verdict::not_held},
        {"the owner gives anything", owner, 0, admin | ai | recordings | groups, Verdict::allowed},
        {"the owner makes another owner", owner | create, 0, owner, Verdict::allowed},
        {"the owner demotes another owner", owner, owner | admin, admin, Verdict::allowed},
        {"the owner edits himself", owner, owner, owner | ai, Verdict::allowed},
        {"a change that gives nothing", admin, recordings | ai, recordings | ai, Verdict::allowed},
    };
    // The name is streamed because a failure in any row reports the same source line.
    for (const auto& c : cases)
        EXPECT_EQ(R::MayEdit(c.caller, c.before, c.after), c.expected) << c.name;
}

// A creation is judged like an edit that starts from an empty mask, since it gives every right the
// new account has. A deletion gives none, so only the owner bit of the target can stop it.
TEST(AccountRights, CreationsAndDeletions)
{
    // The AI row shows the two verdicts parting: the caller's 0x200000 lacks 0x400000, so he may
    // not create the account but may delete it. The caller of the owner row also holds ai, which
    // does not stand in for ownership.
    struct Case {
        const char* name;
        std::uint32_t caller, target;
        Verdict create, remove;
    } cases[] = {
        {"plain account by an administrator", admin, create | tcp, Verdict::allowed, Verdict::allowed},
        {"administrator by an administrator", admin, admin, Verdict::allowed, Verdict::allowed},
        {"AI account by an administrator without it", admin, ai, Verdict::not_held, Verdict::allowed},
        {"owner account by an administrator", admin | ai, owner, Verdict::owner_only, Verdict::owner_only},
        {"owner account by the owner", owner, owner | admin, Verdict::allowed, Verdict::allowed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(R::MayCreate(c.caller, c.target), c.create) << c.name;
        EXPECT_EQ(R::MayDelete(c.caller, c.target), c.remove) << c.name;
    }
}

// The answer is the name of the changed member that needs the owner, or an empty string when there
// is none. A member absent from the body counts as unchanged, so a partial document is judged by
// what it carries.
TEST(AccountRights, SettingsThatNeedTheOwner)
{
    // The stored side of each comparison. Its empty paths make any path sent a change, and its
    // empty password makes an empty one sent no change.
    const json current = {{"company", "Acme"},          {"storage_root", "/srv/zv/storage"},
                          {"storage_type", "fs"},       {"storage_db_path", "/srv/zv/db/storage.db"},
                          {"record_path", "/srv/rec"},  {"certificate_path", ""},
                          {"private_key_path", ""},     {"mail_host", "smtp.example.org"},
                          {"mail_port", 587},           {"mail_security", "starttls"},
                          {"mail_verify_tls", true},    {"mail_username", "zv"},
                          {"mail_password", ""},        {"mail_from_address", "zv@example.org"},
                          {"command_port", 443},        {"address", "zv.example.org"},
                          {"internal_address", "10.0.0.5"}, {"webrtc_advertise_address", ""}};
    struct Case {
        const char* name;
        json body;
        std::string expected;
    } cases[] = {
        {"the document sent back unchanged", current, ""},
        {"other settings", {{"company", "Beta"}, {"first_av_port", 6000}, {"mail_from_name", "B"}}, ""},
        {"the storage root", {{"storage_root", "/tmp/x"}}, "storage_root"},
        {"the storage database", {{"storage_db_path", "/tmp/s.db"}}, "storage_db_path"},
        {"the recordings' folder", {{"record_path", "/tmp"}}, "record_path"},
        {"the certificate", {{"certificate_path", "/tmp/c.pem"}}, "certificate_path"},
        {"the private key", {{"private_key_path", "/tmp/k.pem"}}, "private_key_path"},
        {"the relay", {{"mail_host", "evil.example"}}, "mail_host"},
        {"the relay, spaced as saved", {{"mail_host", " smtp.example.org "}}, ""},
        {"the relay's port", {{"mail_port", 25}}, "mail_port"},
        {"TLS off", {{"mail_security", "none"}}, "mail_security"},
        {"TLS spelt in capitals", {{"mail_security", "STARTTLS"}}, ""},
        {"no certificate check", {{"mail_verify_tls", false}}, "mail_verify_tls"},
        {"the relay account", {{"mail_username", "other"}}, "mail_username"},
        {"a new relay password", {{"mail_password", "pw"}}, "mail_password"},
        {"the password kept", {{"mail_password", ""}}, ""},
        {"the sender", {{"mail_from_address", "boss@example.org"}}, "mail_from_address"},
        {"the address mailed links are built from", {{"address", "zv-login.attacker.example"}}, "address"},
        {"the address written as a URL, as the save cuts it", {{"address", "https://zv.example.org"}}, ""},
        {"the address emptied", {{"address", ""}}, "address"},
        {"the port mailed links name", {{"command_port", 8443}}, "command_port"},
        {"the address clients send media to", {{"internal_address", "203.0.113.9"}}, "internal_address"},
        {"the address browsers send media to", {{"webrtc_advertise_address", "203.0.113.9"}},
         "webrtc_advertise_address"},
        {"a member of another type is no change", {{"storage_root", 5}, {"mail_port", "25"}, {"address", 7}}, ""},
        {"not an object", json::array({1}), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(R::OwnerOnlySetting(current, c.body), c.expected) << c.name;
}

}  // namespace
