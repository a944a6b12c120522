// The classic user and group commands: each reads its record, checks it against the registries
// and the hub, calls one hub operation and answers with the result record.
#include <optional>

#include <spdlog/spdlog.h>

#include "api/API.h"
#include "api/BodyMembers.h"
#include "api/LoginRefusal.h"
#include "api/Records.h"
#include "foundation/Log.h"
#include "foundation/Lookalike.h"
#include "foundation/Screen.h"
#include "foundation/Text.h"
#include "foundation/TextLimits.h"
#include "seam/IProcessor.h"
#include "state/ClientContainer.h"
#include "state/UserList.h"
#include "protocol/CmdChat.h"
#include "security/Kerberos.h"

namespace Processor {

namespace {

// Puts the same code in the status and in the result record, so the two cannot differ. Successful
// replies pass through here too and set 200 explicitly.
std::string Answer(int* status, std::uint32_t code, std::string_view message, std::string_view extra = {})
{
    *status = static_cast<int>(code);
    return ::API::RESULT::Command(code, message, extra).Serialize();
}

std::string Ok(int* status, std::string_view extra = {})
{
    return Answer(status, 200, "OK", extra);
}

std::string BadRequest(int* status)
{
    return Answer(status, 400, "Bad request");
}

std::string Created(int* status, const char* key, std::int64_t id)
{
    // The id is appended as bare digits after the key and a colon, so it goes out as a number and
    // not as text.
    return Ok(status, quot(key) + ":" + std::to_string(id));
}

// The rights bits the classic commands set as flags.
constexpr std::uint32_t kCreateConferenceBit = 0x1, kTcpOnlyBit = 0x10, kConsolidatorBit = 0x20;

// Builds the mask of the three flags: create_conference and consolidator without tcp_only give 0x1
// | 0x20 = 0x21. Together the three bits are exactly AccountRights::kOpenBits.
std::uint32_t Flags(bool create_conference, bool tcp_only, bool consolidator)
{
    return (create_conference ? kCreateConferenceBit : 0) | (tcp_only ? kTcpOnlyBit : 0) |
           (consolidator ? kConsolidatorBit : 0);
}

// 400 for a text past its bound (foundation/TextLimits.h); none when every text fits.
std::optional<std::string> TextRefusal(int* status, std::string_view what, std::string_view field)
{
    // The length checks return the name of the offending field, so an empty name means that every
    // text fits.
    if (field.empty())
        return std::nullopt;
    return Answer(status, 400, TooLongText(what, field));
}

std::optional<std::string> AccountTextRefusal(int* status, std::string_view name, std::string_view login)
{
    // The classic commands carry no profile texts, so an empty profile is passed and only the name
    // and login can be too long.
    return TextRefusal(status, "User", Common::TextLimits::AccountTooLong(name, login, UserProfile{}));
}

// The answer to a login the registry does not give; none for a free one.
std::optional<std::string> LoginAnswer(int* status, UserList::NewLogin check)
{
    if (const auto refusal = LoginRefusal(check))
        return Answer(status, static_cast<std::uint32_t>(refusal->first), refusal->second);
    return std::nullopt;
}

// A change the caller's rights do not allow: logged, and answered 403.
std::string Refused(int* status, AccountRights::Verdict verdict, const API::Caller& caller, std::string_view command,
                    std::int64_t target)
{
    // The reason goes to the log only; the caller just gets Forbidden.
    Common::ErrorLog()->warn("API :: {0} refused, {1} (client_id: {2}, target: {3})", command,
                             AccountRights::Reason(verdict), caller.id, target);
    return Answer(status, 403, "Forbidden");
}

}  // namespace

std::string API::RegisterUser(std::string_view body, int* status)
{
    ::API::REGISTER_USER::Command cmd;
    if (!cmd.Parse(body))
        return BadRequest(status);
    // Self-registration has no caller whose rights could be checked, so this hub setting is what
    // opens or closes the command.
    if (!hub_.GetAllowRegisterOnClient())
        return Answer(status, 403, "Forbidden to self register");
    if (auto refused = AccountTextRefusal(status, cmd.name, cmd.login))
        return *refused;
    // Replaced before the checks, so the form that is checked against the registry is the very
    // form that is stored.
    cmd.login = Common::ComposedLogin(cmd.login);
    // A principal's name is single sign-on's and the administration's to give: answered with the
    // status of a name already held, saying why (one with hidden characters as a bad request first).
    const UserList::NewLogin check = users_.CheckNewLogin(cmd.login);
    if (check == UserList::NewLogin::hidden)
        return BadRequest(status);
    // A taken login is left to the next check, so a name that is both held and a principal's is
    // reported as duplicated.
    if (check != UserList::NewLogin::taken && Auth::NamesPrincipalOf(cmd.login, kerberos_realm_))
        return Answer(status, 409, "User login is kept for single sign-on");
    if (check == UserList::NewLogin::taken)
        return Answer(status, 409, "User login is duplicated");
    // Covers whatever other refusals LoginRefusal knows; hidden and taken have been answered
    // above.
    if (auto refused = LoginAnswer(status, check))
        return *refused;
    // A self-registered account starts in no group, with number and time limit 0, and with
    // conference creation as its only flag.
    const std::int64_t id = hub_.CreateUser({}, cmd.name, cmd.login, cmd.password, 0, 0, true, false, false, "");
    if (id < 1)
        return BadRequest(status);
    return Created(status, "user_id", id);
}

std::string API::CreateGroup(std::string_view body, int* status)
{
    ::API::CREATE_GROUP::Command cmd;
    if (!cmd.Parse(body))
        return BadRequest(status);
    if (auto refused = TextRefusal(status, "Group", Common::TextLimits::GroupTooLong(cmd.name, cmd.tag)))
        return *refused;
    // A new group has no tag of its own yet, so any match belongs to another group. EditGroup has
    // to compare with the stored tag first.
    if (hub_.IsGroupTagDuplicated(cmd.tag))
        return Answer(status, 409, "Group tag is duplicated");
    const std::int64_t id =
        hub_.CreateGroup(cmd.parent_id, cmd.name, cmd.tag, cmd.password, cmd.limited, cmd.guid, cmd.owner_id);
    // The hub returns the new id, and anything below 1 means that no group was created.
    if (id < 1)
        return Answer(status, 500, "Group not created");
    return Created(status, "group_id", id);
}

std::string API::EditGroup(std::string_view body, int* status)
{
    ::API::EDIT_GROUP::Command cmd;
    if (!cmd.Parse(body))
        return BadRequest(status);
    if (auto refused = TextRefusal(status, "Group", Common::TextLimits::GroupTooLong(cmd.name, cmd.tag)))
        return *refused;
    // An empty tag stands for an unknown group, which relies on stored groups having a tag.
    const std::string current = hub_.GetGroupTag(cmd.id);
    if (current.empty())
        return Answer(status, 404, "Group not found");
    // The duplicate check is skipped for an unchanged tag, because the group itself already holds
    // it and a plain save would be refused.
    if (cmd.tag != current && hub_.IsGroupTagDuplicated(cmd.tag))
        return Answer(status, 409, "Group tag is duplicated");
    if (!hub_.EditGroup(cmd.id, cmd.parent_id, cmd.name, cmd.tag, cmd.owner_id, cmd.password, cmd.limited ? 1 : 0,
                        cmd.guid))
        return Answer(status, 500, "Group not changed");
    return Ok(status);
}

std::string API::DeleteGroup(std::string_view body, int* status)
{
    ::API::DELETE_GROUP::Command cmd;
    if (!cmd.Parse(body))
        return BadRequest(status);
    // Looked up first so that an unknown id gets 404, leaving 500 for a deletion that the hub
    // could not carry out.
    if (hub_.GetGroupTag(cmd.id).empty())
        return Answer(status, 404, "Group not found");
    if (!hub_.DeleteGroup(cmd.id))
        return Answer(status, 500, "Group not deleted");
    return Ok(status);
}

std::string API::CreateUser(const Caller& caller, std::string_view body, int* status)
{
    ::API::CREATE_USER::Command cmd;
    if (!cmd.Parse(body))
        return BadRequest(status);
    if (auto refused = AccountTextRefusal(status, cmd.name, cmd.login))
        return *refused;
    // The rights are checked before the login and number, so a caller who may not create the
    // account learns nothing about which of those are in use.
    if (const auto v = AccountRights::MayCreate(
            caller.grants, Flags(cmd.allow_create_conference, cmd.use_only_tcp, cmd.use_consolidator));
        v != AccountRights::Verdict::allowed)
        return Refused(status, v, caller, "create_user", 0);
    // The registry check and the creation must both see this form of the login, otherwise a clash
    // could be missed.
    cmd.login = Common::ComposedLogin(cmd.login);
    if (auto refused = LoginAnswer(status, users_.CheckNewLogin(cmd.login)))
        return *refused;
    if (users_.IsNumberExists(static_cast<std::int32_t>(cmd.number)))
        return Answer(status, 409, "User number is duplicated");
    // The command names one group by id; the other fields of the group keep their defaults.
    Proto::Group group;
    group.id = cmd.group_id;
    const std::int64_t id =
        hub_.CreateUser({group}, cmd.name, cmd.login, cmd.password, static_cast<int>(cmd.number), cmd.time_limit,
                        cmd.allow_create_conference, cmd.use_only_tcp, cmd.use_consolidator, cmd.guid);
    if (id < 1)
        return Answer(status, 500, "User not created");
    return Created(status, "user_id", id);
}

std::string API::EditUser(const Caller& caller, std::string_view body, int* status)
{
    ::API::EDIT_USER::Command cmd;
    if (!cmd.Parse(body))
        return BadRequest(status);
    if (auto refused = AccountTextRefusal(status, cmd.name, cmd.login))
        return *refused;
    // The stored account is needed for three things: the 404, the rights comparison and the test
    // for a changed number.
    const Client stored = users_.GetClient(cmd.id);
    if (stored.id == -1)
        return Answer(status, 404, "User not found");
    // Only the three flag bits come from the command, and all other stored rights carry over.
    // Stored 0x200011 with only the consolidator flag requested gives 0x200000 | 0x20 = 0x200020.
    // Without the carried-over bits, the rights check would see every other right as being taken
    // away.
    const std::uint32_t edited = (stored.grants & ~(kCreateConferenceBit | kTcpOnlyBit | kConsolidatorBit)) |
                                 Flags(cmd.allow_create_conference, cmd.use_only_tcp, cmd.use_consolidator);
    if (const auto v = AccountRights::MayEdit(caller.grants, stored.grants, edited); v != AccountRights::Verdict::allowed)
        return Refused(status, v, caller, "edit_user", cmd.id);
    cmd.login = Common::ComposedLogin(cmd.login);
    // The account's id goes along so that its own current login can be told from one held by
    // somebody else.
    if (auto refused = LoginAnswer(status, users_.CheckNewLogin(cmd.login, cmd.id)))
        return *refused;
    const auto number = static_cast<std::int32_t>(cmd.number);
    // Only a changed number is looked up, since the account's present number exists in the
    // registry by definition.
    if (number != stored.number && users_.IsNumberExists(number))
        return Answer(status, 409, "User number is duplicated");
    // The eight empty texts go with eight false switches, and the rights value -1 with a final
    // false, so this edit leaves the profile and the full rights mask alone. The administration's
    // WriteProfile passes true in those places. The three flags are sent as 1 or 0, because -1
    // there means keep the stored value.
    if (!hub_.EditUser(cmd.id, cmd.groups, cmd.name, cmd.login, cmd.password, number,
                       static_cast<std::int64_t>(cmd.time_limit), cmd.allow_create_conference ? 1 : 0,
                       cmd.use_only_tcp ? 1 : 0, cmd.use_consolidator ? 1 : 0, cmd.guid, {}, {}, {}, {}, {}, {}, {},
                       {}, false, false, false, false, false, false, false, false, -1, false))
        return Answer(status, 500, "User not changed");
    return Ok(status);
}

std::string API::RedirectUser(std::string_view body, int* status)
{
    ::API::REDIRECT_USER::Command cmd;
    if (!cmd.Parse(body))
        return BadRequest(status);
    // Only a connected user can be redirected, so the test is on the online clients and not on the
    // stored accounts.
    if (!clients_.IsOnline(cmd.login))
        return Answer(status, 404, "User not connected");
    hub_.RedirectUser(cmd.login, cmd.url);
    return Ok(status);
}

std::string API::DeleteUser(const Caller& caller, std::string_view body, int* status)
{
    ::API::DELETE_USER::Command cmd;
    if (!cmd.Parse(body))
        return BadRequest(status);
    // The command names the account by login, while the rights check and the deletion work with
    // the id and grants found here.
    const Client user = users_.GetClient(cmd.login);
    if (user.id == -1)
        return Answer(status, 404, "User not found");
    if (const auto v = AccountRights::MayDelete(caller.grants, user.grants); v != AccountRights::Verdict::allowed)
        return Refused(status, v, caller, "delete_user", user.id);
    if (!hub_.DeleteUser(user.id))
        return Answer(status, 500, "User not deleted");
    return Ok(status);
}

// Messages go out only in the caller's name: a message naming another author or sender refuses
// the whole request.
std::string API::SendMessage(std::string_view token, std::string_view body, int* status)
{
    // The sender's identity comes from the token and not from the body, and an owner id below 1
    // means there is none.
    const std::int64_t caller_id = GetTokenOwner(token);
    if (caller_id < 1)
        return Answer(status, 401, "Unauthorized");
    Proto::DELIVERY_MESSAGES::Command cmd;
    if (!cmd.Parse(body))
        return BadRequest(status);
    const Client caller = users_.GetClient(caller_id);
    // A token may still resolve to an id whose account is no longer in the registry; that is
    // answered like a missing token.
    if (caller.id == -1)
        return Answer(status, 401, "Unauthorized");
    for (auto& m : cmd.messages) {
        // Id 0 means the request left it out. For caller 7, author 0 with sender 7 passes, while
        // author 9 is refused. Delivery starts only after the loop, so one mismatch keeps back the
        // whole batch, including messages already filled in.
        if ((m.author_id != 0 && m.author_id != caller_id) || (m.sender_id != 0 && m.sender_id != caller_id))
            return Answer(status, 403, "Message sender does not match access token");
        // Both ids are set even where the request gave them, so from here on no message carries a
        // 0.
        m.author_id = m.sender_id = caller_id;
        if (m.author_name.empty())
            m.author_name = caller.name;
        if (m.sender_name.empty())
            m.sender_name = caller.name;
    }
    // Called once with the whole batch. A false result is reported as a message that is too large,
    // and an unset deliver_ is skipped.
    if (deliver_ && !deliver_(cmd))
        return Answer(status, 400, "Message too large");
    return Ok(status);
}

}  // namespace Processor
