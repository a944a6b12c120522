// Kerberos single sign-on: the GSS-API exchange over "sso_negotiate_request" messages, the
// account of a principal seen for the first time, and the logon that ends the exchange.
#include <spdlog/spdlog.h>

#include "seam/IWSSession.h"
#include "foundation/Screen.h"
#include "hub/stores/AccountStore.h"
#include "state/ClientContainer.h"
#include "hub/context/HubContext.h"
#include "hub/logon/LogonSessions.h"
#include "hub/routing/MediaLedger.h"
#include "hub/logon/SSOContexts.h"
#include "state/UserList.h"
#include "protocol/CmdConnectResponse.h"
#include "protocol/CmdSsoNegotiate.h"
#include "security/Kerberos.h"

namespace Processor {

namespace {
// GSS_S_BAD_NAME: the established context names no usable principal.
constexpr std::uint32_t kBadName = 0x00020000;
}  // namespace

void LogonSessions::AnswerSSO(const Session& session, int status, std::string_view out_token_b64,
                          std::string_view user, std::string_view error, std::uint32_t err_code)
{
    session->write(Proto::SSO_NEGOTIATE_RESPONSE::Command(static_cast<Proto::SSO_NEGOTIATE_RESPONSE::SSOStatus>(status),
                                                          out_token_b64, user, error, err_code)
                       .Serialize());
}

void LogonSessions::SSONegotiate(Session session, const Proto::SSO_NEGOTIATE_REQUEST::Command& cmd)
{
    using Status = Proto::SSO_NEGOTIATE_RESPONSE::SSOStatus;
    // Steps of one session arrive in order on its read loop; the registry keeps the context
    // between them and owns its handles.
    sspi_.Add(session);
    Auth::ServerCtx ctx = sspi_.Get(session);
    std::string out_token, principal, error;
    bool continue_needed = false;
    std::uint32_t major = 0;
    const bool stepped = Auth::ServerStep(ctx, cmd.in_token_b64, out_token, continue_needed, principal, error, major);
    // The step may have made or replaced the handles: the registry takes them, so that ending
    // the exchange (here or with the session) releases them exactly once.
    sspi_.Update(session, ctx);
    if (!stepped) {
        sspi_.Delete(session);
        AnswerSSO(session, static_cast<int>(Status::Failed), "", "", error, major);
        ctx_.error_log->error("SSO Negotiate error : {}, err code: {:#x}", error, major);
        return;
    }
    // The tokens are credentials: their presence is logged, never their text.
    ctx_.system_log->trace("SSO Negotiate response, cont: {}, token: {}", continue_needed ? "Y" : "N",
                       out_token.empty() ? "" : "***");
    if (continue_needed) {
        AnswerSSO(session, static_cast<int>(Status::Continue), out_token, "", "", 0);
        return;
    }

    // Nobody is logged on, let alone registered, under a name that cannot be read back from the
    // context or that has no user part.
    std::string sid, simple, name_error;
    const bool named = Auth::GetUserSidFromContext(ctx, sid, name_error) &&
                       Auth::ExtractSimpleUser(sid, simple, name_error);
    sspi_.Delete(session);
    if (!named) {
        AnswerSSO(session, static_cast<int>(Status::Failed), "", "", name_error, kBadName);
        ctx_.error_log->error("SSO Negotiate error : {}, err code: {:#x}", name_error, kBadName);
        return;
    }
    AnswerSSO(session, static_cast<int>(Status::Complete), out_token, sid, "", 0);
    ctx_.system_log->info("SSO Negotiate OK, user: {}, sid: {}, simple: {}", principal, sid, simple);
    // The principal logs on only to an account made for it, never to one that a user registered
    // or renamed under its name.
    std::int64_t id = -1;
    const Stores::Lookup found =
        AccountStore(ctx_.db.main).SingleSignOnAccount(sid, Common::HTML::Screen(sid), id);
    if (found == Stores::Lookup::failed)
        ctx_.error_log->error("SSONegotiate :: account of the principal not read (sid: {0})", sid);
    else if (found == Stores::Lookup::none && ctx_.users.CheckNewLogin(sid) != UserList::NewLogin::free)
        // (or does but for letter case: no two logins are equal but for case)
        ctx_.error_log->error("SSONegotiate :: the principal's login belongs to an account not made for it, "
                              "logon refused; an administrator may link the account by its guid (sid: {0})",
                              sid);
    else if (found == Stores::Lookup::none)
        id = RegisterSSOUser(sid, simple);
    LogonSSOUser(std::move(session), sid, found == Stores::Lookup::failed ? -1 : id);
}

std::int64_t LogonSessions::RegisterSSOUser(std::string_view login, std::string_view name)
{
    return hooks_.create_sso_account(login, name);
}

void LogonSessions::LogonSSOUser(Session session, std::string_view login, std::int64_t id)
{
    Client user = id > 0 ? ctx_.users.GetClient(id) : Client();
    if (user.id == -1) {
        ctx_.error_log->info("LogonSSOUser :: Inconsistency error (sid: {0}, client_socket: {1}:{2})", login,
                         session->client_ip(), session->client_port());
        session->write(Proto::CONNECT_RESPONSE::Command(Proto::CONNECT_RESPONSE::Result::ServerError).Serialize());
        return;
    }
    // No control instance: every stale control session of the user may be taken over.
    LogonClient(session, user, "", {}, LogonBy::single_sign_on, "");
}

}  // namespace Processor
