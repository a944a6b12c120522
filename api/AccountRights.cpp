/*
 * Judges, from rights words and settings documents alone, whether a caller may give rights,
 * create, edit or delete an account, or change a server setting kept for owners. Creating and
 * editing both end in MaySetRights, which compares the rights before and after; deleting asks only
 * about ownership. OwnerOnlySetting compares a settings body with the current values through
 * Changes. Nothing is stored or refused here, so the calling code has to ask before it writes and
 * act on the result.
 */
#include "api/AccountRights.h"

#include <algorithm>
#include <array>
#include <string>

#include <nlohmann/json.hpp>

namespace Processor::AccountRights {

namespace {

using nlohmann::json;

enum class Kind { text, trimmed, lower, integer, flag, secret, address };

struct Guarded {
    std::string_view member;
    Kind kind;
};

// Table order decides which name is reported when several settings change. Each Kind has to match
// how the save normalizes the member, or a real change could pass as none.
constexpr std::array kOwnerSettings = {
    Guarded{"storage_type", Kind::text},       Guarded{"storage_root", Kind::text},
    Guarded{"storage_db_path", Kind::text},    Guarded{"record_path", Kind::text},
    Guarded{"certificate_path", Kind::text},   Guarded{"private_key_path", Kind::text},
    Guarded{"mail_host", Kind::trimmed},       Guarded{"mail_port", Kind::integer},
    Guarded{"mail_security", Kind::lower},     Guarded{"mail_verify_tls", Kind::flag},
    Guarded{"mail_username", Kind::trimmed},   Guarded{"mail_password", Kind::secret},
    Guarded{"mail_from_address", Kind::trimmed},
    // The server's own address and port, which the links in mails (password reset, invitations)
    // are built from, and the addresses clients are told to send their media to.
    Guarded{"address", Kind::address},         Guarded{"command_port", Kind::integer},
    Guarded{"internal_address", Kind::address}, Guarded{"webrtc_advertise_address", Kind::text},
};

std::string Trimmed(std::string s)
{
    constexpr std::string_view kBlank = " \t\n\v\f\r";
    const auto first = s.find_first_not_of(kBlank);
    if (first == std::string::npos)
        return {};
    // The tail is cut first so that the index in first stays valid: " ab " is cut at 3, and
    // substr(1) then gives "ab".
    s.erase(s.find_last_not_of(kBlank) + 1);
    return s.substr(first);
}

// An address as the save stores it: everything up to and including the first "://" cut.
std::string WithoutScheme(std::string s)
{
    const auto scheme = s.find("://");
    return scheme == std::string::npos ? s : s.substr(scheme + 3);
}

std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return s;
}

// Whether the body's member, as the save would take it, differs from the current value.
bool Changes(const json& current, const json& given, Kind kind)
{
    const auto text = [&](const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); };
    switch (kind) {
    case Kind::text: return given.is_string() && given.get<std::string>() != text(current);
    case Kind::trimmed: return given.is_string() && Trimmed(given.get<std::string>()) != Trimmed(text(current));
    case Kind::lower: return given.is_string() && Lower(given.get<std::string>()) != Lower(text(current));
    case Kind::integer: return given.is_number_integer() && (!current.is_number_integer() || given != current);
    case Kind::flag: return given.is_boolean() && given != current;
    // The current secret is not compared, so sending the same password again counts as a change;
    // an empty one does not.
    case Kind::secret: return given.is_string() && !given.get<std::string>().empty();
    case Kind::address:
        return given.is_string() && WithoutScheme(given.get<std::string>()) != WithoutScheme(text(current));
    }
    return false;
}

}  // namespace

Verdict MaySetRights(std::uint32_t caller, std::uint32_t before, std::uint32_t after)
{
    if (IsOwner(caller))
        return Verdict::allowed;
    // Granting and removing ownership both answer owner_only, whatever other rights change with
    // it.
    if (((before ^ after) & kOwner) != 0)
        return Verdict::owner_only;
    // Only added bits count: going from 0x6 to 0x3 leaves 0x1 here, and the dropped 0x4 is not
    // examined. Bits in kOpenBits may be given without being held.
    const std::uint32_t given = after & ~before & ~kOpenBits;
    return (given & ~caller) != 0 ? Verdict::not_held : Verdict::allowed;
}

Verdict MayCreate(std::uint32_t caller, std::uint32_t rights)
{
    return MaySetRights(caller, 0, rights);
}

Verdict MayEdit(std::uint32_t caller, std::uint32_t before, std::uint32_t after)
{
    // MaySetRights would let an unchanged owner bit through, so other edits to an owner's account
    // are stopped here.
    if (IsOwner(before) && !IsOwner(caller))
        return Verdict::owner_only;
    return MaySetRights(caller, before, after);
}

Verdict MayDelete(std::uint32_t caller, std::uint32_t target)
{
    return IsOwner(target) && !IsOwner(caller) ? Verdict::owner_only : Verdict::allowed;
}

std::string_view OwnerOnlySetting(const json& current, const json& body)
{
    if (!body.is_object())
        return {};
    // Null takes the place of a setting without a current value: the text kinds read it as empty,
    // so "" is no change, while an integer or a boolean given for it is one.
    static const json kAbsent;
    for (const Guarded& g : kOwnerSettings) {
        const auto given = body.find(std::string(g.member));
        if (given == body.end())
            continue;
        const auto now = current.is_object() ? current.find(std::string(g.member)) : current.end();
        if (Changes(current.is_object() && now != current.end() ? *now : kAbsent, *given, g.kind))
            return g.member;
    }
    return {};
}

}  // namespace Processor::AccountRights
