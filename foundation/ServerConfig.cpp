/*
 * Copies the settings, key by key, into one ServerConfig that is returned by value. Most fields
 * take what Get returns, but a few depend on a field read earlier, so the order of those lines
 * matters. Three numbers, the two conference bounds and the WebRTC connect timeout, are replaced
 * by the default of their key when they are not positive. The overload without arguments runs the
 * same code with a function that leaves the address as it is.
 */
#include "foundation/ServerConfig.h"

#include "foundation/SettingKeys.h"

namespace Common {

ServerConfig ServerConfig::Read()
{
    // The lambda captures nothing, which is what lets it convert to the plain function pointer the
    // other overload takes.
    return Read([](std::string address) { return address; });
}

// settle_address is called once, without a null check, so a caller has to pass a real function. A
// lambda with captures does not fit this parameter.
ServerConfig ServerConfig::Read(std::string (*settle_address)(std::string))
{
    using namespace Setting;

    ServerConfig c;
    // This and the short names below are references into c, so each assignment lands in the
    // returned object. A field with no line here keeps what the construction of c gave it.
    auto& n = c.network;
    n.port = Get(kNetworkPort);
    n.use_ipv6 = Get(kNetworkUseIPv6);
    n.address = settle_address(Get(kNetworkAddress));
    // The address just settled is passed along as the second argument, so this line must stay
    // after the one that sets n.address.
    n.bind_address = Get(kNetworkBindAddress, n.address);
    n.ip = Get(kNetworkIP);
    // Only the number 1 turns this on; 2 or -1 leaves it off like 0.
    n.allow_private_targets = Get(kNetworkAllowPrivateTargets) == 1;
    n.stale_session_grace_sec = Get(kNetworkStaleSessionGraceSec);
    // From here to the end of the group the values are stored as Get returns them, with no range
    // check in this function.
    n.detect_timeout = Get(kNetworkDetectTimeout);
    n.tls_handshake_timeout = Get(kNetworkTlsHandshakeTimeout);
    n.header_timeout = Get(kNetworkHeaderTimeout);
    n.ws_handshake_timeout = Get(kNetworkWsHandshakeTimeout);
    n.ws_idle_timeout = Get(kNetworkWsIdleTimeout);
    n.body_timeout = Get(kNetworkBodyTimeout);
    n.logon_timeout = Get(kNetworkLogonTimeout);
    n.body_memory_limit = Get(kNetworkBodyMemoryLimit);
    n.initial_state_memory_limit = Get(kNetworkInitialStateMemoryLimit);
    n.initial_state_memory_per_address = Get(kNetworkInitialStateMemoryPerAddress);
    n.initial_state_memory_per_user = Get(kNetworkInitialStateMemoryPerUser);
    n.pending_logons = Get(kNetworkPendingLogons);
    n.control_sessions = Get(kNetworkControlSessions);
    n.channels_per_session = Get(kNetworkChannelsPerSession);
    n.sessions_per_user = Get(kNetworkSessionsPerUser);
    n.cors_origins = Get(kNetworkCorsOrigins);
    n.trusted_proxies = Get(kNetworkTrustedProxies);
    n.trusted_proxy_header = Get(kNetworkTrustedProxyHeader);

    auto& s = c.system;
    s.threads = Get(kSystemThreads);
    s.worker_threads = Get(kSystemWorkerThreads);
    s.worker_queue = Get(kSystemWorkerQueue);
    s.credential_threads = Get(kSystemCredentialThreads);
    s.restart_request_file = Get(kSystemRestartRequestFile);

    auto& sec = c.security;
    sec.certs = Get(kSecurityCerts);
    sec.cert = Get(kSecurityCert);
    sec.private_key = Get(kSecurityPrivKey);
    sec.fail2ban = Get(kSecurityFail2Ban);
    sec.ban_seconds = Get(kSecurityBanSeconds);

    auto& a = c.auth;
    a.jwt_secret = Get(kAuthJwtSecret);
    a.jwt_ttl_sec = Get(kAuthJwtTtlSec);
    a.refresh_ttl_sec = Get(kAuthRefreshTtlSec);
    a.registrations_per_address = Get(kAuthRegistrationsPerAddress);
    a.resets_per_address = Get(kAuthResetsPerAddress);

    auto& m = c.media;
    // This group draws on two families of keys, kTranslator and kRecorder, so a search by the
    // group's name will not find them.
    m.translator_start_port = Get(kTranslatorStartPort);
    m.translator_count = Get(kTranslatorCount);
    m.max_output_bitrate = Get(kTranslatorMaxOutputBitrate);
    m.relay_sockets = Get(kTranslatorRelaySockets);
    m.recording_enabled = Get(kRecorderEnabled);
    m.recording_path = Get(kRecorderPath);
    m.recording_mp3 = Get(kRecorderMP3);

    c.chat.max_message_bytes = Get(kChatMaxMessageBytes);
    c.chat.bytes_per_user_per_hour = Get(kChatBytesPerUserPerHour);
    // A bound of 0 or less would let nobody found a conference: the default then.
    c.conference.max_per_user = Get(kConferenceMaxPerUser) > 0 ? Get(kConferenceMaxPerUser) : kConferenceMaxPerUser.def;
    // A share of 0 or less would list nobody's conferences: the default then.
    c.conference.list_bytes_per_user =
        Get(kConferenceListBytesPerUser) > 0 ? Get(kConferenceListBytesPerUser) : kConferenceListBytesPerUser.def;

    auto& st = c.storage;
    st.type = Get(kStorageType);
    // Read through GetIfSet, as only push.subject is besides; the other settings go through Get.
    st.root = GetIfSet(kStorageRoot);

    auto& ml = c.mail;
    ml.enabled = Get(kMailEnabled);
    ml.host = Get(kMailHost);
    ml.port = Get(kMailPort);
    ml.security = Get(kMailSecurity);
    ml.verify_tls = Get(kMailVerifyTls);
    ml.username = Get(kMailUsername);
    ml.password = Get(kMailPassword);
    // Passes the user name as the second argument, so ml.username has to be read before this line.
    ml.from_address = Get(kMailFromAddress, ml.username);
    ml.from_name = Get(kMailFromName);
    ml.timeout_sec = Get(kMailTimeoutSec);
    ml.max_queue_size = Get(kMailMaxQueueSize);
    ml.reset_token_ttl_sec = Get(kMailResetTokenTtlSec);

    auto& p = c.push;
    p.enabled = Get(kPushEnabled);
    p.ttl = Get(kPushTTL);
    p.subject = GetIfSet(kPushSubject);
    p.vapid_private_key = Get(kPushVapidPrivateKey);
    p.vapid_public_key = Get(kPushVapidPublicKey);
    p.max_queue_size = Get(kPushMaxQueueSize);

    auto& u = c.update;
    u.disable_check = Get(kUpdateDisableCheck);
    u.timeout_sec = Get(kUpdateTimeoutSec);
    u.service_url = Get(kUpdateServiceUrl);
    u.api_url = Get(kUpdateApiUrl);

    auto& d = c.databases;
    d.main = Get(kDbMain);
    d.security = Get(kDbSecurity);
    // This is a different setting from the storage group above, which is filled from kStorageType
    // and kStorageRoot.
    d.storage = Get(kDbStorage);
    d.history = Get(kDbHistory);
    d.records = Get(kDbRecords);
    d.statistics = Get(kDbStatistics);
    d.api = Get(kDbAPI);

    auto& i = c.integration;
    i.enabled = Get(kIntegrationEnabled);
    i.public_url = Get(kIntegrationPublicUrl);
    // The integration database is kept with its own group and not in c.databases, though its key
    // is named like the others there.
    i.db = Get(kDbIntegration);

    auto& no = c.nodes;
    no.enabled = Get(kCanEnabled);
    no.service_token = Get(kCanServiceToken);
    no.rtc_offer_timeout_ms = Get(kCanRtcOfferTimeoutMs);
    no.max_jobs = Get(kCanMaxJobs);
    no.max_stats_jobs = Get(kCanMaxStatsJobs);
    no.max_events_per_job = Get(kCanMaxEventsPerJob);
    no.finished_job_ttl_sec = Get(kCanFinishedJobTtlSec);
    no.pending_job_ttl_sec = Get(kCanPendingJobTtlSec);
    no.max_jobs_per_client = Get(kCanMaxJobsPerClient);

    auto& w = c.webrtc;
    w.external_rtc_enabled = Get(kWebRtcExternalRtcEnabled);
    // Unlike network.bind_address, this is read without a second argument, so a change to the
    // network address does not carry over to it here.
    w.bind_address = Get(kWebRtcBindAddress);
    w.advertise_address = Get(kWebRtcAdvertiseAddress);
    w.port_range_begin = Get(kWebRtcPortRangeBegin);
    w.port_range_end = Get(kWebRtcPortRangeEnd);
    w.peers = Get(kWebRtcPeers);
    // A time of 0 or less would close every peer before it could connect: the default then.
    w.connect_timeout_sec =
        Get(kWebRtcConnectTimeoutSec) > 0 ? Get(kWebRtcConnectTimeoutSec) : kWebRtcConnectTimeoutSec.def;
    return c;
}

}  // namespace Common
