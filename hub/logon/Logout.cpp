// Logout, stale command sessions and the online/offline broadcast.
#include <algorithm>
#include <ctime>
#include <memory>

#include <spdlog/spdlog.h>

#include "foundation/AddressKey.h"
#include "seam/IWSSession.h"
#include "state/ClientContainer.h"
#include "state/ConferenceContainer.h"
#include "hub/logon/LastSeen.h"
#include "hub/logon/tokens/AccessToken.h"
#include "hub/context/HubContext.h"
#include "hub/context/NoticeKeys.h"
#include "hub/conference/AttendanceRecords.h"
#include "hub/conference/ConferenceJoin.h"
#include "hub/conference/MediaAnnouncements.h"
#include "hub/logon/LogonSessions.h"
#include "hub/routing/MediaLedger.h"
#include "hub/logon/SSOContexts.h"
#include "media/TranslatorPool.h"
#include "protocol/CmdContacts.h"
#include "protocol/CmdDevices.h"
#include "security/Kerberos.h"
#include "webrtc/WebRTCServer.h"

namespace Processor {

void LogonSessions::Logout(Session session, bool explicit_logout)
{
    if (!session)
        return;
    CanClose(session);
    const Client record = ctx_.clients.GetClient(session);
    if (record.id == -1) {
        // Single sign-on runs before the logon: an exchange abandoned half-way is released here.
        sspi_.Delete(session);
        const std::string ip = session->client_ip();
        if (!ip.empty())
            ctx_.system_log->debug("Processor::Logout :: Ignore unknown/already-closed session (client_socket: {0}:{1})",
                               ip, session->client_port());
        return;
    }
    // A control connection that merely dropped keeps its place for the grace period, so the
    // same client can reconnect and take it over.
    if (!explicit_logout && record.IsCommand()) {
        if (record.stale)
            return;
        std::uint64_t generation = 0;
        if (ctx_.clients.MarkCommandSessionStale(session, generation))
            ctx_.system_log->warn("Logout :: Command session stale, delayed cleanup scheduled (client_id: {0}, "
                              "connection_id: {1}, grace_sec: {2}, client_socket: {3}:{4})",
                              record.id, record.connection_id, ctx_.settings.stale_grace_sec, session->client_ip(),
                              session->client_port());
        // Otherwise a logon of the same client instance marked it stale first, to take it over:
        // the record (with its conference place and relay registrations) is the new session's now.
        return;
    }
    HardLogout(session, false);
}

void LogonSessions::HardLogout(const Session& session, bool stale_cleanup)
{
    CanClose(session);
    // The removal is claimed first: a logon that takes the record over at this moment either gets
    // it before (and this session has nothing left to remove) or finds it gone, never both.
    Client record;
    {
        // A command acting through the session either finished before (what it entered the
        // session into is removed below) or sees the removal begun and enters it nowhere.
        const auto shut = ctx_.handover.Shut();
        record = ctx_.clients.ClaimRemoval(session);
    }
    const std::string ip = session->client_ip();
    const std::string port = session->client_port();
    if (record.id == -1) {
        if (!ip.empty())
            ctx_.system_log->debug(
                "Processor::HardLogout :: Ignore unknown/already-closed session (client_socket: {0}:{1})", ip, port);
        return;
    }

    if (record.connection_type == ConnectionType::BlobChannel) {
        ctx_.clients.DeleteClient(session);
        ctx_.system_log->info("Logout :: Logouted (client_id: {0}, connection_id: {1}, connection_type: BlobChannel, "
                          "client_socket: {2}:{3})",
                          record.id, record.connection_id, ip, port);
        session->close();
        return;
    }
    if (record.connection_type == ConnectionType::WSMedia) {
        ctx_.clients.DeleteClient(session);
        ctx_.system_log->info("Logout :: Logouted (client_id: {0}, connection_id: {1}, connection_type: WSMedia, "
                          "client_socket: {2}:{3})",
                          record.id, record.connection_id, ip, port);
        session->close();
        EndWSMediaSession(session);
        return;
    }

    if (webrtc_)
        webrtc_->EndSession(session);

    const std::string tag = ctx_.conferences.GetConnectedClientConferenceTag(session);
    if (!tag.empty()) {
        bool handed_over = false;
        if (stale_cleanup && record.IsCommand() && record.stale) {
            // A live session of the same user may inherit the conference place.
            if (const SessionPtr heir = FindActiveCommandSessionForStaleCleanup(record, tag, session)) {
                if (ctx_.conferences.GetConnectedClientConferenceTag(heir) != tag) {
                    handed_over = ctx_.conferences.ReplaceClientSession(session, heir);
                } else {
                    ctx_.conferences.DeleteClient(tag, session);
                    handed_over = true;
                }
                if (handed_over) {
                    NotifyDeviceDisconnects(tag, session);
                    conference_.attendance.FinishCallStats(session);
                    ctx_.system_log->warn("HardLogout :: Preserved active conference session during stale cleanup "
                                      "(client_id: {0}, stale_connection_id: {1}, conference: {2})",
                                      record.id, record.connection_id, tag);
                }
            }
        }
        if (!handed_over) {
            conference_.join.DisconnectFromConference(session);
            // Whatever the leave did, a session that is going away keeps no conference place.
            for (const std::string& left : ctx_.conferences.GetConnectedClientConferenceTags(session))
                ctx_.conferences.DeleteClient(left, session);
        }
    }

    ctx_.clients.DeleteClient(session);
    sspi_.Delete(session);
    ReleaseRelay(record);
    // Stale records and channels still count as online.
    if (!ctx_.clients.IsOnline(record.id))
        SendChangeContactState(record.id, false);
    session->close();
    ctx_.system_log->info("Logout :: Logouted (client_id: {0}, connection_id: {1}, client_socket: {2}:{3})", record.id,
                      record.connection_id, ip, port);
}

void LogonSessions::EndUserSessions(std::int64_t client_id, const Session& keep)
{
    // Beside the kept session go on the channels proven its own: at their logon, by its secret; or
    // now, by its token over a connection from its own host (the address its control connection
    // comes from, which TCP proved), as a client that knows no secret opens them. A copy of its
    // token elsewhere, and a channel of another session, prove nothing.
    const Client kept = keep ? ctx_.clients.GetClient(keep) : Client();
    const std::string host = kept.IsLiveCommand() ? Common::CanonicalAddress(kept.address) : std::string();
    const auto own = [&](const SessionPtr& session) {
        if (!kept.IsLiveCommand())
            return false;
        const Client record = ctx_.clients.GetClient(session);
        if (record.id != kept.id || record.IsCommand())
            return false;
        if (record.owner_connection == kept.connection_id)
            return true;
        if (host.empty() || record.access_token != kept.access_token ||
            Common::CanonicalAddress(session->client_ip()) != host || !ctx_.clients.AdoptChannel(session, keep))
            return false;
        ctx_.system_log->info("EndUserSessions :: Channel kept, its session's token from its session's host (id: "
                              "{0:d}, connection_id: {1:d}, session_connection_id: {2:d}, client_socket: {3}:{4})",
                              record.id, record.connection_id, kept.connection_id, session->client_ip(),
                              session->client_port());
        return true;
    };
    for (const SessionPtr& session : ctx_.clients.GetSessions(client_id)) {
        if (session == keep || own(session))
            continue;
        HardLogout(session, false);
        // Closed also when another thread's removal of it had begun.
        session->close();
    }
    if (keep)
        RenewSessionToken(keep);
}

void LogonSessions::ReleaseRelay(const Client& removed)
{
    // The streams the session received, on every device that is still announced.
    if (!removed.ssrcs.empty())
        for (const Client& other : ctx_.clients.GetClients())
            for (const auto& [device_id, values] : other.devices)
                for (const std::uint32_t ssrc : removed.ssrcs)
                    ctx_.translators.DeleteReceiver(static_cast<std::uint32_t>(device_id), ssrc);
    for (const std::uint32_t ssrc : removed.ssrcs)
        media_ledger_.DeleteReceiver(ssrc);
    // Its own devices: nothing of a gone session stays in the relay.
    for (const auto& [device_id, values] : removed.devices) {
        ctx_.translators.DeleteTranslation(static_cast<std::uint32_t>(device_id));
        media_ledger_.DeleteTranslation(static_cast<std::uint32_t>(device_id));
    }
}

bool LogonSessions::SessionTokenHolds(const Session& session) const
{
    const Client record = ctx_.clients.GetClient(session);
    if (record.id == -1)
        return false;
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    if (record.token_expires != 0 && record.token_expires <= now)
        return false;
    // An opaque token (no secret configured) is the session's own and is revoked with it.
    if (SplitJwt(record.access_token).size() != 3)
        return true;
    AccessTokenClaims claims;
    const TokenStatus status = CheckAccessToken(record.access_token, "", nullptr, claims);
    return status == TokenStatus::ok || (status == TokenStatus::expired && record.token_expires == 0);
}

void LogonSessions::CleanupExpiredStaleCommandSessions()
{
    // A session that logged on with a token ends with it.
    for (const SessionPtr& session :
         ctx_.clients.FindExpiredTokenSessions(static_cast<std::int64_t>(std::time(nullptr)))) {
        const Client record = ctx_.clients.GetClient(session);
        if (record.id != -1)
            ctx_.system_log->warn("CleanupExpiredStaleCommandSessions :: the session's access token expired, session "
                                  "removed (client_id: {0}, connection_id: {1}, client_socket: {2}:{3})",
                                  record.id, record.connection_id, record.address, session->client_port());
        HardLogout(session, false);
        session->close();
    }

    for (const SessionPtr& session : ctx_.clients.FindExpiredStaleCommandSessions(ctx_.settings.stale_grace_sec)) {
        const Client record = ctx_.clients.GetClient(session);
        if (record.id != -1) {
            // The socket is long gone: the address recorded at logon stands in for it.
            const std::string ip = session->client_ip();
            ctx_.system_log->warn("CleanupExpiredStaleCommandSessions :: stale command session expired, hard cleanup "
                              "(client_id: {0}, connection_id: {1}, client_socket: {2}:{3})",
                              record.id, record.connection_id, ip.empty() ? record.address : ip,
                              session->client_port());
        }
        HardLogout(session, true);
    }
}

SessionPtr LogonSessions::FindActiveCommandSessionForStaleCleanup(const Client& stale_record,
                                                              std::string_view conference_tag,
                                                              const Session& stale_session)
{
    SessionPtr in_conference;
    std::int32_t in_conference_connection = 0;
    SessionPtr same_instance;
    std::int32_t same_instance_connection = 0;
    for (const SessionPtr& candidate : ctx_.clients.GetCommandSessions(stale_record.id)) {
        if (candidate == stale_session)
            continue;
        const Client record = ctx_.clients.GetClient(candidate);
        if (record.id == -1)
            continue;
        const auto tags = ctx_.conferences.GetConnectedClientConferenceTags(candidate);
        const bool in_same = !conference_tag.empty() &&
                             std::find(tags.begin(), tags.end(), conference_tag) != tags.end();
        if (in_same) {
            if (!in_conference || record.connection_id > in_conference_connection) {
                in_conference = candidate;
                in_conference_connection = record.connection_id;
            }
        } else if (tags.empty() && !stale_record.control_instance_id.empty() &&
                   record.control_instance_id == stale_record.control_instance_id) {
            if (!same_instance || record.connection_id > same_instance_connection) {
                same_instance = candidate;
                same_instance_connection = record.connection_id;
            }
        }
    }
    return in_conference ? in_conference : same_instance;
}

void LogonSessions::NotifyDeviceDisconnects(std::string_view conference_tag, const Session& session)
{
    const std::int64_t id = ctx_.clients.GetId(session);
    const DeviceMap devices = ctx_.clients.GetDevices(session);
    if (devices.empty())
        return;
    const auto pass = ctx_.handover.Pass();
    const auto wiring = ctx_.wiring.Hold(conference_tag);
    const auto participants = ctx_.conferences.GetClients(conference_tag);
    for (const auto& [device_id, values] : devices) {
        const std::string text =
            Proto::DEVICE_DISCONNECT::Command(values.type, static_cast<std::uint32_t>(device_id), id).Serialize();
        for (const auto& participant : participants)
            if (participant.session)
                conference_.media.WriteOrKeep(participant.session, static_cast<std::uint32_t>(device_id), text);
    }
}

void LogonSessions::SendChangeContactState(std::int64_t client_id, bool online)
{
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    last_seen_.Record(client_id, now);
    const auto state = online ? Proto::MemberState::Online : Proto::MemberState::Offline;
    // One text for every session; a notice of the user's that still waits somewhere is replaced.
    const auto text =
        std::make_shared<const std::string>(Proto::CHANGE_CONTACT_STATE::Command(client_id, state, now).Serialize());
    for (const SessionPtr& s : ctx_.clients.GetCommandSessions())
        s->write_latest(NoticeKeys::Presence(client_id), text);
}


}  // namespace Processor
