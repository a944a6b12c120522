#pragma once
// Logon and sessions: the logon of control sessions, media and blob channels (password, access
// token, single sign-on), access and refresh tokens, the initial state a control session
// receives, stale command sessions and their takeover, logout and the online/offline broadcast.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "seam/IProcessor.h"
#include "state/Client.h"
#include "protocol/AvatarHashes.h"

namespace Auth {
struct ServerCtx;
}
namespace Security {
class Fail2Ban;
}
namespace db {
class connection;
}
namespace Proto::CONNECT_RESPONSE {
enum class Result : std::int32_t;
class Command;
}

namespace Processor {

class HubContext;
class ConferenceJoin;
class ConferenceAdmin;
class AttendanceRecords;
class MediaAnnouncements;
class ConferenceLists;
class MediaLedger;
class LastSeenRecorder;
class WebRTCServer;
enum class TokenStatus;
struct AccessTokenClaims;
template <class Context>
class BasicSSPIManager;
using SSPIManager = BasicSSPIManager<Auth::ServerCtx>;
enum class ConnectionType : std::int32_t;

class LogonSessions {
public:
    using Session = IProcessor::Session;

    // What this area asks of the hub's other parts: a session's end closes its node channel and
    // its media-over-WebSocket socket; a media channel's logon opens that socket for the user, and
    // is refused when it finds no place (not set: the channel logs on without one); a principal
    // seen for the first time gets an account (its id, or -1); the directory's group list and
    // contact list of the initial state, in this order (empty lists when not set).
    // The partner integration's word on a service token it issued (`jti`, of the user): whether
    // its record stands now; nullopt when it issued no such token (none when not set).
    struct Hooks {
        std::function<void(const Session&)> close_node_channel;
        std::function<void(const Session&)> end_media_session;
        std::function<bool(const Session&, std::int64_t user)> open_media_channel;
        std::function<std::int64_t(std::string_view login, std::string_view name)> create_sso_account;
        std::function<void(const Session&, const Proto::AvatarHashes&)> send_directory_lists;
        std::function<std::optional<bool>(std::string_view jti, std::int64_t user_id)> partner_service_token;
    };

    // What this area uses of the conferences: a logout leaves its conference, a removed session's
    // statistics close, a leaver's withdrawals are written or kept, a restored session stays in its
    // conference only as the stored membership admits it now and catches up, and the initial
    // state carries the conference list.
    struct ConferenceParts {
        ConferenceJoin& join;
        AttendanceRecords& attendance;
        MediaAnnouncements& media;
        ConferenceLists& lists;
        ConferenceAdmin& admin;
    };

    // `webrtc` may be absent (no gateway in this process).
    LogonSessions(HubContext& ctx, ConferenceParts conference, MediaLedger& ledger, SSPIManager& sspi,
                  Security::Fail2Ban& fail2ban, LastSeenRecorder& last_seen, WebRTCServer* webrtc,
                  Hooks hooks);

    void Logon(Session session, const Proto::CONNECT_REQUEST::Command& cmd);
    void Logout(Session session, bool explicit_logout);
    void SSONegotiate(Session session, const Proto::SSO_NEGOTIATE_REQUEST::Command& cmd);
    bool GetAccessTokenIdentity(std::string_view token, std::int64_t& client_id, std::uint32_t& grants,
                                std::string_view scope) const;
    // A refresh token nobody holds counts against the address as a failed logon; a banned address
    // is refused (403) before the token is looked at.
    std::string RefreshAccessToken(std::string_view body, std::string_view client_ip, int* status);
    // A logout also ends every session of the user that carries the revoked token.
    std::string LogoutAccessToken(std::string_view token, std::string_view body, int* status);
    bool IssueServiceAccessToken(std::string_view account, std::string& token, std::string& error) const;
    bool IssueServiceAccessTokenForClient(std::int64_t client_id, std::string_view account,
                                          const std::vector<std::string>& scopes, std::string& token,
                                          std::string& error) const;

    // What a control logon was admitted on. A password or single-sign-on logon gets a refresh
    // token; a token logon goes on with the token it presented.
    enum class LogonBy { password, access_token, single_sign_on };
    // Completes a control logon once the user is known: takes over a stale session of the same
    // client, registers the session, answers connect_response and sends the initial state. `user`
    // is the user's registry record as the logon took it (or the token's); its groups are
    // refreshed here. A password logon passes the record whose password it checked, a token logon
    // the token it checked: a password change that overtook the check refuses the logon (result 2)
    // and removes its session.
    void LogonClient(const Session& session, Client& user, std::string_view control_instance_id,
                     const Proto::AvatarHashes& avatar_hashes, LogonBy by, std::string_view access_token);
    // The same, reading main.db on the caller's connection.
    void LogonClient(const Session& session, Client& user, std::string_view control_instance_id,
                     const Proto::AvatarHashes& avatar_hashes, LogonBy by, std::string_view access_token,
                     db::connection& main_db);
    // Final removal of a session: its conference place, record, media and online state.
    void HardLogout(const Session& session, bool stale_cleanup);
    // Ends every session of the user at once (command sessions, stale ones, channels), each
    // removed for good and its connection closed: a deleted account, a changed or reset password.
    // `keep`, when given (the session that changed its own password), goes on with the channels
    // proven its own: those that presented its secret at their logon, and those that carry its
    // token over a connection from its own host. Its token is revoked with the others, so it and
    // those channels are given a fresh one (RenewSessionToken).
    void EndUserSessions(std::int64_t client_id, const Session& keep = nullptr);
    // Whether the token the session carries still holds: not revoked, and not expired when the
    // session logged on with it (a password or single-sign-on session's own token may outlive its
    // expiry, the session does not). Reads main.db: for the worker pool.
    bool SessionTokenHolds(const Session& session) const;
    // Removes every command session that has been stale for the grace period, and every session
    // whose logon token expired.
    void CleanupExpiredStaleCommandSessions();
    // The rights mask a client receives, from the user's stored grant bits.
    static std::uint32_t GetFullGrants(std::uint32_t grants);

private:
    // Logon of a control session, a media channel and a blob channel (connect_request).
    void LogonCommandLoop(const Session& session, const Proto::CONNECT_REQUEST::Command& cmd);
    void LogonWSMedia(const Session& session, const Proto::CONNECT_REQUEST::Command& cmd);
    void LogonBlobChannel(const Session& session, const Proto::CONNECT_REQUEST::Command& cmd);
    void LogonChannel(const Session& session, const Proto::CONNECT_REQUEST::Command& cmd, std::string_view scope,
                      ConnectionType type, const char* invalid_token, const char* no_control_session,
                      const char* connected);
    // The steps of LogonClient. The stale session a logon takes over: the chosen one, its
    // conference, connection id and recorded address, and whether it was a live session adopted
    // for the same client instance.
    struct StaleTakeOver {
        SessionPtr session;
        std::string tag;
        std::int32_t connection = 0;
        bool adopted = false;
        std::string old_ip;
    };
    struct StaleRestore {
        bool restored = false;  // the conference place moved to the new session
        bool address_changed = false;
    };
    // Reloads the user's groups into `user` and the user registry (the registry's other fields
    // stay as they are now, a password changed meanwhile included).
    void RefreshLogonUser(Client& user, db::connection& main_db);
    // Whether a password change overtook the logon after its credentials were checked: Success
    // when not, else the result that refuses it.
    // A token logon that was not overtaken learns when its token expires (`token_expires`).
    Proto::CONNECT_RESPONSE::Result Overtaken(const Client& user, LogonBy by, std::string_view access_token,
                                              std::int64_t& token_expires) const;
    std::vector<SessionPtr> StaleSessionsOf(std::int64_t client_id, std::string_view control_instance_id) const;
    StaleTakeOver ChooseStaleSession(const Client& user, std::string_view control_instance_id);
    StaleTakeOver AdoptLiveSession(const Client& user, std::string_view control_instance_id);
    // A signed access token for the session (issued no earlier than the user's cut-off, read on
    // `main_db`); false when one should have been signed and was not.
    bool IssueLogonAccessToken(const Client& user, std::string& token, db::connection& main_db) const;
    // Moves the stale session's record (with the messages kept for it) and conference place to
    // `session`, with the handover gate shut; the default record (nothing moved) when the record's removal began.
    Client MoveStaleSession(const Session& session, const Client& user, std::string_view secure_key,
                            std::string_view token, std::string_view control_instance_id, StaleTakeOver& take,
                            StaleRestore& restore);
    // Gives the registered session (and its copy `record`) its secret, sent to it alone, and the
    // proof of its media made under it.
    void GiveSessionSecret(const Session& session, const std::string& secret, Client& record);
    // Moves the stale session's WebRTC peers and relay ownership to `session`.
    void TakeOverStaleSession(const Session& session, const Client& user, const Client& record,
                              const StaleTakeOver& take, StaleRestore& restore);
    void RemoveLeftoverStaleSessions(const Session& session, std::int64_t client_id,
                                     std::string_view control_instance_id);
    // What a control session receives right after its connect_response, in this order: chat
    // mutes, groups, contacts, conferences.
    void SendInitialState(const Session& session, const Proto::AvatarHashes& avatar_hashes, db::connection& main_db);
    // The connect_response of a logon that registered `record` for `user` (result 1).
    Proto::CONNECT_RESPONSE::Command SuccessReply(const Client& user, const Client& record) const;
    // Gives a live control session a new access token in place of its own (revoked by a password
    // change it made) and sends it in a connect_response like its logon's, with a new refresh
    // token; the channels proven its own carry the new token. A copy of the old token opens
    // nothing any more.
    void RenewSessionToken(const Session& session);
    // Verifies a signed access token for the scope and fills `out` with the token user's current
    // registry record (member type 2 for service tokens). False for every refusal; *status tells
    // the verification's verdict (ok when only the user is gone), *subject the user a token the
    // server signed was issued to (0 for any other). The revocation list is read on `main_db` when
    // given, else on a connection of its own.
    bool TryGetClientByAccessToken(std::string_view token, Client& out, std::string_view required_scope,
                                   TokenStatus* status = nullptr, std::int64_t* subject = nullptr,
                                   db::connection* main_db = nullptr) const;
    // The one check of an access token wherever one is taken (logons, channels, the HTTP API,
    // stored content, a session's token): VerifyAccessToken for the scope (the revocation list
    // read on `main_db` when given), and for a service token its record as it stands now: the
    // partner integration's for a token it issued, else the service account of main.db the token
    // names (enabled, unexpired and the token's user). A service token whose record has fallen is
    // refused as revoked. Reads the databases: for the worker pool.
    TokenStatus CheckAccessToken(std::string_view token, std::string_view required_scope, db::connection* main_db,
                                 AccessTokenClaims& claims) const;
    // Whether the record of the verified service token stands now (see CheckAccessToken), and
    // has stood since the token was issued.
    bool ServiceTokenStands(const AccessTokenClaims& claims) const;
    // A service token for the user, issued no earlier than `floor` (the account's cut-off).
    bool IssueServiceToken(std::int64_t client_id, std::string_view account, const std::vector<std::string>& scopes,
                           std::int64_t floor, std::string& token, std::string& error) const;
    // Checks a password against the user's stored text; a legacy plain text that matches is
    // replaced by its hash in main.db, in `user` and in the registry (while it still holds that
    // plain text).
    bool CheckLogonPassword(Client& user, std::string_view password);
    // A new refresh token for the user of a password or single-sign-on logon; empty when none is
    // issued (no secret configured). Filled by the refresh-token operations.
    std::string IssueRefreshToken(std::int64_t client_id);

    Session FindActiveCommandSessionForStaleCleanup(const Client& stale_record, std::string_view conference_tag,
                                                    const Session& stale_session);
    // Tells every participant of the conference that the session's devices are gone.
    void NotifyDeviceDisconnects(std::string_view conference_tag, const Session& session);
    // Records clients.last_seen (stored by the work timer) and tells every live command session
    // the user's state.
    void SendChangeContactState(std::int64_t client_id, bool online);
    // Ends every session (command sessions and channels) that carries a token the server signed
    // for its user, now revoked by a logout.
    void EndSessionsCarrying(std::string_view token);
    // Releases what the relay holds for a removed record: its receivers on every device and the
    // translations of its own devices.
    void ReleaseRelay(const Client& removed);
    // Hands the relay's SSRCs of a record their session's part as the record says now: its address
    // (a record taken over from elsewhere), the address of the other family it proved, the proof
    // its token makes. A socket that carries one of them keeps it.
    void MoveRelayOwnership(const Client& record);
    // A channel that logged on from an address of the other family than its control session's
    // proved that the session holds that address too: the session's media may come from there.
    void ProveMediaAddress(std::string_view access_token, const std::string& address);

    // Initial state until the directory and chat operations exist: empty group, contact and
    // conference lists (the chat mute list is the real one).
    void SendChatMuteList(const Session& session);
    void SendChatMuteList(const Session& session, db::connection& main_db);
    void SendInitialDirectoryLists(const Session& session, const Proto::AvatarHashes& avatar_hashes);
    void SendInitialConferencesList(const Session& session);

    // Single sign-on: the account of a principal seen for the first time, and the logon of an
    // established exchange.
    std::int64_t RegisterSSOUser(std::string_view login, std::string_view name);
    // Logs the session on to account `id` (made for the principal `login`); a missing one is
    // answered with a server error.
    void LogonSSOUser(Session session, std::string_view login, std::int64_t id);
    // Whether the text is the opaque access token of a live command session (given out when no
    // signing secret is configured). Such a token opens only the channels of its own session; it
    // is no credential anywhere else.
    bool IsSessionToken(std::string_view token) const;
    // Writes one "sso_negotiate_response".
    void AnswerSSO(const Session& session, int status, std::string_view out_token_b64, std::string_view user,
                   std::string_view error, std::uint32_t err_code);

    void CanClose(const Session& session) { hooks_.close_node_channel(session); }
    void EndWSMediaSession(const Session& session) { hooks_.end_media_session(session); }

    HubContext& ctx_;
    ConferenceParts conference_;
    MediaLedger& media_ledger_;
    SSPIManager& sspi_;
    Security::Fail2Ban& fail2ban_;
    LastSeenRecorder& last_seen_;
    WebRTCServer* webrtc_;
    Hooks hooks_;
};

}  // namespace Processor
