// Account writes of a running hub: creation and editing in the main database and the user
// registry, with passwords stored as Argon2id encodings; service tokens of configured accounts.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/Text.h"
#include "foundation/Log.h"
#include "hub/logon/tokens/AccessToken.h"
#include "hub/logon/Passwords.h"
#include "protocol/Group.h"
#include "tests/hub/LogCapture.h"
#include "tests/hub/RunningHub.h"

using namespace zvtest;
using nlohmann::json;

namespace {

// Makes account changes through a started hub and reads the outcome back in two ways: with SQL on
// the hub's main database file, and from the payload of an access token issued for the same user.
// The two views differ on purpose, since the clients table holds names escaped while the token
// carries them plain. Several tests also alter rows with SQL between hub calls to reach a state
// quickly, which the next call then picks up from the database. Captured log lines complete the
// checks on creation, for success as well as failure.
class Accounts : public ::testing::Test {
protected:
    void SetUp() override { running_.Start(); }

    Processor::Processor& hub() { return running_.hub(); }
    // The result comes back as text, with columns joined by | and a newline after each row, so one
    // row of three columns reads 0|7|99\n. Expected strings therefore end in \n.
    std::string Db(const std::string& sql) { return Sqlite(running_.Main(), sql); }

    // What the user registry holds for the user, as a fresh access token of it carries it.
    json RegistryUser(std::int64_t id)
    {
        // A refused token comes back as an object with an error entry. A comparison in a test then
        // fails and prints the reason.
        std::string token, error;
        if (!hub().IssueServiceAccessTokenForClient(id, "", {"api"}, token, error))
            return json{{"error", error}};
        // A JWT is header, payload and signature, so index 1 is the payload, encoded as base64url.
        // The signature is not checked here; the claims are just read.
        const auto parts = Processor::SplitJwt(token);
        const json payload = json::parse(Common::fromBase64Url(parts[1]));
        return json{{"login", payload["login"]}, {"name", payload["name"]}, {"grants", payload["grants"]}};
    }

    std::string StoredPassword(std::int64_t id)
    {
        // The row's trailing newline has to go, because Verify and IsHash expect the bare
        // encoding.
        std::string out = Db("select password from clients where id = " + std::to_string(id));
        // Calling pop_back on an empty string is undefined, hence the check. An empty stored
        // password arrives as a lone newline and leaves here as an empty string.
        if (!out.empty())
            out.pop_back();
        return out;
    }

    // Declared before running_, so it is built first and destroyed last, and the capture spans the
    // hub's whole life.
    LogCapture log_;
    RunningHub running_;
};

TEST_F(Accounts, CreateStoresAHashedPasswordAPrivateGroupAndTheRegistryRecord)
{
    // A number of 0 lets the hub pick one, which gives 1 here. The second of the three flags
    // stands for the 0x10 bit, which is added to the bootstrap rights.
    const std::int64_t first = hub().CreateUser({}, "Ann & Co", "ann", "secret-1", 0, 0, false, true, false, "g-1");
    ASSERT_GT(first, 0);
    EXPECT_TRUE(log_.Has("CreateUser :: first active user bootstrap, platform owner grants assigned (login: ann)"));
    // The name is stored escaped, so & becomes &amp;. The grants come out in decimal: 0x3F00001 |
    // 0x10 is 0x3F00011, printed as 66060305.
    EXPECT_EQ(Db("select name, login, type, number, grants, guid from clients where id = " + std::to_string(first)),
              "Ann &amp; Co|ann|1|1|" + std::to_string(0x3F00001 | 0x10) + "|g-1\n");
    const std::string stored = StoredPassword(first);
    EXPECT_TRUE(Processor::Password::IsHash(stored)) << stored;
    EXPECT_TRUE(Processor::Password::Verify("secret-1", stored).ok);
    EXPECT_EQ(Db("select count(*) from clients where password like '%secret-1%'"), "0\n");
    // Joining through client_groups proves membership as well as the group row, and the single
    // result row rules out a second membership. The comparison in the fourth column yields 1 when
    // the user owns the group. The group name is stored unescaped, unlike the name in clients.
    EXPECT_EQ(Db("select g.tag, g.name, g.grants, g.owner_id = c.client_id, g.parent_id from groups g join "
                 "client_groups c on c.group_id = g.id where c.client_id = " + std::to_string(first)),
              "ann|Ann & Co|2|1|0\n");
    EXPECT_EQ(RegistryUser(first), (json{{"login", "ann"}, {"name", "Ann & Co"}, {"grants", 0x3F00011}}));

    // Later accounts: no bootstrap rights, the next number after the highest, deleted ones included.
    log_.Clear();
    // The given number 1005 becomes the highest. This account is marked deleted before the third
    // is created, yet the third gets 1005 + 1 = 1006.
    const std::int64_t second = hub().CreateUser({}, "Bob", "bob", "pw", 1005, 0, true, false, false, "");
    Db("update clients set deleted = 1 where id = " + std::to_string(second));
    const std::int64_t third = hub().CreateUser({}, "Cy", "cy", "", 0, 0, false, false, false, "");
    EXPECT_GT(second, first);
    EXPECT_GT(third, second);
    EXPECT_FALSE(log_.Has("bootstrap"));
    // The encoding of the second password is not known in advance, so the expected row reads it
    // back and Verify checks it afterwards. The third account's empty password stays empty and is
    // not hashed.
    EXPECT_EQ(Db("select number, grants, password from clients where id in (" + std::to_string(second) + ", " +
                 std::to_string(third) + ") order by id"),
              "1005|1|" + StoredPassword(second) + "\n1006|0|\n");
    EXPECT_TRUE(Processor::Password::Verify("pw", StoredPassword(second)).ok);
}

TEST_F(Accounts, AFailedCreationStoresNothing)
{
    // In SQLite, raise(abort) undoes just the failing statement, not the transaction around it.
    // The clients row written before the group must therefore be taken back by the hub itself.
    Db("create trigger refuse_group before insert on groups begin select raise(abort, 'no'); end");
    const std::string before = Db("select count(*) from clients");
    EXPECT_EQ(hub().CreateUser({}, "Dee", "dee", "pw", 0, 0, true, false, false, ""), -1);
    EXPECT_EQ(Db("select count(*) from clients"), before);
    // Looks for memberships whose account does not exist, which a partial undo would leave behind.
    EXPECT_EQ(Db("select count(*) from client_groups where client_id not in (select id from clients)"), "0\n");
    EXPECT_EQ(log_.Count("CreateUser :: private group failed, account not created (login: dee"), 1u);
    Db("drop trigger refuse_group");
    // The same login works once the trigger is gone, so the failed attempt left nothing that
    // blocks a retry.
    const std::int64_t id = hub().CreateUser({}, "Dee", "dee", "pw", 0, 0, true, false, false, "");
    EXPECT_GT(id, 0);
    EXPECT_EQ(RegistryUser(id)["login"], "dee");
}

TEST_F(Accounts, EditWritesOnlyWhatItIsGiven)
{
    const std::int64_t id = hub().CreateUser({}, "Eve", "eve", "old-pw", 0, 0, true, false, false, "g");
    // Written with SQL so that the stored texts are a mix: the avatar is already escaped, the
    // footprint holds a raw <. An edit that rewrote untouched fields would escape one twice or
    // change the other.
    Db("update clients set avatar = 'a&amp;b', position = 'p', phone = '1', email = 'e@x', bio = 'b', birth_date = "
       "'2000-01-01', gender = 'f', digital_footprint = 'd<' where id = " + std::to_string(id));
    const std::string old_hash = StoredPassword(id);
    const std::string fields = "select name, login, avatar, position, phone, email, bio, birth_date, gender, "
                               "digital_footprint, guid from clients where id = " + std::to_string(id);

    // Only the phone: every other field keeps its stored text (escaped or not), the password too.
    hub().EditUser(id, {}, "", "", "", -1, -1, -1, -1, -1, "g", "", "", "+1 <2>", "", "", "", "", "", false, false,
                   true, false, false, false, false, false, -1, false);
    // The phone is escaped on its way in. The guid has no flag and is written on this call too, so
    // the call passes g to keep it.
    EXPECT_EQ(Db(fields), "Eve|eve|a&amp;b|p|+1 &lt;2&gt;|e@x|b|2000-01-01|f|d<|g\n");
    EXPECT_EQ(StoredPassword(id), old_hash);

    // A flagged empty field clears it; a new password is stored hashed in the database and the
    // registry; the digital footprint is stored as given.
    hub().EditUser(id, {}, "Eve <E>", "eve2", "new-pw", -1, -1, -1, -1, -1, "", "", "", "", "", "", "", "", "x>y", true,
                   false, false, false, false, false, false, true, -1, false);
    // The first flag with an empty text clears the avatar, and the last writes the footprint with
    // its > unescaped. The empty guid argument empties that column, while the phone keeps its
    // single escaping.
    EXPECT_EQ(Db(fields), "Eve &lt;E&gt;|eve2||p|+1 &lt;2&gt;|e@x|b|2000-01-01|f|x>y|\n");
    const std::string new_hash = StoredPassword(id);
    EXPECT_TRUE(Processor::Password::Verify("new-pw", new_hash).ok);
    EXPECT_FALSE(Processor::Password::Verify("old-pw", new_hash).ok);
    EXPECT_EQ(RegistryUser(id)["login"], "eve2");
    EXPECT_EQ(RegistryUser(id)["name"], "Eve <E>");

    // Rights: -1 keeps a bit, 0 clears it, another value sets it; a mask of 0 or more replaces all.
    Db("update clients set grants = 17 where id = " + std::to_string(id));
    // Starting from 17 = 1 + 16, the three values 0, -1 and 5 clear bit 1, keep bit 16 and set bit
    // 32, which leaves 16 + 32 = 48.
    hub().EditUser(id, {}, "", "", "", -1, -1, 0, -1, 5, "", "", "", "", "", "", "", "", "", false, false, false, false,
                   false, false, false, false, -1, false);
    EXPECT_EQ(Db("select grants from clients where id = " + std::to_string(id)), "48\n");
    // Three values of 1 would give 1 + 16 + 32 = 49, but the mask of 0 near the end wins and the
    // grants become 0. The values 7 and 99 land in number and time_limit, which -1 left alone
    // before.
    hub().EditUser(id, {}, "", "", "", 7, 99, 1, 1, 1, "", "", "", "", "", "", "", "", "", false, false, false, false,
                   false, false, false, false, 0, false);
    EXPECT_EQ(Db("select grants, number, time_limit from clients where id = " + std::to_string(id)), "0|7|99\n");
}

TEST_F(Accounts, EditReplacesMembershipsButKeepsPrivateGroups)
{
    const std::int64_t a = hub().CreateUser({}, "A", "a", "pw", 0, 0, true, false, false, "");
    const std::int64_t b = hub().CreateUser({}, "B", "b", "pw", 0, 0, true, false, false, "");
    Db("insert into groups (id, parent_id, tag, name, grants, owner_id) values (103, 0, 'g3', 'G3', 0, 0), "
       "(105, 0, 'g5', 'G5', 0, 0), (109, 0, 'g9', 'G9', 0, 0)");
    // The id keeps its trailing newline. The insert below cuts it off for use in SQL, while the
    // expected list further down needs it.
    const std::string b_private = Db("select id from groups where owner_id = " + std::to_string(b));
    Db("insert into client_groups (client_id, group_id) values (" + std::to_string(a) + ", 103), (" +
       std::to_string(a) + ", 105), (" + std::to_string(a) + ", " + b_private.substr(0, b_private.size() - 1) + ")");

    Proto::Group g5, g9;
    g5.id = 105;
    g9.id = 109;
    // Group 103 is missing from the new list and goes, 105 stays and 109 is added. Both private
    // groups survive although neither is listed, even the one owned by the other account.
    hub().EditUser(a, {g5, g9}, "", "", "", -1, -1, -1, -1, -1, "", "", "", "", "", "", "", "", "", false, false,
                   false, false, false, false, false, false, -1, false);
    const std::string a_private = Db("select id from groups where owner_id = " + std::to_string(a));
    // Rows are ordered by the membership's own id, not by group. Group 105 was inserted before b's
    // private group but is expected after it, so an edit writes the shared memberships anew behind
    // the kept private ones.
    std::string expected = a_private + b_private + "105\n109\n";
    EXPECT_EQ(Db("select group_id from client_groups where client_id = " + std::to_string(a) + " order by id"),
              expected);
}

TEST_F(Accounts, ServiceTokensOfConfiguredAccounts)
{
    const std::int64_t id = hub().CreateUser({}, "Recorder", "svc-rec", "", 0, 0, false, false, false, "");
    // One usable account and two broken ones: empty has a JSON object where a list of scopes
    // belongs, and ghost points to a user id that does not exist.
    Db("insert into service_accounts (name, client_id, scopes, enabled, created_at) values ('recorder', " +
       std::to_string(id) + ", '[\"media:render\"]', 1, 1), ('empty', " + std::to_string(id) +
       ", '{\"a\":1}', 1, 1), ('ghost', 999999, '[\"control\"]', 1, 1)");
    // Both start as x so that an untouched output shows: success must empty the error, failure
    // must empty the token.
    std::string token = "x", error = "x";
    ASSERT_TRUE(hub().IssueServiceAccessToken("recorder", token, error)) << error;
    EXPECT_EQ(error, "");
    Processor::AccessTokenClaims claims;
    ASSERT_EQ(Processor::VerifyAccessToken(*Common::ErrorLog(), token, "control", running_.Main(), claims), Processor::TokenStatus::ok);
    // The account lists just media:render, yet the token carries control and media as well.
    EXPECT_EQ(claims.scopes, (std::vector<std::string>{"control", "media", "media:render"}));
    EXPECT_TRUE(claims.service);
    EXPECT_EQ(claims.service_account, "recorder");
    EXPECT_EQ(Db("select count(*) from service_accounts where name = 'recorder' and last_used_at > 0"), "1\n");

    struct Case {
        const char* name;
        const char* error;
    } cases[] = {{"empty", "service account scopes are not configured"},
                 {"ghost", "service account user does not exist"},
                 {"nobody", "service account is not configured"}};
    for (const auto& c : cases) {
        EXPECT_FALSE(hub().IssueServiceAccessToken(c.name, token, error));
        // For the first case the variable still holds the recorder's token, so an empty value
        // means it was cleared.
        EXPECT_EQ(token, "");
        EXPECT_EQ(error, c.error);
    }
    // The insert left last_used_at null in the three rows, so a count of 1 means the refused
    // requests did not stamp their accounts.
    EXPECT_EQ(Db("select count(*) from service_accounts where last_used_at is not null"), "1\n");
}

}  // namespace
