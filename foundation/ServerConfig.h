#pragma once
// The server's settings as one typed record, read once from the configuration (an environment
// variable over its INI key, else the default) by the composition root as a pass of the service
// starts, and handed to what needs them. Each member names its INI section and key, its
// environment variable and its default; a consumer applies its own range rules.
//
// What a settings save changes while the hub runs lives in the hub's LiveSettings; the rest takes
// effect with the restart the save asks for, whose pass reads a fresh record. The record holds
// secrets (JWT secret, mail password, VAPID private key, node service token): it is never logged.
#include <cstdint>
#include <optional>
#include <string>

namespace Common {

struct ServerConfig {
    struct Network {
        int port = 443;                    // [Network] Port, ZV_PORT
        bool use_ipv6 = false;             // [Network] UseIPv6, ZV_IPv6
        std::string address;               // [Network] Address, ZV_ADDR: the public address
        std::string bind_address;          // [Network] BindAddress, ZV_BIND_ADDR; default: address
        std::string ip;                    // [Network] IP, ZV_IP
        bool allow_private_targets = false;  // [Network] AllowPrivateTargets, ZV_ALLOW_PRIVATE_TARGETS (1)
        int stale_session_grace_sec = 20;  // [Network] StaleSessionGraceSec, ZV_STALE_SESSION_GRACE_SEC
        // The front end's limits, as configured (the front end applies its own floors).
        int detect_timeout = 30;           // [Network] DetectTimeout, ZV_DETECT_TIMEOUT
        int tls_handshake_timeout = 30;    // [Network] TlsHandshakeTimeout, ZV_TLS_HANDSHAKE_TIMEOUT
        int header_timeout = 30;           // [Network] HeaderTimeout, ZV_HEADER_TIMEOUT
        int ws_handshake_timeout = 30;     // [Network] WsHandshakeTimeout, ZV_WS_HANDSHAKE_TIMEOUT
        int ws_idle_timeout = 20;          // [Network] WsIdleTimeout, ZV_WS_IDLE_TIMEOUT
        int body_timeout = 30;             // [Network] BodyTimeout, ZV_BODY_TIMEOUT
        int logon_timeout = 30;            // [Network] LogonTimeout, ZV_LOGON_TIMEOUT
        int body_memory_limit = 268435456;  // [Network] BodyMemoryLimit, ZV_BODY_MEMORY_LIMIT
        int logons_per_address = 64;       // [Network] LogonsPerAddress, ZV_LOGONS_PER_ADDRESS
        std::string cors_origins;          // [Network] CorsOrigins, ZV_CORS_ORIGINS (comma-separated)
        std::string trusted_proxies;       // [Network] TrustedProxies, ZV_TRUSTED_PROXIES (comma-separated)
    } network;

    struct System {
        int threads = 4;                   // [System] Threads, ZV_THREADS
        int worker_threads = 4;            // [System] WorkerThreads, ZV_WORKER_THREADS
        int worker_queue = 256;            // [System] WorkerQueue, ZV_WORKER_QUEUE
        int credential_threads = 2;        // [System] CredentialThreads, ZV_CREDENTIAL_THREADS
        std::string restart_request_file;  // [System] RestartRequestFile, ZV_RESTART_REQUEST_FILE
    } system;

    struct Security {
        std::string certs = "./certs";     // [Security] Certs, ZV_CERTS
        std::string cert;                  // [Security] Cert, ZV_CERT
        std::string private_key;           // [Security] PrivKey, ZV_PRIVKEY
        bool fail2ban = true;              // [Security] Fail2Ban, ZV_FAIL2BAN
    } security;

    struct Auth {
        std::string jwt_secret;                // [Auth] JwtSecret, ZV_JWT_SECRET
        std::int64_t jwt_ttl_sec = 604800;     // [Auth] JwtTtlSec, ZV_JWT_TTL_SEC
        std::int64_t refresh_ttl_sec = 2592000;  // [Auth] RefreshTtlSec, ZV_REFRESH_TTL_SEC
    } auth;

    struct Media {
        int translator_start_port = 5060;  // [Translator] StartPort, ZV_TRANSLATOR_START_PORT
        int translator_count = 1;          // [Translator] Count, ZV_TRANSLATORS_COUNT
        int max_output_bitrate = 0;        // [Translator] MaxOutputBitrate, ZV_MAX_OUTPUT_BITRATE
        bool recording_enabled = false;    // [Recorder] Enabled, ZV_RECORD_ENABLED
        std::string recording_path;        // [Recorder] Path, ZV_RECORD_PATH
        bool recording_mp3 = false;        // [Recorder] MP3, ZV_RECORD_MP3
    } media;

    struct Chat {
        int max_message_bytes = 65536;     // [Chat] MaxMessageBytes, ZV_CHAT_MAX_MESSAGE_BYTES
    } chat;

    struct Storage {
        std::string type = "fs";           // [Storage] Type, ZV_STORAGE_TYPE
        std::optional<std::string> root;   // [Storage] Root, ZV_STORAGE_ROOT; none when not configured
        // The upload limits ([Storage] MaxObjectSize, ...) are not here: the stored content reads
        // them anew on every use (GetStorageLimit).
    } storage;

    struct Mail {
        bool enabled = false;              // [Mail] Enabled, ZV_MAIL_ENABLED
        std::string host;                  // [Mail] Host, ZV_MAIL_HOST
        int port = 587;                    // [Mail] Port, ZV_MAIL_PORT
        std::string security = "starttls";  // [Mail] Security, ZV_MAIL_SECURITY
        bool verify_tls = true;            // [Mail] VerifyTls, ZV_MAIL_VERIFY_TLS
        std::string username;              // [Mail] Username, ZV_MAIL_USERNAME
        std::string password;              // [Mail] Password, ZV_MAIL_PASSWORD
        std::string from_address;          // [Mail] FromAddress, ZV_MAIL_FROM_ADDRESS; default: username
        std::string from_name = "Zentrovia";  // [Mail] FromName, ZV_MAIL_FROM_NAME
        int timeout_sec = 15;              // [Mail] TimeoutSec, ZV_MAIL_TIMEOUT_SEC
        int max_queue_size = 256;          // [Mail] MaxQueueSize, ZV_MAIL_MAX_QUEUE_SIZE
        int reset_token_ttl_sec = 1800;    // [Mail] ResetTokenTtlSec, ZV_MAIL_RESET_TOKEN_TTL_SEC
    } mail;

    struct Push {
        bool enabled = false;              // [Push] Enabled, ZV_PUSH_ENABLED
        int ttl = 3600;                    // [Push] TTL, ZV_PUSH_TTL
        std::optional<std::string> subject;  // [Push] Subject, ZV_PUSH_SUBJECT; none when not configured
        std::string vapid_private_key;     // [Push] VapidPrivateKey, ZV_PUSH_VAPID_PRIVATE_KEY
        std::string vapid_public_key;      // [Push] VapidPublicKey, ZV_PUSH_VAPID_PUBLIC_KEY
        int max_queue_size = 4096;         // [Push] MaxQueueSize, ZV_PUSH_MAX_QUEUE_SIZE
    } push;

    struct Update {
        bool disable_check = false;        // [Update] DisableCheck, ZV_DISABLE_UPDATE_CHECK
        int timeout_sec = 30;              // [Update] TimeoutSec, ZV_UPDATE_TIMEOUT_SEC
        std::string service_url;           // [Update] ServiceUrl, ZV_UPDATE_SERVICE_URL
        std::string api_url;               // [Update] ApiUrl, ZV_UPDATE_API_URL
    } update;

    // The database files as configured ([Db], no environment overrides); the data layer resolves
    // the relative ones (hub/stores/Databases.h).
    struct Databases {
        std::string main = "main.db";              // [Db] MainDb
        std::string security = "security.db";      // [Db] SecurityDb
        std::string storage = "storage.db";        // [Db] StorageDb
        std::string history = "history.db";        // [Db] HistoryDb
        std::string records = "records.db";        // [Db] RecordsDb
        std::string statistics = "stats.db";       // [Db] StatisticsDb
        std::string api = "api.db";                // [Db] APIDb
    } databases;

    struct Integration {
        bool enabled = false;              // [Integration] Enabled, ZV_INTEGRATION_ENABLED
        std::string public_url;            // [Integration] PublicUrl, ZV_SERVER_URL
        std::string db = "integration.db";  // [Db] IntegrationDb, ZV_INTEGRATION_DB
    } integration;

    struct Nodes {
        bool enabled = false;              // [CAN] Enabled, ZV_CAN_ENABLED
        std::string service_token;         // [CAN] ServiceToken, ZV_CAN_SERVICE_TOKEN
        int rtc_offer_timeout_ms = 5000;   // [CAN] RtcOfferTimeoutMs, ZV_CAN_RTC_OFFER_TIMEOUT_MS
        int max_jobs = 1000;               // [CAN] MaxJobs, ZV_CAN_MAX_JOBS
        int max_stats_jobs = 100;          // [CAN] MaxStatsJobs, ZV_CAN_MAX_STATS_JOBS
        int max_events_per_job = 100;      // [CAN] MaxEventsPerJob, ZV_CAN_MAX_EVENTS_PER_JOB
        int finished_job_ttl_sec = 3600;   // [CAN] FinishedJobTtlSec, ZV_CAN_FINISHED_JOB_TTL_SEC
        int pending_job_ttl_sec = 600;     // [CAN] PendingJobTtlSec, ZV_CAN_PENDING_JOB_TTL_SEC
        int max_jobs_per_client = 20;      // [CAN] MaxJobsPerClient, ZV_CAN_MAX_JOBS_PER_CLIENT
    } nodes;

    struct WebRtc {
        bool external_rtc_enabled = false;  // [WebRTC] ExternalRtcEnabled, ZV_WEBRTC_EXTERNAL_RTC_ENABLED
        std::string bind_address;          // [WebRTC] BindAddress, ZV_WEBRTC_BIND_ADDRESS
        std::string advertise_address;     // [WebRTC] AdvertiseAddress, ZV_WEBRTC_ADVERTISE_ADDRESS
        int port_range_begin = -1;         // [WebRTC] PortRangeBegin, ZV_WEBRTC_PORT_RANGE_BEGIN
        int port_range_end = -1;           // [WebRTC] PortRangeEnd, ZV_WEBRTC_PORT_RANGE_END
    } webrtc;

    // The configuration as it stands now (kiv::config and the environment).
    static ServerConfig Read();
};

}  // namespace Common
