#include "foundation/ServerConfig.h"

#include <string_view>

#include "foundation/Config.h"

namespace Common {

namespace {

// Stands for a key the configuration does not hold (no configured text can be it).
constexpr const char* kAbsent = "\x01<absent>\x01";

std::optional<std::string> Optional(const char* env, const char* section, const char* key)
{
    std::string v = GetEnvConfigString(env, section, key, kAbsent);
    if (v == kAbsent)
        return std::nullopt;
    return v;
}

}  // namespace

ServerConfig ServerConfig::Read()
{
    const auto text = [](const char* env, const char* section, const char* key, std::string_view def) {
        return GetEnvConfigString(env, section, key, def);
    };
    const auto number = [](const char* env, const char* section, const char* key, int def) {
        return GetEnvConfigInt(env, section, key, def);
    };
    const auto flag = [](const char* env, const char* section, const char* key, int def) {
        return GetEnvConfigInt(env, section, key, def) != 0;
    };

    ServerConfig c;
    auto& n = c.network;
    n.port = number("ZV_PORT", "Network", "Port", 443);
    n.use_ipv6 = flag("ZV_IPv6", "Network", "UseIPv6", 0);
    n.address = text("ZV_ADDR", "Network", "Address", "");
    n.bind_address = text("ZV_BIND_ADDR", "Network", "BindAddress", n.address);
    n.ip = text("ZV_IP", "Network", "IP", "");
    n.allow_private_targets = number("ZV_ALLOW_PRIVATE_TARGETS", "Network", "AllowPrivateTargets", 0) == 1;
    n.stale_session_grace_sec = number("ZV_STALE_SESSION_GRACE_SEC", "Network", "StaleSessionGraceSec", 20);
    n.detect_timeout = number("ZV_DETECT_TIMEOUT", "Network", "DetectTimeout", 30);
    n.tls_handshake_timeout = number("ZV_TLS_HANDSHAKE_TIMEOUT", "Network", "TlsHandshakeTimeout", 30);
    n.header_timeout = number("ZV_HEADER_TIMEOUT", "Network", "HeaderTimeout", 30);
    n.ws_handshake_timeout = number("ZV_WS_HANDSHAKE_TIMEOUT", "Network", "WsHandshakeTimeout", 30);
    n.ws_idle_timeout = number("ZV_WS_IDLE_TIMEOUT", "Network", "WsIdleTimeout", 20);
    n.body_timeout = number("ZV_BODY_TIMEOUT", "Network", "BodyTimeout", 30);
    n.logon_timeout = number("ZV_LOGON_TIMEOUT", "Network", "LogonTimeout", 30);
    n.body_memory_limit = number("ZV_BODY_MEMORY_LIMIT", "Network", "BodyMemoryLimit", 268435456);
    n.logons_per_address = number("ZV_LOGONS_PER_ADDRESS", "Network", "LogonsPerAddress", 64);
    n.cors_origins = text("ZV_CORS_ORIGINS", "Network", "CorsOrigins", "");
    n.trusted_proxies = text("ZV_TRUSTED_PROXIES", "Network", "TrustedProxies", "");

    auto& s = c.system;
    s.threads = number("ZV_THREADS", "System", "Threads", 4);
    s.worker_threads = number("ZV_WORKER_THREADS", "System", "WorkerThreads", 4);
    s.worker_queue = number("ZV_WORKER_QUEUE", "System", "WorkerQueue", 256);
    s.credential_threads = number("ZV_CREDENTIAL_THREADS", "System", "CredentialThreads", 2);
    s.restart_request_file = text("ZV_RESTART_REQUEST_FILE", "System", "RestartRequestFile", "");

    auto& sec = c.security;
    sec.certs = text("ZV_CERTS", "Security", "Certs", "./certs");
    sec.cert = text("ZV_CERT", "Security", "Cert", "");
    sec.private_key = text("ZV_PRIVKEY", "Security", "PrivKey", "");
    sec.fail2ban = flag("ZV_FAIL2BAN", "Security", "Fail2Ban", 1);

    auto& a = c.auth;
    a.jwt_secret = text("ZV_JWT_SECRET", "Auth", "JwtSecret", "");
    a.jwt_ttl_sec = number("ZV_JWT_TTL_SEC", "Auth", "JwtTtlSec", 604800);
    a.refresh_ttl_sec = number("ZV_REFRESH_TTL_SEC", "Auth", "RefreshTtlSec", 2592000);

    auto& m = c.media;
    m.translator_start_port = number("ZV_TRANSLATOR_START_PORT", "Translator", "StartPort", 5060);
    m.translator_count = number("ZV_TRANSLATORS_COUNT", "Translator", "Count", 1);
    m.max_output_bitrate = number("ZV_MAX_OUTPUT_BITRATE", "Translator", "MaxOutputBitrate", 0);
    m.recording_enabled = flag("ZV_RECORD_ENABLED", "Recorder", "Enabled", 0);
    m.recording_path = text("ZV_RECORD_PATH", "Recorder", "Path", "");
    m.recording_mp3 = flag("ZV_RECORD_MP3", "Recorder", "MP3", 0);

    c.chat.max_message_bytes = number("ZV_CHAT_MAX_MESSAGE_BYTES", "Chat", "MaxMessageBytes", 65536);

    auto& st = c.storage;
    st.type = text("ZV_STORAGE_TYPE", "Storage", "Type", "fs");
    st.root = Optional("ZV_STORAGE_ROOT", "Storage", "Root");

    auto& ml = c.mail;
    ml.enabled = flag("ZV_MAIL_ENABLED", "Mail", "Enabled", 0);
    ml.host = text("ZV_MAIL_HOST", "Mail", "Host", "");
    ml.port = number("ZV_MAIL_PORT", "Mail", "Port", 587);
    ml.security = text("ZV_MAIL_SECURITY", "Mail", "Security", "starttls");
    ml.verify_tls = flag("ZV_MAIL_VERIFY_TLS", "Mail", "VerifyTls", 1);
    ml.username = text("ZV_MAIL_USERNAME", "Mail", "Username", "");
    ml.password = text("ZV_MAIL_PASSWORD", "Mail", "Password", "");
    ml.from_address = text("ZV_MAIL_FROM_ADDRESS", "Mail", "FromAddress", ml.username);
    ml.from_name = text("ZV_MAIL_FROM_NAME", "Mail", "FromName", "Zentrovia");
    ml.timeout_sec = number("ZV_MAIL_TIMEOUT_SEC", "Mail", "TimeoutSec", 15);
    ml.max_queue_size = number("ZV_MAIL_MAX_QUEUE_SIZE", "Mail", "MaxQueueSize", 256);
    ml.reset_token_ttl_sec = number("ZV_MAIL_RESET_TOKEN_TTL_SEC", "Mail", "ResetTokenTtlSec", 1800);

    auto& p = c.push;
    p.enabled = flag("ZV_PUSH_ENABLED", "Push", "Enabled", 0);
    p.ttl = number("ZV_PUSH_TTL", "Push", "TTL", 3600);
    p.subject = Optional("ZV_PUSH_SUBJECT", "Push", "Subject");
    p.vapid_private_key = text("ZV_PUSH_VAPID_PRIVATE_KEY", "Push", "VapidPrivateKey", "");
    p.vapid_public_key = text("ZV_PUSH_VAPID_PUBLIC_KEY", "Push", "VapidPublicKey", "");
    p.max_queue_size = number("ZV_PUSH_MAX_QUEUE_SIZE", "Push", "MaxQueueSize", 4096);

    auto& u = c.update;
    u.disable_check = flag("ZV_DISABLE_UPDATE_CHECK", "Update", "DisableCheck", 0);
    u.timeout_sec = number("ZV_UPDATE_TIMEOUT_SEC", "Update", "TimeoutSec", 30);
    u.service_url = text("ZV_UPDATE_SERVICE_URL", "Update", "ServiceUrl", "");
    u.api_url = text("ZV_UPDATE_API_URL", "Update", "ApiUrl", "");

    auto& d = c.databases;
    d.main = kiv::config::get_string("Db", "MainDb", d.main);
    d.security = kiv::config::get_string("Db", "SecurityDb", d.security);
    d.storage = kiv::config::get_string("Db", "StorageDb", d.storage);
    d.history = kiv::config::get_string("Db", "HistoryDb", d.history);
    d.records = kiv::config::get_string("Db", "RecordsDb", d.records);
    d.statistics = kiv::config::get_string("Db", "StatisticsDb", d.statistics);
    d.api = kiv::config::get_string("Db", "APIDb", d.api);

    auto& i = c.integration;
    i.enabled = flag("ZV_INTEGRATION_ENABLED", "Integration", "Enabled", 0);
    i.public_url = text("ZV_SERVER_URL", "Integration", "PublicUrl", "");
    i.db = text("ZV_INTEGRATION_DB", "Db", "IntegrationDb", "integration.db");

    auto& no = c.nodes;
    no.enabled = flag("ZV_CAN_ENABLED", "CAN", "Enabled", 0);
    no.service_token = text("ZV_CAN_SERVICE_TOKEN", "CAN", "ServiceToken", "");
    no.rtc_offer_timeout_ms = number("ZV_CAN_RTC_OFFER_TIMEOUT_MS", "CAN", "RtcOfferTimeoutMs", 5000);
    no.max_jobs = number("ZV_CAN_MAX_JOBS", "CAN", "MaxJobs", 1000);
    no.max_stats_jobs = number("ZV_CAN_MAX_STATS_JOBS", "CAN", "MaxStatsJobs", 100);
    no.max_events_per_job = number("ZV_CAN_MAX_EVENTS_PER_JOB", "CAN", "MaxEventsPerJob", 100);
    no.finished_job_ttl_sec = number("ZV_CAN_FINISHED_JOB_TTL_SEC", "CAN", "FinishedJobTtlSec", 3600);
    no.pending_job_ttl_sec = number("ZV_CAN_PENDING_JOB_TTL_SEC", "CAN", "PendingJobTtlSec", 600);
    no.max_jobs_per_client = number("ZV_CAN_MAX_JOBS_PER_CLIENT", "CAN", "MaxJobsPerClient", 20);

    auto& w = c.webrtc;
    w.external_rtc_enabled = flag("ZV_WEBRTC_EXTERNAL_RTC_ENABLED", "WebRTC", "ExternalRtcEnabled", 0);
    w.bind_address = text("ZV_WEBRTC_BIND_ADDRESS", "WebRTC", "BindAddress", "");
    w.advertise_address = text("ZV_WEBRTC_ADVERTISE_ADDRESS", "WebRTC", "AdvertiseAddress", "");
    w.port_range_begin = number("ZV_WEBRTC_PORT_RANGE_BEGIN", "WebRTC", "PortRangeBegin", -1);
    w.port_range_end = number("ZV_WEBRTC_PORT_RANGE_END", "WebRTC", "PortRangeEnd", -1);
    return c;
}

}  // namespace Common
