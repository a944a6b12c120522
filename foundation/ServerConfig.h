#pragma once
// The server's settings as one typed record, read once from the configuration (an environment
// variable over its INI key, else the default) by the composition root as a pass of the service
// starts, and handed to what needs them. Where each member lives and its default are the entries
// of foundation/SettingKeys.h; a consumer applies its own range rules.
//
// What a settings save changes while the hub runs lives in the hub's LiveSettings; the rest takes
// effect with the restart the save asks for, whose pass reads a fresh record. The record holds
// secrets (JWT secret, mail password, VAPID private key, node service token): it is never logged.
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/SettingKeys.h"

namespace Common {

struct ServerConfig {
    struct Network {
        int port = Setting::kNetworkPort.def;
        bool use_ipv6 = Setting::kNetworkUseIPv6.def;
        std::string address{Setting::kNetworkAddress.def};  // the public address
        std::string bind_address{Setting::kNetworkBindAddress.def};  // default: address
        std::string ip{Setting::kNetworkIP.def};
        bool allow_private_targets = Setting::kNetworkAllowPrivateTargets.def == 1;  // on when the setting is 1
        int stale_session_grace_sec = Setting::kNetworkStaleSessionGraceSec.def;
        // The front end's limits, as configured (the front end applies its own floors).
        int detect_timeout = Setting::kNetworkDetectTimeout.def;
        int tls_handshake_timeout = Setting::kNetworkTlsHandshakeTimeout.def;
        int header_timeout = Setting::kNetworkHeaderTimeout.def;
        int ws_handshake_timeout = Setting::kNetworkWsHandshakeTimeout.def;
        int ws_idle_timeout = Setting::kNetworkWsIdleTimeout.def;
        int body_timeout = Setting::kNetworkBodyTimeout.def;
        int logon_timeout = Setting::kNetworkLogonTimeout.def;
        int body_memory_limit = Setting::kNetworkBodyMemoryLimit.def;
        int initial_state_memory_limit = Setting::kNetworkInitialStateMemoryLimit.def;
        int initial_state_memory_per_address = Setting::kNetworkInitialStateMemoryPerAddress.def;
        int initial_state_memory_per_user = Setting::kNetworkInitialStateMemoryPerUser.def;
        int pending_logons = Setting::kNetworkPendingLogons.def;
        int control_sessions = Setting::kNetworkControlSessions.def;  // 0: from the open-file limit
        int channels_per_session = Setting::kNetworkChannelsPerSession.def;
        int sessions_per_user = Setting::kNetworkSessionsPerUser.def;  // read by the hub
        std::string cors_origins{Setting::kNetworkCorsOrigins.def};  // (comma-separated)
        std::string trusted_proxies{Setting::kNetworkTrustedProxies.def};  // (comma-separated)
        std::string trusted_proxy_header{Setting::kNetworkTrustedProxyHeader.def};
    } network;

    struct System {
        int threads = Setting::kSystemThreads.def;
        int worker_threads = Setting::kSystemWorkerThreads.def;
        int worker_queue = Setting::kSystemWorkerQueue.def;
        int credential_threads = Setting::kSystemCredentialThreads.def;
        std::string restart_request_file{Setting::kSystemRestartRequestFile.def};
    } system;

    struct Security {
        std::string certs{Setting::kSecurityCerts.def};
        std::string cert{Setting::kSecurityCert.def};
        std::string private_key{Setting::kSecurityPrivKey.def};
        bool fail2ban = Setting::kSecurityFail2Ban.def;
        int ban_seconds = Setting::kSecurityBanSeconds.def;  // 0: bans last for good
    } security;

    struct Auth {
        std::string jwt_secret{Setting::kAuthJwtSecret.def};
        std::int64_t jwt_ttl_sec = Setting::kAuthJwtTtlSec.def;
        std::int64_t refresh_ttl_sec = Setting::kAuthRefreshTtlSec.def;
        int registrations_per_address = Setting::kAuthRegistrationsPerAddress.def;  // within an hour
        int resets_per_address = Setting::kAuthResetsPerAddress.def;                // within an hour
    } auth;

    struct Media {
        int translator_start_port = Setting::kTranslatorStartPort.def;
        int translator_count = Setting::kTranslatorCount.def;
        int max_output_bitrate = Setting::kTranslatorMaxOutputBitrate.def;
        int relay_sockets = Setting::kTranslatorRelaySockets.def;
        bool recording_enabled = Setting::kRecorderEnabled.def;
        std::string recording_path{Setting::kRecorderPath.def};
        bool recording_mp3 = Setting::kRecorderMP3.def;
    } media;

    struct Chat {
        int max_message_bytes = Setting::kChatMaxMessageBytes.def;
        int bytes_per_user_per_hour = Setting::kChatBytesPerUserPerHour.def;
    } chat;

    struct Conference {
        int max_per_user = Setting::kConferenceMaxPerUser.def;
        // What one founder's conferences may take of a list (ConferenceLists).
        int list_bytes_per_user = Setting::kConferenceListBytesPerUser.def;
    } conference;

    struct Storage {
        std::string type{Setting::kStorageType.def};
        std::optional<std::string> root;  // none when not configured
        // The upload limits ([Storage] MaxObjectSize, ...) are not here: the stored content reads
        // them anew on every use (GetStorageLimit).
    } storage;

    struct Mail {
        bool enabled = Setting::kMailEnabled.def;
        std::string host{Setting::kMailHost.def};
        int port = Setting::kMailPort.def;
        std::string security{Setting::kMailSecurity.def};
        bool verify_tls = Setting::kMailVerifyTls.def;
        std::string username{Setting::kMailUsername.def};
        std::string password{Setting::kMailPassword.def};
        std::string from_address{Setting::kMailFromAddress.def};  // default: username
        std::string from_name{Setting::kMailFromName.def};
        int timeout_sec = Setting::kMailTimeoutSec.def;
        int max_queue_size = Setting::kMailMaxQueueSize.def;
        int reset_token_ttl_sec = Setting::kMailResetTokenTtlSec.def;
    } mail;

    struct Push {
        bool enabled = Setting::kPushEnabled.def;
        int ttl = Setting::kPushTTL.def;
        std::optional<std::string> subject;  // none when not configured
        std::string vapid_private_key{Setting::kPushVapidPrivateKey.def};
        std::string vapid_public_key{Setting::kPushVapidPublicKey.def};
        int max_queue_size = Setting::kPushMaxQueueSize.def;
    } push;

    struct Update {
        bool disable_check = Setting::kUpdateDisableCheck.def;
        int timeout_sec = Setting::kUpdateTimeoutSec.def;
        std::string service_url{Setting::kUpdateServiceUrl.def};
        std::string api_url{Setting::kUpdateApiUrl.def};
    } update;

    // The database files as configured ([Db], no environment overrides); the data layer resolves
    // the relative ones (hub/stores/Databases.h).
    struct Databases {
        std::string main{Setting::kDbMain.def};
        std::string security{Setting::kDbSecurity.def};
        std::string storage{Setting::kDbStorage.def};
        std::string history{Setting::kDbHistory.def};
        std::string records{Setting::kDbRecords.def};
        std::string statistics{Setting::kDbStatistics.def};
        std::string api{Setting::kDbAPI.def};
    } databases;

    struct Integration {
        bool enabled = Setting::kIntegrationEnabled.def;
        std::string public_url{Setting::kIntegrationPublicUrl.def};
        std::string db{Setting::kDbIntegration.def};
    } integration;

    struct Nodes {
        bool enabled = Setting::kCanEnabled.def;
        std::string service_token{Setting::kCanServiceToken.def};
        int rtc_offer_timeout_ms = Setting::kCanRtcOfferTimeoutMs.def;
        int max_jobs = Setting::kCanMaxJobs.def;
        int max_stats_jobs = Setting::kCanMaxStatsJobs.def;
        int max_events_per_job = Setting::kCanMaxEventsPerJob.def;
        int finished_job_ttl_sec = Setting::kCanFinishedJobTtlSec.def;
        int pending_job_ttl_sec = Setting::kCanPendingJobTtlSec.def;
        int max_jobs_per_client = Setting::kCanMaxJobsPerClient.def;
    } nodes;

    struct WebRtc {
        bool external_rtc_enabled = Setting::kWebRtcExternalRtcEnabled.def;
        std::string bind_address{Setting::kWebRtcBindAddress.def};
        std::string advertise_address{Setting::kWebRtcAdvertiseAddress.def};
        int port_range_begin = Setting::kWebRtcPortRangeBegin.def;
        int port_range_end = Setting::kWebRtcPortRangeEnd.def;
        int peers = Setting::kWebRtcPeers.def;
        int connect_timeout_sec = Setting::kWebRtcConnectTimeoutSec.def;
    } webrtc;

    // The configuration as it stands now (kiv::config and the environment).
    static ServerConfig Read();
    // The same, with the configured public address passed through `settle_address` before the
    // settings that default to it are read (the composition root detects and stores an address
    // that is not configured).
    static ServerConfig Read(std::string (*settle_address)(std::string));
};

}  // namespace Common
