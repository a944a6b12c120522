// A client's own profile change and self-registration ("user_update_request").
#include <spdlog/spdlog.h>

#include "hub/seam/IWSSession.h"
#include "hub/Accounts.h"
#include "hub/state/ClientContainer.h"
#include "hub/Processor.h"
#include "hub/state/UserList.h"
#include "protocol/CmdUserUpdate.h"

namespace Processor {

// Handles a logged-in client's request to change its own profile or to register another account,
// and answers it on the same session. The checks run in a fixed order: registration allowed,
// caller known, registration fields present, login free. Only then does EditAccount or
// CreateAccount run, so a refused request has changed nothing. A session with no known client gets
// no answer at all, only an error log entry, unless registration was already refused as disabled.
void Processor::UserUpdate(Session session, const Proto::USER_UPDATE_REQUEST::Command& cmd)
{
    using Action = Proto::USER_UPDATE_REQUEST::Action;
    using Result = Proto::USER_UPDATE_RESPONSE::Result;
    // Echoes the request's action with each result, so the client can tell which request was
    // answered. The refusals pass -1 as the user id.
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
    ctx_.system_log->info("UserUpdate :: request received (client_id: {0}, action: {1}, name: {2}, login: {3})",
                      caller.id, static_cast<std::uint32_t>(cmd.action), cmd.name, cmd.login);

    // A new account needs a login nobody has (the caller's own included) and a password; a
    // profile change may keep its login (empty or its own) or take a free one.
    if (registration && (cmd.login.empty() || cmd.password.empty())) {
        ctx_.system_log->warn("UserUpdate :: registration refused, empty login or password (client_id: {0})",
                          caller.id);
        return answer(Result::Undefined, -1);
    }
    // Example: a caller whose login is "anna" sends "anna" again. As a profile change the second
    // test passes and no lookup runs, since the lookup would find the caller's own account and
    // report it taken. As a registration it goes to the lookup.
    const bool login_free = registration ? !ctx_.users.IsLoginExists(cmd.login)
                                         : cmd.login.empty() || cmd.login == caller.login ||
                                               !ctx_.users.IsLoginExists(cmd.login);
    if (!login_free) {
        ctx_.system_log->warn("UserUpdate :: duplicate login rejected (client_id: {0}, login: {1})", caller.id,
                          cmd.login);
        return answer(Result::LoginTaken, -1);
    }

    if (cmd.action == Action::ChangeMeta) {
        // The password appears only as set or not set and the avatar only as a byte count, so
        // neither one's content reaches the log.
        ctx_.system_log->info(
            "UserUpdate :: ChangeMeta received (client_id: {0}, name: {1}, login: {2}, password_changed: {3}, "
            "avatar_bytes: {4}, has_position: {5}, has_phone: {6}, has_email: {7}, has_bio: {8}, "
            "has_birth_date: {9}, has_gender: {10}, has_digital_footprint: {11})",
            caller.id, cmd.name, cmd.login, !cmd.password.empty(), cmd.avatar.size(), cmd.has_position,
            cmd.has_phone, cmd.has_email, cmd.has_bio, cmd.has_birth_date, cmd.has_gender, cmd.has_digital_footprint);
        AccountEdit e;
        // The id comes from the session's client, not from cmd.id, so a request can edit only the
        // account it is logged on with.
        e.id = caller.id;
        e.name = cmd.name;
        e.login = cmd.login;
        e.password = cmd.password;
        e.avatar = cmd.avatar;
        e.position = cmd.position;
        e.phone = cmd.phone;
        e.email = cmd.email;
        e.bio = cmd.bio;
        e.birth_date = cmd.birth_date;
        e.gender = cmd.gender;
        e.digital_footprint = cmd.digital_footprint;
        // Name, login and password have no such flag. For these fields the flag travels beside the
        // value, so that an empty value sent to clear a field differs from a field not sent.
        e.has_avatar = cmd.has_avatar;
        e.has_position = cmd.has_position;
        e.has_phone = cmd.has_phone;
        e.has_email = cmd.has_email;
        e.has_bio = cmd.has_bio;
        e.has_birth_date = cmd.has_birth_date;
        e.has_gender = cmd.has_gender;
        e.has_digital_footprint = cmd.has_digital_footprint;
        e.keep_empty_guid = true;
        if (!EditAccount(e))
            return answer(Result::Undefined, -1);
        ctx_.system_log->info("UserUpdate :: ChangeMeta applied (client_id: {0})", caller.id);
    } else if (registration) {
        // Only name, login and password are taken from the request; the other arguments are fixed
        // here, so a client cannot choose them.
        if (CreateAccount({}, cmd.name, cmd.login, cmd.password, 0, 0, true, false, false, "") == -1)
            return answer(Result::Undefined, -1);
    }
    answer(Result::Success, cmd.id);
}

}  // namespace Processor
