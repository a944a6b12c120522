// Logon of control sessions, media channels and blob channels, and the access-token identity.
#include <ctime>

#include <spdlog/spdlog.h>

#include "seam/IWSSession.h"
#include "foundation/AddressKey.h"
#include "foundation/Db.h"
#include "hub/logon/tokens/AccessToken.h"
#include "state/ClientContainer.h"
#include "state/ConferenceContainer.h"
#include "hub/logon/Passwords.h"
#include "hub/logon/ServiceTokens.h"
#include "hub/context/HubContext.h"
#include "hub/conference/ConferenceAdmin.h"
#include "hub/conference/MediaAnnouncements.h"
#include "hub/logon/LogonSessions.h"
#include "hub/routing/MediaSources.h"
#include "hub/routing/MediaLedger.h"
#include "hub/stores/UserGroups.h"
#include "hub/stores/AccountStore.h"
#include "state/UserList.h"
#include "media/TranslatorPool.h"
#include "protocol/CmdConnectRequest.h"
#include "protocol/CmdConnectResponse.h"
#include "protocol/CmdSsoNegotiate.h"
#include "security/Fail2Ban.h"
#include "webrtc/WebRTCServer.h"

namespace Processor {

namespace {

using Result = Proto::CONNECT_RESPONSE::Result;
using Proto::CONNECT_REQUEST::ChannelType;

constexpr std::uint32_t kMinClientVersion = 612;
constexpr std::uint32_t kServerVersion = 330;
constexpr std::uint32_t kLogonOptions = 1;
constexpr auto kClientApplication = Security::InterfaceType::ClientApplication;

// Whether a refused token logon counts as a guess against the address. `subject` is the user the
// server signed the token for (0 when the signature does not hold), `named` the user the request's
// login names (0 for no login, -1 for a login nobody has), `carrier` the user whose live session
// carries the token (0 none).
bool IsGuessedToken(TokenStatus status, std::int64_t subject, std::int64_t named, std::int64_t carrier)
{
    // A login nobody has is answered 8 and not counted: what a probe learns from it is that the
    // login is free, and every login it finds taken costs it a guess.
    if (named == -1)
        return false;
    // A token a live session carries is the server's own, signed or not (without a secret the
    // sessions carry opaque ones): a client that sends it again guesses nothing, unless it sends it
    // for another user's login.
    if (carrier > 0)
        return named != 0 && named != carrier;
    // A token the server did not sign (not three parts, a signature that does not hold) is a guess.
    if (status == TokenStatus::malformed || status == TokenStatus::bad_signature)
        return true;
    // Without a secret no token is the server's: every one is a guess.
    if (status == TokenStatus::no_secret)
        return true;
    // One the server signed that expired, was revoked, lacks the scope or names a user who is gone
    // is a device's stale credential, refused without counting, as long as it is sent for the
    // user it was issued to; sent with another user's login it is a probe of that login.
    return named != 0 && named != subject;
}

void Refuse(const SessionPtr& session, Result result)
{
    session->write(Proto::CONNECT_RESPONSE::Command(result).Serialize());
}

// The address as it compares: ::ffff:10.0.0.1 and 10.0.0.1 alike, IPv6 in one spelling; a text
// that is no numeric address as it is.
std::string ComparedAddress(std::string_view address)
{
    std::string canonical = Common::CanonicalAddress(address);
    return canonical.empty() ? std::string(address) : canonical;
}

// The texts that tell the two kinds of channel apart.
struct ChannelLogon {
    std::string_view scope;
    ConnectionType type;
    const char* invalid_token;
    const char* no_control_session;
    const char* connected;
};

constexpr ChannelLogon kMediaChannel{
    "media", ConnectionType::WSMedia, "LogonWSMedia :: Invalid access token or scope (client_socket: {0}:{1})",
    "LogonWSMedia :: Access token has no active control session (client_socket: {0}:{1})",
    "LogonWSMedia :: Connected to ws media channel (login: {0}, id: {1:d}, connection_id: {2:d}, "
    "client_socket: {3}:{4})"};

constexpr ChannelLogon kBlobChannel{
    "blob", ConnectionType::BlobChannel,
    "LogonBlobChannel :: Invalid access token or scope (client_socket: {0}:{1})",
    "LogonBlobChannel :: Access token has no active control session (client_socket: {0}:{1})",
    "LogonBlobChannel :: Connected to blob channel (login: {0}, id: {1:d}, connection_id: {2:d}, "
    "client_socket: {3}:{4})"};

}  // namespace

LogonSessions::LogonSessions(HubContext& ctx, ConferenceParts conference, MediaLedger& ledger, SSPIManager& sspi,
                             Security::Fail2Ban& fail2ban, LastSeenRecorder& last_seen, WebRTCServer* webrtc,
                             Hooks hooks)
    : ctx_(ctx),
      conference_(conference),
      media_ledger_(ledger),
      sspi_(sspi),
      fail2ban_(fail2ban),
      last_seen_(last_seen),
      webrtc_(webrtc),
      hooks_(std::move(hooks))
{
}

void LogonSessions::Logon(Session session, const Proto::CONNECT_REQUEST::Command& cmd)
{
    if (!session)
        return;
    switch (cmd.channel_type) {
    case ChannelType::Control: return LogonCommandLoop(session, cmd);
    case ChannelType::Media: return LogonWSMedia(session, cmd);
    case ChannelType::Blob: return LogonBlobChannel(session, cmd);
    }
    // Any other channel type gets no answer.
}

void LogonSessions::LogonCommandLoop(const Session& session, const Proto::CONNECT_REQUEST::Command& cmd)
{
    const std::string ip = session->client_ip();
    const std::string port = session->client_port();

    // The ban list guards passwords: an address it holds logs on with a valid token, or with the
    // password of an account that logged on from there lately (its own lock there applies), only
    // (a token proves no guessing, and the ban must not lock out everyone else behind the address).
    const bool banned = fail2ban_.CheckBanned(ip, kClientApplication);
    const auto refuse_banned = [&] {
        ctx_.error_log->error("LogonCommandLoop :: Banned (login: {0}, client_socket: {1}:{2})", cmd.login, ip, port);
        Refuse(session, Result::Banned);
    };
    if (banned && cmd.access_token.empty() && (cmd.login.empty() || cmd.password.empty()))
        return refuse_banned();

    // Version 0 means "not given" and always passes; with downgrade clients only the minimum
    // version itself is accepted.
    const std::uint32_t version = cmd.client_version;
    if (version != 0 && (ctx_.settings.downgrade_clients ? version != kMinClientVersion : version < kMinClientVersion)) {
        ctx_.system_log->warn("LogonCommandLoop :: Must update the client (login: {0}, client_version: {1}, "
                          "actual_client_version: {2}, client_socket: {3}:{4})",
                          cmd.login, version, kMinClientVersion, ip, port);
        return Refuse(session, Result::MustUpdateClient);
    }

    if (!cmd.access_token.empty()) {
        // One connection and one read of main.db serve the token's check and the logon's own reads.
        db::connection main_db(db::dbms::sqlite, ctx_.db.main);
        db::transaction reads(main_db);
        reads.start();
        Client user;
        TokenStatus status = TokenStatus::ok;
        std::int64_t subject = 0;
        if (TryGetClientByAccessToken(cmd.access_token, user, "control", &status, &subject, &main_db)) {
            ctx_.system_log->info(
                "LogonCommandLoop :: JWT access token accepted (login: {0}, id: {1:d}, client_socket: {2}:{3})",
                user.login, user.id, ip, port);
            LogonClient(session, user, cmd.control_instance_id, cmd.avatar_hashes, LogonBy::access_token,
                        cmd.access_token, main_db);
            reads.commit();
            return;
        }
        // The server could not check the token: refused, but not the client's failure.
        if (status == TokenStatus::revocation_unavailable) {
            ctx_.error_log->error("LogonCommandLoop :: Access token could not be checked (client_socket: {0}:{1})", ip,
                              port);
            return Refuse(session, Result::ServerError);
        }
        // The password is not read when a token was presented.
        const std::int64_t named = cmd.login.empty() ? 0 : ctx_.users.GetClient(std::string_view(cmd.login)).id;
        const std::int64_t carrier = ctx_.clients.GetClientByAccessToken(cmd.access_token).id;
        if (IsGuessedToken(status, subject, named, carrier > 0 ? carrier : 0))
            fail2ban_.AddFail(ip, kClientApplication);
        if (banned)
            return refuse_banned();
        if (named == -1) {
            ctx_.error_log->warn(
                "LogonCommandLoop :: Account not found for access token (login: {0}, client_socket: {1}:{2})",
                cmd.login, ip, port);
            return Refuse(session, Result::AccountNotFound);
        }
        ctx_.error_log->warn("LogonCommandLoop :: Invalid access token (client_socket: {0}:{1})", ip, port);
        return Refuse(session, Result::CredentialsError);
    }

    if (cmd.login.empty() || cmd.password.empty()) {
        session->write(
            Proto::SSO_NEGOTIATE_RESPONSE::Command(Proto::SSO_NEGOTIATE_RESPONSE::SSOStatus::Continue, "", "", "", 0)
                .Serialize());
        ctx_.system_log->info("LogonCommandLoop :: Switch to SSO auth, send SSO_NEGOTIATE_RESPONSE with Continue status "
                          "to {}:{}",
                          ip, port);
        return;
    }

    Client user = ctx_.users.GetClient(std::string_view(cmd.login));
    if (banned && (user.id == -1 || !session->logged_on_from_here_lately(user.login)))
        return refuse_banned();
    if (user.id == -1) {
        fail2ban_.AddFail(ip, kClientApplication);
        ctx_.error_log->warn("LogonCommandLoop :: Account not found (login: {0}, client_socket: {1}:{2})", cmd.login, ip,
                         port);
        return Refuse(session, Result::AccountNotFound);
    }
    // The account's own mistypes from here locked it here: its password is not looked at.
    if (fail2ban_.CheckLocked(ip, kClientApplication, user.login)) {
        ctx_.error_log->error("LogonCommandLoop :: Locked (login: {0}, client_socket: {1}:{2})", cmd.login, ip, port);
        return Refuse(session, Result::Banned);
    }
    if (!CheckLogonPassword(user, cmd.password)) {
        // From an address the account logged on from lately a wrong password is its user's
        // mistype, counted against the account there; from anywhere else it is a guess, counted
        // against the address.
        const bool own = session->logged_on_from_here_lately(user.login);
        fail2ban_.AddFail(ip, kClientApplication, own ? std::string_view(user.login) : std::string_view());
        ctx_.error_log->warn("LogonCommandLoop :: Credentials error (login: {0}, client_socket: {1}:{2})", cmd.login, ip,
                         port);
        return Refuse(session, Result::CredentialsError);
    }
    LogonClient(session, user, cmd.control_instance_id, cmd.avatar_hashes, LogonBy::password, {});
}

bool LogonSessions::CheckLogonPassword(Client& user, std::string_view password)
{
    const Password::Check check = Password::Verify(password, user.password);
    if (!check.ok)
        return false;
    if (!check.needs_upgrade)
        return true;

    // A plain text left by an older database: replace it by its hash now, in the database first,
    // then in the registry, there only while it still holds the plain text this logon checked (a
    // password changed meanwhile is never overwritten).
    const std::string hash = Password::Hash(password);
    if (hash.empty()) {
        ctx_.error_log->error("LogonCommandLoop :: Can't hash the legacy password (id: {0:d})", user.id);
        return true;
    }
    const std::string plain = user.password;
    Stores::WriteError error;
    AccountStore store(ctx_.db.main);
    if (!store.UpgradeLegacyPassword(user.id, plain, hash, error)) {
        // main.db holds the plain text no more: another logon of the same user stored its hash
        // first, or the password was changed. Either way the password must match what main.db
        // holds now, and the registry takes that, never the plain text this logon started from.
        const std::string stored = store.Load(user.id).password;
        if (Password::IsHash(stored)) {
            if (!Password::Verify(password, stored).ok)
                return false;
            user.password = stored;
            ctx_.users.ReplacePassword(user.id, plain, stored);
            return true;
        }
        ctx_.error_log->error("LogonCommandLoop :: Can't store the password hash (id: {0:d}, error: {1})", user.id,
                              error.message);
        return true;
    }
    user.password = hash;
    ctx_.users.ReplacePassword(user.id, plain, hash);
    ctx_.system_log->info("LogonCommandLoop :: Legacy password replaced by its hash (id: {0:d})", user.id);
    return true;
}

void LogonSessions::LogonClient(const Session& session, Client& user, std::string_view control_instance_id,
                                const Proto::AvatarHashes& avatar_hashes, LogonBy by, std::string_view access_token)
{
    // One connection to main.db serves the whole logon.
    db::connection main_db(db::dbms::sqlite, ctx_.db.main);
    LogonClient(session, user, control_instance_id, avatar_hashes, by, access_token, main_db);
}

void LogonSessions::LogonClient(const Session& session, Client& user, std::string_view control_instance_id,
                                const Proto::AvatarHashes& avatar_hashes, LogonBy by, std::string_view access_token,
                                db::connection& main_db)
{
    // The front end's control sessions are shared by account: this one takes a place (another
    // account's may give way to it), or the logon is refused as busy before anything is registered.
    if (!session->admit_logon(user.login)) {
        ctx_.error_log->warn("LogonClient :: No room for another session of the account (sid_login: {0}, id: {1:d}, "
                             "client_socket: {2}:{3})",
                             user.login, user.id, session->client_ip(), session->client_port());
        return Refuse(session, Result::Busy);
    }

    // Stale sessions past their grace go before one is chosen for the take-over.
    CleanupExpiredStaleCommandSessions();

    // This hub always runs secure: every session's media is keyed. The key goes to the viewers of
    // the session's devices too; the secret goes to the session alone.
    const std::string secure_key = genKeyHex(32);
    const std::string session_secret = genKeyHex(32);

    RefreshLogonUser(user, main_db);

    StaleTakeOver take = ChooseStaleSession(user, control_instance_id);

    std::string token(access_token);
    if (token.empty() && !IssueLogonAccessToken(user, token, main_db))
        return Refuse(session, Result::ServerError);

    Client record;
    StaleRestore restore;
    if (take.session) {
        record = MoveStaleSession(session, user, secure_key, token, control_instance_id, take, restore);
        if (record.id == -1) {
            // Its removal began meanwhile (the grace ran out): this logon starts afresh.
            ctx_.system_log->warn("LogonClient :: Stale command session ended before its take-over, new session "
                                  "(sid_login: {0}, id: {1:d}, connection_id: {2:d})",
                                  user.login, user.id, take.connection);
            take = StaleTakeOver{};
        }
    }
    if (!take.session) {
        record = ctx_.clients.AddClient(session, user.member_type, user.login, user.name, user.id, user.groups,
                                        user.number, user.grants, user.time_limit, secure_key, token,
                                        control_instance_id, ctx_.settings.sessions_per_user);
        if (record.id == -1) {
            if (ctx_.clients.CountRecords(user.id) >= ctx_.settings.sessions_per_user)
                ctx_.error_log->warn("LogonClient :: The user holds as many sessions as he may (sid_login: {0}, id: "
                                     "{1:d}, limit: {2}, client_socket: {3}:{4})",
                                     user.login, user.id, ctx_.settings.sessions_per_user, session->client_ip(),
                                     session->client_port());
            return Refuse(session, Result::ServerError);
        }
        ctx_.clients.SetAddress(session, session->client_ip());
        GiveSessionSecret(session, session_secret, record);
    } else {
        GiveSessionSecret(session, session_secret, record);
        TakeOverStaleSession(session, user, record, take, restore);
        // A removal or a demotion it missed in its grace holds: it stays only where the stored
        // membership admits it now.
        if (restore.restored && !conference_.admin.ReadmitRestored(session, user)) {
            restore.restored = false;
            take.tag.clear();
        }
    }
    std::string refresh_token;
    if (by != LogonBy::access_token)
        refresh_token = IssueRefreshToken(user.id);
    std::int64_t token_expires = 0;
    if (const Result refusal = Overtaken(user, by, access_token, token_expires); refusal != Result::Success) {
        ctx_.error_log->warn("LogonClient :: Credentials changed during the logon, session removed (sid_login: {0}, "
                             "id: {1:d}, connection_id: {2:d}, client_socket: {3}:{4})",
                             user.login, user.id, record.connection_id, session->client_ip(), session->client_port());
        // The refusal goes out ahead of the close.
        Refuse(session, refusal);
        HardLogout(session, false);
        return;
    }
    // A session that logged on with a token lives as long as the token does.
    if (token_expires != 0)
        ctx_.clients.SetTokenExpiry(session, token_expires);
    RemoveLeftoverStaleSessions(session, user.id, control_instance_id);
    SendChangeContactState(user.id, true);

    Proto::CONNECT_RESPONSE::Command reply = SuccessReply(user, record);
    reply.refresh_token = std::move(refresh_token);
    reply.restore_stale_session = restore.restored;
    reply.reset_media_transport = restore.restored && restore.address_changed;
    reply.stale_conference_tag = take.tag;
    // The first logon of the account from this address is kept for the next start: its mistypes
    // here count against it, not against the address, then too.
    const bool new_here = !session->logged_on_from_here_lately(user.login);
    session->logged_on(user.login);
    session->write(reply.Serialize());
    if (const std::string from = session->client_ip(); new_here && !from.empty()) {
        Stores::WriteError error;
        if (!AccountStore(ctx_.db.main).NoteLogonAddress(user.id, Common::LimitKey(from),
                                                         static_cast<std::int64_t>(std::time(nullptr)), error))
            ctx_.error_log->error("LogonClient :: Can't store the logon's address (id: {0:d}, error: {1})", user.id,
                                  error.message);
    }

    SendInitialState(session, avatar_hashes, main_db);
    // A restored client learns what it missed while it was away, after it knows it was restored.
    if (take.session)
        conference_.media.CatchUpRestored(session);

    ctx_.system_log->info("LogonClient :: Connected (sid_login: {0}, id: {1:d}, connection_id: {2:d}, client type: "
                          "{3:d}, client_socket: {4}:{5})",
                          user.login, user.id, record.connection_id, static_cast<std::int32_t>(user.member_type),
                          session->client_ip(), session->client_port());
}

void LogonSessions::GiveSessionSecret(const Session& session, const std::string& secret, Client& record)
{
    record.session_secret = secret;
    record.media_proof = std::make_shared<Transport::MediaProof>(secret);
    ctx_.clients.SetSessionSecret(session, record.session_secret, record.media_proof);
}

Proto::CONNECT_RESPONSE::Command LogonSessions::SuccessReply(const Client& user, const Client& record) const
{
    const auto live = ctx_.settings.Live();
    Proto::CONNECT_RESPONSE::Command reply(Result::Success, kServerVersion, user.id, record.connection_id,
                                           record.access_token, user.name, "", record.secure_key,
                                           live->organisation_name, kLogonOptions, GetFullGrants(user.grants),
                                           static_cast<std::uint32_t>(live->max_output_bitrate));
    reply.session_secret = record.session_secret;
    return reply;
}

void LogonSessions::RenewSessionToken(const Session& session)
{
    const Client user = ctx_.users.GetClient(ctx_.clients.GetId(session));
    if (user.id == -1)
        return;
    std::string token;
    db::connection main_db(db::dbms::sqlite, ctx_.db.main);
    if (!IssueLogonAccessToken(user, token, main_db))
        return;
    // Without a secret the registry gives the session a new opaque token.
    const Client record = ctx_.clients.ReplaceAccessToken(session, token);
    if (record.id == -1)
        return;
    MoveRelayOwnership(record);  // its media is proved with the new token from now on
    // The change revoked the session's refresh token with the others: a new one comes along, as
    // with a logon (none without a secret).
    Proto::CONNECT_RESPONSE::Command reply = SuccessReply(user, record);
    reply.refresh_token = IssueRefreshToken(user.id);
    session->write(reply.Serialize());
    ctx_.system_log->info("RenewSessionToken :: Session given a fresh access token (sid_login: {0}, id: {1:d}, "
                          "connection_id: {2:d}, client_socket: {3}:{4})",
                          user.login, user.id, record.connection_id, session->client_ip(), session->client_port());
}

void LogonSessions::RefreshLogonUser(Client& user, db::connection& main_db)
{
    // Current groups. The rest of the registry's record is as the logon read it, or newer: it
    // stays (a password changed since the logon took the record is never put back, and the
    // registry keeps its own member type: a service token's type 2 belongs to this logon only).
    user.groups = LoadUserGroups(main_db, user.id);
    ctx_.users.SetGroups(user.id, user.groups);
}

Proto::CONNECT_RESPONSE::Result LogonSessions::Overtaken(const Client& user, LogonBy by,
                                                         std::string_view access_token,
                                                         std::int64_t& token_expires) const
{
    // Runs once the session is registered and its tokens are issued. A password change puts the
    // new password into the registry, then stores it with the cut-off that revokes the user's
    // tokens, then ends the user's other sessions. A password logon that still finds the
    // password it checked in the registry ran this before the change began: the change's write
    // revokes the tokens issued here and its end of the sessions takes this one. One that finds
    // another password was overtaken. A token logon reads the revocation list again: a token
    // still valid there means the change's write, and so its end of the sessions, is yet to come.
    switch (by) {
    case LogonBy::password:
        return ctx_.users.HasPassword(user.id, user.password) ? Result::Success : Result::CredentialsError;
    case LogonBy::access_token: {
        AccessTokenClaims claims;
        const TokenStatus status = CheckAccessToken(access_token, "control", nullptr, claims);
        if (status == TokenStatus::ok) {
            token_expires = claims.exp;
            return Result::Success;
        }
        // As at the first check: a list that cannot be read refuses, but as the server's failure.
        return status == TokenStatus::revocation_unavailable ? Result::ServerError : Result::CredentialsError;
    }
    case LogonBy::single_sign_on:
        // No password was checked: a logon right after the change would be admitted all the same.
        return Result::Success;
    }
    return Result::Success;
}

std::vector<SessionPtr> LogonSessions::StaleSessionsOf(std::int64_t client_id, std::string_view control_instance_id) const
{
    return control_instance_id.empty() ? ctx_.clients.FindStaleCommandSessions(client_id)
                                       : ctx_.clients.FindStaleCommandSessions(client_id, control_instance_id);
}

LogonSessions::StaleTakeOver LogonSessions::ChooseStaleSession(const Client& user, std::string_view control_instance_id)
{
    // The stale session to take over: one in a conference before one that is not, then the
    // highest connection id.
    // The old connection of the same instance may end while this runs, its session turning stale
    // between the two looks: then the stale sessions are looked at once more.
    StaleTakeOver take;
    for (int look = 0; look < 2 && !take.session; ++look) {
        for (const SessionPtr& candidate : StaleSessionsOf(user.id, control_instance_id)) {
            std::string tag = ctx_.conferences.GetConnectedClientConferenceTag(candidate);
            const std::int32_t connection = ctx_.clients.GetConnectionId(candidate);
            const bool better = !take.session || (!tag.empty() && take.tag.empty()) ||
                                (tag.empty() == take.tag.empty() && connection > take.connection);
            if (better) {
                take.session = candidate;
                take.tag = std::move(tag);
                take.connection = connection;
            }
        }
        if (!take.session && !control_instance_id.empty())
            take = AdoptLiveSession(user, control_instance_id);
    }

    // The taken-over session's socket is gone by now: its address is the one recorded at its logon.
    if (take.session) {
        take.old_ip = ctx_.clients.GetClient(take.session).address;
        if (take.old_ip.empty())
            take.old_ip = take.session->client_ip();
    }
    return take;
}

LogonSessions::StaleTakeOver LogonSessions::AdoptLiveSession(const Client& user, std::string_view control_instance_id)
{
    // A new logon of the same client instance while its old session still looks alive: that
    // session is taken over too.
    StaleTakeOver take;
    SessionPtr live = ctx_.clients.FindActiveCommandSession(user.id, control_instance_id);
    std::uint64_t generation = 0;
    if (!live || !ctx_.clients.MarkCommandSessionStale(live, generation))
        return take;  // none, or its connection ended just now: it is among the stale ones
    take.session = live;
    take.tag = ctx_.conferences.GetConnectedClientConferenceTag(live);
    take.connection = ctx_.clients.GetConnectionId(live);
    take.adopted = true;
    ctx_.system_log->warn("LogonClient :: Adopting active command session for same control instance (sid_login: "
                          "{0}, id: {1:d}, connection_id: {2:d}, control_instance_id: {3}, conference: {4}, "
                          "client_socket: {5}:{6})",
                          user.login, user.id, take.connection, control_instance_id, take.tag, live->client_ip(),
                          live->client_port());
    return take;
}

bool LogonSessions::IssueLogonAccessToken(const Client& user, std::string& token, db::connection& main_db) const
{
    token = MakeAccessToken(TokenSubject{user.id, user.login, user.name, user.grants}, main_db);
    if (token.empty() && !GetJwtSecret().empty()) {
        ctx_.error_log->error("LogonClient :: Failed to issue JWT access token (login: {0}, id: {1:d})", user.login,
                              user.id);
        return false;
    }
    // Without a secret the registry gives the session an opaque token.
    return true;
}

Client LogonSessions::MoveStaleSession(const Session& session, const Client& user, std::string_view secure_key,
                                       std::string_view token, std::string_view control_instance_id,
                                       StaleTakeOver& take, StaleRestore& restore)
{
    // No command acts through the old session while it changes hands: one that ran before has
    // entered it wherever it was going, and what it wrote there meanwhile is kept for the catch-up.
    const auto shut = ctx_.handover.Shut();
    Client record = ctx_.clients.RestoreStaleCommandSession(take.session, session, user.member_type, user.login,
                                                            user.name, user.groups, user.number, user.grants,
                                                            user.time_limit, secure_key, token, control_instance_id);
    if (record.id == -1)
        return record;
    ctx_.clients.SetAddress(session, session->client_ip());
    restore.restored = ctx_.conferences.ReplaceClientSession(take.session, session);
    // The conference the session is in now (a join may have completed since the choice).
    take.tag = restore.restored ? ctx_.conferences.GetConnectedClientConferenceTag(session) : std::string();
    return record;
}

void LogonSessions::TakeOverStaleSession(const Session& session, const Client& user, const Client& record,
                                         const StaleTakeOver& take, StaleRestore& restore)
{
    const std::string ip = session->client_ip();
    restore.address_changed = ComparedAddress(take.old_ip) != ComparedAddress(ip);
    // The peers of the session taken over are the new connection's, in a conference or not.
    if (webrtc_)
        webrtc_->ReplaceSession(take.session, session);
    ctx_.system_log->warn("LogonClient :: Restored stale command session (sid_login: {0}, id: {1:d}, connection_id: "
                          "{2:d}, restored: {3}, conference: {4}, client_socket: {5}:{6})",
                          user.login, user.id, record.connection_id, restore.restored, take.tag, ip,
                          session->client_port());
    if (restore.restored && restore.address_changed)
        ctx_.system_log->warn("LogonClient :: Client IP changed during stale restore, media transport reset "
                              "requested (id: {0:d}, old_ip: {1}, new_ip: {2}, conference: {3})",
                              user.id, take.old_ip, ip, take.tag);
    // Its media now comes from the new connection's host, proved with the token it holds now.
    Client moved = record;
    moved.address = ip;
    MoveRelayOwnership(moved);
    if (take.adopted) {
        CanClose(take.session);
        take.session->close();
    }
}

void LogonSessions::RemoveLeftoverStaleSessions(const Session& session, std::int64_t client_id,
                                            std::string_view control_instance_id)
{
    // Other stale sessions of this client are of no use any more.
    for (const SessionPtr& leftover : StaleSessionsOf(client_id, control_instance_id)) {
        if (leftover == session)
            continue;
        Client old;
        {
            const auto shut = ctx_.handover.Shut();
            old = ctx_.clients.ClaimRemoval(leftover);
        }
        if (old.id == -1)
            continue;  // its removal is under way elsewhere
        const std::string tag = ctx_.conferences.GetConnectedClientConferenceTag(leftover);
        if (!tag.empty())
            ctx_.conferences.DeleteClient(tag, leftover);
        ctx_.clients.DeleteClient(leftover);
        ReleaseRelay(old);
        leftover->close();
        ctx_.system_log->warn("LogonClient :: Removed leftover stale command session (sid_login: {0}, id: {1:d}, "
                              "connection_id: {2:d}, conference: {3}, client_socket: {4}:{5})",
                              old.login, old.id, old.connection_id, tag, leftover->client_ip(),
                              leftover->client_port());
    }
}

// Hands the SSRCs of a session that came back from another address, or that proved an address of
// the other family, their session's part again, so the translators take its packets: its own
// devices' author SSRCs and the streams it receives.
void LogonSessions::MoveRelayOwnership(const Client& record)
{
    RehomeSessionMedia(ctx_.translators, record);
}

void LogonSessions::ProveMediaAddress(std::string_view access_token, const std::string& address)
{
    // The session's token over a connection from there is the proof: nobody else holds the token,
    // and a TCP connection's address cannot be forged. The record comes back with the SSRCs it
    // holds now; one it registers later is given the address by whoever registers it.
    const Client control = ctx_.clients.ProveAddress(access_token, address);
    if (control.id == -1)
        return;
    MoveRelayOwnership(control);
    ctx_.system_log->info("LogonChannel :: Media of the session may come from {0} as well (id: {1:d}, "
                          "connection_id: {2:d}, address: {3})",
                          address, control.id, control.connection_id, control.address);
}

void LogonSessions::LogonWSMedia(const Session& session, const Proto::CONNECT_REQUEST::Command& cmd)
{
    LogonChannel(session, cmd, kMediaChannel.scope, kMediaChannel.type, kMediaChannel.invalid_token,
                 kMediaChannel.no_control_session, kMediaChannel.connected);
}

void LogonSessions::LogonBlobChannel(const Session& session, const Proto::CONNECT_REQUEST::Command& cmd)
{
    LogonChannel(session, cmd, kBlobChannel.scope, kBlobChannel.type, kBlobChannel.invalid_token,
                 kBlobChannel.no_control_session, kBlobChannel.connected);
}

// Media and blob channels present their control session's access token; no ban check and no
// version gate apply to them.
void LogonSessions::LogonChannel(const Session& session, const Proto::CONNECT_REQUEST::Command& cmd,
                             std::string_view scope, ConnectionType type, const char* invalid_token,
                             const char* no_control_session, const char* connected)
{
    const std::string ip = session->client_ip();
    const std::string port = session->client_port();
    std::int64_t id = -1;
    std::uint32_t grants = 0;
    if (!GetAccessTokenIdentity(cmd.access_token, id, grants, scope) && !IsSessionToken(cmd.access_token)) {
        ctx_.error_log->info(fmt::runtime(invalid_token), ip, port);
        return Refuse(session, Result::CredentialsError);
    }
    const Client record = ctx_.clients.AddClient(session, cmd.access_token, type, ctx_.settings.sessions_per_user);
    if (record.id == -1) {
        // Refused with a live control session: its user holds as many sessions as he may.
        if (const Client control = ctx_.clients.GetClientByAccessToken(cmd.access_token); control.id != -1) {
            ctx_.error_log->warn("LogonChannel :: The user holds as many sessions as he may (login: {0}, id: {1:d}, "
                                 "limit: {2}, client_socket: {3}:{4})",
                                 control.login, control.id, ctx_.settings.sessions_per_user, ip, port);
            return Refuse(session, Result::ServerError);
        }
        ctx_.error_log->info(fmt::runtime(no_control_session), ip, port);
        return Refuse(session, Result::CredentialsError);
    }
    // A media channel that will relay nothing is refused here, not left to find it out.
    if (type == ConnectionType::WSMedia && hooks_.open_media_channel && !hooks_.open_media_channel(session, record.id)) {
        ctx_.clients.DeleteClient(session);
        ctx_.error_log->warn("LogonWSMedia :: No relay socket for the media channel, refused (login: {0}, id: {1:d}, "
                             "client_socket: {2}:{3})",
                             record.login, record.id, ip, port);
        return Refuse(session, Result::ServerError);
    }
    if (type == ConnectionType::WSMedia && hooks_.end_media_session) {
        // Ended meanwhile (its connection dropped, its user's sessions ended): its end may have
        // looked for the socket before it was opened.
        const Client now = ctx_.clients.GetClient(session);
        if (now.id == -1 || now.removing) {
            hooks_.end_media_session(session);
            return;
        }
    }
    ProveMediaAddress(cmd.access_token, ip);
    // A channel that presents its control session's secret (the connect_response's session_secret,
    // which that session alone was given) is that session's own wherever it comes from: it outlives
    // the session's password change. One that presents only the token (or the secure_key that
    // announcements of the session's devices carry to every viewer) outlives it only when it
    // comes from the session's own host (EndUserSessions); elsewhere it serves until the token is
    // revoked.
    if (ctx_.clients.BindChannel(session, cmd.password))
        ctx_.system_log->info("LogonChannel :: Channel bound to its control session (id: {0:d}, connection_id: {1:d}, "
                              "client_socket: {2}:{3})",
                              record.id, record.connection_id, ip, port);
    Proto::CONNECT_RESPONSE::Command reply(Result::Success);
    reply.id = record.id;
    reply.connection_id = record.connection_id;
    session->logged_on_channel(record.login, static_cast<int>(cmd.channel_type));
    session->write(reply.Serialize());
    ctx_.system_log->info(fmt::runtime(connected), record.login, record.id, record.connection_id, ip, port);
}

bool LogonSessions::TryGetClientByAccessToken(std::string_view token, Client& out, std::string_view required_scope,
                                              TokenStatus* out_status, std::int64_t* subject,
                                              db::connection* main_db) const
{
    AccessTokenClaims claims;
    const TokenStatus status = CheckAccessToken(token, required_scope, main_db, claims);
    if (out_status)
        *out_status = status;
    if (subject)
        *subject = claims.sub;
    if (status != TokenStatus::ok)
        return false;
    // The user's current record decides, not what the token says about him.
    out = ctx_.users.GetClient(claims.sub);
    if (out.id == -1)
        return false;
    if (claims.service)
        out.member_type = Proto::MemberType::AnyConference;
    return true;
}

TokenStatus LogonSessions::CheckAccessToken(std::string_view token, std::string_view required_scope,
                                           db::connection* main_db, AccessTokenClaims& claims) const
{
    const TokenStatus status = main_db ? VerifyAccessToken(*ctx_.error_log, token, required_scope, *main_db, claims)
                                       : VerifyAccessToken(*ctx_.error_log, token, required_scope, ctx_.db.main, claims);
    if (status != TokenStatus::ok || !claims.service || ServiceTokenStands(claims))
        return status;
    ctx_.error_log->warn("CheckAccessToken :: Service token refused, its account no longer stands (client_id: {0}, "
                         "service_account: {1})",
                         claims.sub, claims.service_account);
    return TokenStatus::revoked;
}

bool LogonSessions::ServiceTokenStands(const AccessTokenClaims& claims) const
{
    if (hooks_.partner_service_token)
        if (const std::optional<bool> partner = hooks_.partner_service_token(claims.jti, claims.sub))
            return *partner;
    ServiceAccount account;
    return FindServiceAccount(ctx_.db.main, claims.service_account, static_cast<std::int64_t>(std::time(nullptr)),
                              account) == ServiceAccountLookup::found &&
           account.client_id == claims.sub && claims.iat >= account.cut_off;
}

bool LogonSessions::GetAccessTokenIdentity(std::string_view token, std::int64_t& client_id, std::uint32_t& grants,
                                       std::string_view scope) const
{
    client_id = -1;
    grants = 0;
    // A revoked token is refused whoever presents it, also while a session it logged on is live.
    Client user;
    if (!TryGetClientByAccessToken(token, user, scope))
        return false;
    client_id = user.id;
    grants = user.grants;
    return true;
}

}  // namespace Processor
