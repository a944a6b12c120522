// Creating and editing user accounts: the clients row, the private group and the memberships in
// one transaction, then the registries and the user's own sessions. Passwords are stored as
// Argon2id encodings only.
#include "hub/accounts/AccountsArea.h"

#include <optional>

#include <spdlog/spdlog.h>

#include "seam/IWSSession.h"
#include "foundation/Lookalike.h"
#include "foundation/Screen.h"
#include "foundation/Text.h"
#include "foundation/TextLimits.h"
#include "hub/logon/Accounts.h"
#include "state/ClientContainer.h"
#include "hub/context/HubContext.h"
#include "hub/routing/MediaRouting.h"
#include "hub/logon/tokens/RefreshTokens.h"
#include "hub/directory/Contacts.h"
#include "hub/logon/LogonSessions.h"
#include "state/UserList.h"
#include "hub/stores/AccountStore.h"
#include "protocol/CmdContacts.h"
#include "protocol/CmdUpdateGrants.h"
#include "protocol/CmdUserUpdate.h"
#include "security/Kerberos.h"

namespace Processor {

namespace {

constexpr std::uint32_t kCreateConference = 0x1;
constexpr std::uint32_t kTcpOnly = 0x10;
constexpr std::uint32_t kConsolidator = 0x20;
// Platform owner and administrator, AI, recordings, private and public group creation, and
// conference creation: what the first account of a server gets.
constexpr std::uint32_t kFirstUserGrants = 0x3F00001;

std::uint32_t ApplyBit(std::uint32_t grants, int flag, std::uint32_t bit)
{
    if (flag == -1)
        return grants;
    return flag == 0 ? grants & ~bit : grants | bit;
}

// The profile text of an edit: the given one (escaped unless `escape` is false) when its flag is
// set, the stored one otherwise.
std::string Given(bool has, const std::string& value, const std::string& kept, bool escape = true)
{
    return has ? (escape ? Common::HTML::Screen(value) : value) : kept;
}

}  // namespace

AccountsArea::AccountsArea(HubContext& ctx, ContactDirectory& directory, LogonSessions& logon, MediaRouting& routing)
    : ctx_(ctx), directory_(directory), logon_(logon), routing_(routing)
{
}

std::int64_t AccountsArea::CreateUser(const std::vector<Proto::Group>& groups, std::string_view name,
                                   std::string_view login, std::string_view password, int number,
                                   std::uint64_t time_limit, bool grant1, bool grant10, bool grant20,
                                   std::string_view guid)
{
    return CreateAccount(groups, name, login, password, number, time_limit, grant1, grant10, grant20, guid);
}

std::int64_t AccountsArea::CreateUserWithProfile(const std::vector<Proto::Group>& groups, std::string_view name,
                                              std::string_view login, std::string_view password, int number,
                                              std::uint64_t time_limit, const UserProfile& profile)
{
    return CreateAccount(groups, name, login, password, number, time_limit, (profile.grants & kCreateConference) != 0,
                         (profile.grants & kTcpOnly) != 0, (profile.grants & kConsolidator) != 0, "", &profile);
}

std::int64_t AccountsArea::CreateAccount(const std::vector<Proto::Group>& groups, std::string_view name,
                                      std::string_view login, std::string_view password, int number,
                                      std::uint64_t time_limit, bool allow_create_conference, bool use_tcp_only,
                                      bool use_consolidator, std::string_view guid, const UserProfile* profile)
{
    const UserProfile no_profile;
    if (const std::string_view field = Common::TextLimits::AccountTooLong(name, login, profile ? *profile : no_profile);
        !field.empty()) {
        ctx_.error_log->warn("CreateUser :: {0} too long, account not created", field);
        return -1;
    }
    bool hashed = false;
    const std::string stored_password = StoredPasswordForm(std::string(password), hashed);
    if (!hashed) {
        ctx_.error_log->error("CreateUser :: password could not be hashed, account not created (login: {0})", login);
        return -1;
    }
    const std::lock_guard one_login_at_a_time(logins_);
    if (!GivesLogin("CreateUser", login, -1))
        return -1;
    std::uint32_t grants = (allow_create_conference ? kCreateConference : 0) | (use_tcp_only ? kTcpOnly : 0) |
                           (use_consolidator ? kConsolidator : 0);

    AccountRow row;
    row.name = Common::HTML::Screen(name);
    row.login = Common::HTML::Screen(login);
    row.password = stored_password;
    row.number = number;
    row.time_limit = static_cast<std::int64_t>(time_limit);
    row.grants = grants;
    row.guid = std::string(guid);
    // The profile of an administrator's creation: its texts stored as an edit stores them.
    AccountRow written;
    if (profile) {
        written.grants = profile->grants;
        written.avatar = Common::HTML::Screen(profile->avatar);
        written.position = Common::HTML::Screen(profile->position);
        written.phone = Common::HTML::Screen(profile->phone);
        written.email = Common::HTML::Screen(profile->email);
        written.bio = Common::HTML::Screen(profile->bio);
        written.birth_date = Common::HTML::Screen(profile->birth_date);
        written.gender = Common::HTML::Screen(profile->gender);
        written.digital_footprint = profile->digital_footprint;
    }
    std::vector<Proto::Group> list = groups;
    bool first_user = false;
    Stores::WriteError failure;
    const std::int64_t id =
        AccountStore(ctx_.db.main)
            .Create(NewAccount{std::string(login), std::string(name), kFirstUserGrants, profile ? &written : nullptr},
                    row, first_user, list, failure);
    if (first_user)
        ctx_.system_log->info("CreateUser :: first active user bootstrap, platform owner grants assigned (login: {0})",
                              login);
    if (id == -1) {
        ctx_.error_log->error("CreateUser :: {0} failed, account not created (login: {1}, error: {2})", failure.step,
                              login, failure.message);
        return -1;
    }
    number = row.number;
    grants = row.grants;

    directory_.SendContact(id, list, false, login, name, std::to_string(number));
    ctx_.users.AddUser(id, Proto::MemberType{1}, number, login, stored_password, name, list, grants, time_limit);
    return id;
}

bool AccountsArea::EditUser(std::int64_t id, const std::vector<Proto::Group>& groups, std::string_view name,
                         std::string_view login, std::string_view password, int number, std::int64_t time_limit,
                         int grant1, int grant10, int grant20, std::string_view guid, std::string_view avatar,
                         std::string_view position, std::string_view phone, std::string_view email,
                         std::string_view bio, std::string_view birth_date, std::string_view gender,
                         std::string_view digital_footprint, bool has_avatar, bool has_position, bool has_phone,
                         bool has_email, bool has_bio, bool has_birth_date, bool has_gender,
                         bool has_digital_footprint, std::int64_t grants, bool replace_groups)
{
    AccountEdit e;
    e.id = id;
    e.groups = groups;
    e.replace_groups = replace_groups;
    e.name = name;
    e.login = login;
    e.password = password;
    e.number = number;
    e.time_limit = time_limit;
    e.allow_create_conference = grant1;
    e.use_tcp_only = grant10;
    e.use_consolidator = grant20;
    e.guid = guid;
    e.grants = grants;
    e.avatar = avatar;
    e.position = position;
    e.phone = phone;
    e.email = email;
    e.bio = bio;
    e.birth_date = birth_date;
    e.gender = gender;
    e.digital_footprint = digital_footprint;
    e.has_avatar = has_avatar;
    e.has_position = has_position;
    e.has_phone = has_phone;
    e.has_email = has_email;
    e.has_bio = has_bio;
    e.has_birth_date = has_birth_date;
    e.has_gender = has_gender;
    e.has_digital_footprint = has_digital_footprint;
    return EditAccount(e);
}

bool AccountsArea::EditAccount(const AccountEdit& e, const Session& changer)
{
    if (const std::string_view field = Common::TextLimits::AccountTooLong(e.name, e.login, e); !field.empty()) {
        ctx_.error_log->warn("EditUser :: {0} too long, account not changed (client_id: {1})", field, e.id);
        return false;
    }
    AccountRow row;
    if (!EditedPassword(e, row.password))
        return false;
    // A new login is checked and stored before another account may take it.
    std::unique_lock<std::mutex> one_login_at_a_time;
    if (!e.login.empty()) {
        one_login_at_a_time = std::unique_lock(logins_);
        if (!GivesLogin("EditUser", e.login, e.id))
            return false;
    }
    AccountStore store(ctx_.db.main);
    const AccountRow stored = store.Load(e.id);
    row.name = e.name.empty() ? stored.name : Common::HTML::Screen(e.name);
    row.login = e.login.empty() ? stored.login : Common::HTML::Screen(e.login);
    row.number = e.number == -1 ? stored.number : e.number;
    row.time_limit = e.time_limit == -1 ? stored.time_limit : e.time_limit;
    row.grants = EditedGrants(e, stored.grants);
    row.guid = e.guid.empty() && e.keep_empty_guid ? stored.guid : e.guid;
    // Texts from the request are stored escaped; stored texts go back as they are.
    row.avatar = Given(e.has_avatar, e.avatar, stored.avatar);
    row.position = Given(e.has_position, e.position, stored.position);
    row.phone = Given(e.has_phone, e.phone, stored.phone);
    row.email = Given(e.has_email, e.email, stored.email);
    row.bio = Given(e.has_bio, e.bio, stored.bio);
    row.birth_date = Given(e.has_birth_date, e.birth_date, stored.birth_date);
    row.gender = Given(e.has_gender, e.gender, stored.gender);
    row.digital_footprint = Given(e.has_digital_footprint, e.digital_footprint, stored.digital_footprint, false);

    // A new password ends every token of the account, the live sessions' included.
    std::vector<TokenStore::LiveAccessToken> live;
    if (!e.password.empty())
        live = LiveAccessTokens(ctx_.clients, e.id, ctx_.db.main, *ctx_.error_log);
    // The registry takes a new password before it is stored: from here on the old password logs on
    // nowhere, and a logon that checked it and completes later sees itself overtaken (one that
    // completed before has its tokens revoked by the write and its session ended below).
    std::optional<std::string> replaced;
    if (!e.password.empty())
        replaced = ctx_.users.SetPassword(e.id, row.password);
    std::vector<Proto::Group> list;
    Stores::WriteError failure;
    const AccountStore::NewPassword new_password{row.password, live};
    if (!store.Update(e.id, row, e.replace_groups, e.groups, list, failure,
                      e.password.empty() ? nullptr : &new_password)) {
        if (replaced)
            ctx_.users.ReplacePassword(e.id, row.password, *replaced);
        ctx_.error_log->error("EditUser :: {0} failed, account not changed (client_id: {1}, error: {2})", failure.step,
                              e.id, failure.message);
        return false;
    }
    const std::string plain_name = e.name.empty() ? stored.name : e.name;
    // The registry holds logins as they were given, never in main.db's escaped form.
    const std::string plain_login = e.login.empty() ? Common::HTML::Unscreen(stored.login) : e.login;
    // The registry's password is left as it is: a new one it took above, and a change made
    // elsewhere since this edit read the row (a reset, a logon's upgrade of a legacy password) stays.
    ctx_.users.UpdateUser(e.id, Proto::MemberType{1}, row.number, plain_login, std::nullopt, plain_name, list,
                          row.grants, static_cast<std::uint64_t>(row.time_limit));
    if (one_login_at_a_time.owns_lock())
        one_login_at_a_time.unlock();
    // Whoever held the old password is logged off everywhere but where the change was made.
    if (!e.password.empty())
        logon_.EndUserSessions(e.id, changer);
    AnnounceAccountEdit(e.id, plain_login, plain_name, row, list, stored.grants);
    return true;
}

bool AccountsArea::EditedPassword(const AccountEdit& e, std::string& password) const
{
    // Without a new password the password column is not written: it stays as main.db holds it at
    // the write, whatever changed it since the edit read the row.
    if (e.password.empty())
        return true;
    bool hashed = false;
    password = StoredPasswordForm(e.password, hashed);
    if (!hashed)
        ctx_.error_log->error("EditUser :: password could not be hashed, account not changed (client_id: {0})", e.id);
    return hashed;
}

bool AccountsArea::GivesLogin(std::string_view operation, std::string_view login, std::int64_t account) const
{
    switch (ctx_.users.CheckNewLogin(login, account)) {
    case UserList::NewLogin::free:
        return true;
    case UserList::NewLogin::taken:
        ctx_.error_log->warn("{0} :: the login is another account's, or is but for letter case or by sight; "
                             "nothing stored (client_id: {1}, login: {2})",
                             operation, account, login);
        return false;
    case UserList::NewLogin::hidden:
    case UserList::NewLogin::unclear:
        ctx_.error_log->warn("{0} :: the login could pass for another by sight; nothing stored (client_id: {1})",
                             operation, account);
        return false;
    }
    return false;
}

std::uint32_t AccountsArea::EditedGrants(const AccountEdit& e, std::uint32_t stored)
{
    if (e.grants >= 0)
        return static_cast<std::uint32_t>(e.grants);
    std::uint32_t grants = ApplyBit(stored, e.allow_create_conference, kCreateConference);
    grants = ApplyBit(grants, e.use_tcp_only, kTcpOnly);
    return ApplyBit(grants, e.use_consolidator, kConsolidator);
}

void AccountsArea::AnnounceAccountEdit(std::int64_t id, const std::string& login, const std::string& name,
                                    const AccountRow& row, const std::vector<Proto::Group>& list,
                                    std::uint32_t old_grants)
{
    ctx_.clients.Update(id, login, name, list, row.number, static_cast<std::uint64_t>(row.time_limit));
    for (const auto& session : ctx_.clients.GetCommandSessions(id)) {
        directory_.GroupList(session);
        directory_.SearchContact(session, Proto::SEARCH_CONTACT::Command(Proto::SEARCH_CONTACT::UPDATE_QUERY));
        session->write(Proto::UPDATE_GRANTS::Command(LogonSessions::GetFullGrants(row.grants)).Serialize());
        if ((row.grants & kTcpOnly) != (old_grants & kTcpOnly))
            routing_.RequestMediaAddresses(session);
    }
    directory_.SendContact(id, list, !ctx_.clients.GetName(id).empty(), login, name, std::to_string(row.number));
}

// A client's own profile change and self-registration.
void AccountsArea::UserUpdate(Session session, const Proto::USER_UPDATE_REQUEST::Command& cmd)
{
    using Action = Proto::USER_UPDATE_REQUEST::Action;
    using Result = Proto::USER_UPDATE_RESPONSE::Result;
    const auto answer = [&](Result result, std::int64_t user_id) {
        session->write(Proto::USER_UPDATE_RESPONSE::Command(cmd.action, result, user_id, "").Serialize());
    };
    const bool registration = cmd.action == Action::Register;
    if (registration && !ctx_.settings.allow_register_on_client)
        return answer(Result::RegistrationDisabled, -1);

    const Client caller = ctx_.clients.GetClient(session);
    if (caller.id == -1) {
        ctx_.error_log->error("Processor::UserUpdate :: Request from unauthorized session [SECURITY ALERT!]");
        return;
    }
    // A session whose token was revoked or ran out acts no more: it changes nothing, and no
    // password change hands it a fresh token.
    if (!logon_.SessionTokenHolds(session)) {
        ctx_.error_log->warn("UserUpdate :: refused, the session's access token no longer holds, session removed "
                             "(client_id: {0})",
                             caller.id);
        answer(Result::Undefined, -1);
        logon_.HardLogout(session, false);
        session->close();
        return;
    }
    // Refused before the request is logged: the log shows its name and login.
    if (const std::string_view field = Common::TextLimits::AccountTooLong(cmd.name, cmd.login, cmd); !field.empty()) {
        ctx_.system_log->warn("UserUpdate :: refused, {0} too long (client_id: {1}, action: {2})", field, caller.id,
                              static_cast<std::uint32_t>(cmd.action));
        return answer(Result::Undefined, -1);
    }
    ctx_.system_log->info("UserUpdate :: request received (client_id: {0}, action: {1}, name: {2}, login: {3})",
                      caller.id, static_cast<std::uint32_t>(cmd.action), cmd.name, cmd.login);

    // A new account needs a login nobody has (the caller's own included) and a password; a
    // profile change may keep its login (empty or its own) or take a free one.
    if (registration && (cmd.login.empty() || cmd.password.empty())) {
        ctx_.system_log->warn("UserUpdate :: registration refused, empty login or password (client_id: {0})",
                          caller.id);
        return answer(Result::Undefined, -1);
    }
    // A login another account has, even but for letter case or by sight, is taken; one nobody
    // could tell from another by sight is nobody's. Each is answered as a login the client cannot
    // have (result 3), the one refusal of a login the answer knows. The caller's own login is
    // compared composed, as every login.
    const bool new_login = registration || (!cmd.login.empty() && Common::ComposedLogin(cmd.login) !=
                                                                      Common::ComposedLogin(caller.login));
    const UserList::NewLogin check =
        new_login ? ctx_.users.CheckNewLogin(cmd.login, registration ? -1 : caller.id) : UserList::NewLogin::free;
    if (check == UserList::NewLogin::taken) {
        ctx_.system_log->warn("UserUpdate :: duplicate login rejected (client_id: {0}, login: {1})", caller.id,
                              cmd.login);
        return answer(Result::LoginTaken, -1);
    }
    if (check == UserList::NewLogin::hidden) {
        ctx_.system_log->warn("UserUpdate :: login with hidden characters refused (client_id: {0})", caller.id);
        return answer(Result::LoginTaken, -1);
    }
    // A login of the form name@realm stands for a single sign-on principal: single sign-on's and
    // the administration's to give, never a user's to take.
    if (new_login && Auth::NamesPrincipalOf(cmd.login, ctx_.settings.kerberos_realm)) {
        ctx_.system_log->warn("UserUpdate :: login of a single sign-on principal refused (client_id: {0}, login: {1})",
                              caller.id, cmd.login);
        return answer(Result::LoginTaken, -1);
    }
    if (check == UserList::NewLogin::unclear) {
        ctx_.system_log->warn("UserUpdate :: login that could pass for another refused (client_id: {0})", caller.id);
        return answer(Result::LoginTaken, -1);
    }

    if (cmd.action == Action::ChangeMeta) {
        ctx_.system_log->info(
            "UserUpdate :: ChangeMeta received (client_id: {0}, name: {1}, login: {2}, password_changed: {3}, "
            "avatar_bytes: {4}, has_position: {5}, has_phone: {6}, has_email: {7}, has_bio: {8}, "
            "has_birth_date: {9}, has_gender: {10}, has_digital_footprint: {11})",
            caller.id, cmd.name, cmd.login, !cmd.password.empty(), cmd.avatar.size(), cmd.has_position,
            cmd.has_phone, cmd.has_email, cmd.has_bio, cmd.has_birth_date, cmd.has_gender, cmd.has_digital_footprint);
        AccountEdit e;
        e.id = caller.id;
        e.name = cmd.name;
        e.login = new_login ? Common::ComposedLogin(cmd.login) : cmd.login;  // a new login is given composed
        e.password = cmd.password;
        e.avatar = cmd.avatar;
        e.position = cmd.position;
        e.phone = cmd.phone;
        e.email = cmd.email;
        e.bio = cmd.bio;
        e.birth_date = cmd.birth_date;
        e.gender = cmd.gender;
        e.digital_footprint = cmd.digital_footprint;
        e.has_avatar = cmd.has_avatar;
        e.has_position = cmd.has_position;
        e.has_phone = cmd.has_phone;
        e.has_email = cmd.has_email;
        e.has_bio = cmd.has_bio;
        e.has_birth_date = cmd.has_birth_date;
        e.has_gender = cmd.has_gender;
        e.has_digital_footprint = cmd.has_digital_footprint;
        e.keep_empty_guid = true;
        if (!EditAccount(e, session))
            return answer(Result::Undefined, -1);
        ctx_.system_log->info("UserUpdate :: ChangeMeta applied (client_id: {0})", caller.id);
    } else if (registration) {
        if (CreateAccount({}, cmd.name, Common::ComposedLogin(cmd.login), cmd.password, 0, 0, true, false, false,
                          "") == -1)
            return answer(Result::Undefined, -1);
    }
    answer(Result::Success, cmd.id);
}

}  // namespace Processor
