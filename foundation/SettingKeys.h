#pragma once
// Where each server setting lives, written once: its INI section and key, its environment variable
// (none for the few that have no override) and its default. The settings record
// (ServerConfig::Read), the settings page (hub/admin/ServerSettings.cpp) and the few places that
// look a setting up anew at every use read through these entries, so no key, variable or default
// is spelled twice.
//
// A default that depends on another setting (the bind address on the address, the mail sender's
// from-address on the user name) or one a reader shows on purpose (the settings page's own
// defaults) is given by that reader to Get beside the entry.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Common::Setting {

struct Key {
    std::string_view section;
    std::string_view key;
    const char* env = nullptr;  // none: the INI key alone
};

template <class T>
struct Entry {
    Key where;
    T def;
};
using Text = Entry<std::string_view>;
using Number = Entry<int>;           // the rule of GetEnvConfigInt
using Flag = Entry<bool>;            // a number, on when it is not 0
using Size = Entry<std::uint64_t>;   // stored content's limits (GetStorageLimit)

// The environment variable when it is set and not empty, else the INI value, else the default.
std::string Get(const Text& s);
std::string Get(const Text& s, std::string_view def);
int Get(const Number& s);
int Get(const Number& s, int def);
bool Get(const Flag& s);
bool Get(const Flag& s, bool def);
// None when neither the environment nor the INI store holds the setting.
std::optional<std::string> GetIfSet(const Text& s);

// [Network]
inline constexpr Number kNetworkPort{{"Network", "Port", "ZV_PORT"}, 443};
inline constexpr Flag kNetworkUseIPv6{{"Network", "UseIPv6", "ZV_IPv6"}, false};
inline constexpr Text kNetworkAddress{{"Network", "Address", "ZV_ADDR"}, ""};
inline constexpr Text kNetworkBindAddress{{"Network", "BindAddress", "ZV_BIND_ADDR"}, ""};  // the record: the address
inline constexpr Text kNetworkIP{{"Network", "IP", "ZV_IP"}, ""};
// On only when it reads exactly 1.
inline constexpr Number kNetworkAllowPrivateTargets{{"Network", "AllowPrivateTargets", "ZV_ALLOW_PRIVATE_TARGETS"}, 0};
inline constexpr Number kNetworkStaleSessionGraceSec{{"Network", "StaleSessionGraceSec", "ZV_STALE_SESSION_GRACE_SEC"},
                                                     20};
inline constexpr Number kNetworkDetectTimeout{{"Network", "DetectTimeout", "ZV_DETECT_TIMEOUT"}, 30};
inline constexpr Number kNetworkTlsHandshakeTimeout{{"Network", "TlsHandshakeTimeout", "ZV_TLS_HANDSHAKE_TIMEOUT"}, 30};
inline constexpr Number kNetworkHeaderTimeout{{"Network", "HeaderTimeout", "ZV_HEADER_TIMEOUT"}, 30};
inline constexpr Number kNetworkWsHandshakeTimeout{{"Network", "WsHandshakeTimeout", "ZV_WS_HANDSHAKE_TIMEOUT"}, 30};
inline constexpr Number kNetworkWsIdleTimeout{{"Network", "WsIdleTimeout", "ZV_WS_IDLE_TIMEOUT"}, 20};
inline constexpr Number kNetworkBodyTimeout{{"Network", "BodyTimeout", "ZV_BODY_TIMEOUT"}, 30};
inline constexpr Number kNetworkLogonTimeout{{"Network", "LogonTimeout", "ZV_LOGON_TIMEOUT"}, 30};
inline constexpr Number kNetworkBodyMemoryLimit{{"Network", "BodyMemoryLimit", "ZV_BODY_MEMORY_LIMIT"}, 268435456};
inline constexpr Number kNetworkInitialStateMemoryLimit{
    {"Network", "InitialStateMemoryLimit", "ZV_INITIAL_STATE_MEMORY_LIMIT"}, 268435456};
// What one address's and one account's sessions may hold of it.
inline constexpr Number kNetworkInitialStateMemoryPerAddress{
    {"Network", "InitialStateMemoryPerAddress", "ZV_INITIAL_STATE_MEMORY_PER_ADDRESS"}, 67108864};
inline constexpr Number kNetworkInitialStateMemoryPerUser{
    {"Network", "InitialStateMemoryPerUser", "ZV_INITIAL_STATE_MEMORY_PER_USER"}, 33554432};
// The WebSocket connections not yet logged on, shared out among the addresses that ask, and the
// control sessions logged on, shared out among the accounts (0 ControlSessions: a quarter of the
// open-file limit), that all hold together; and the media and blob channels each control session
// holds.
inline constexpr Number kNetworkPendingLogons{{"Network", "PendingLogons", "ZV_PENDING_LOGONS"}, 4096};
inline constexpr Number kNetworkControlSessions{{"Network", "ControlSessions", "ZV_CONTROL_SESSIONS"}, 0};
inline constexpr Number kNetworkChannelsPerSession{{"Network", "ChannelsPerSession", "ZV_CHANNELS_PER_SESSION"}, 4};
inline constexpr Number kNetworkSessionsPerUser{{"Network", "SessionsPerUser", "ZV_SESSIONS_PER_USER"}, 32};
inline constexpr Text kNetworkCorsOrigins{{"Network", "CorsOrigins", "ZV_CORS_ORIGINS"}, ""};
inline constexpr Text kNetworkTrustedProxies{{"Network", "TrustedProxies", "ZV_TRUSTED_PROXIES"}, ""};
// The one header the trusted proxies name the client in: "X-Forwarded-For" (appended to) or
// "X-Real-IP" (set); letter case aside.
inline constexpr Text kNetworkTrustedProxyHeader{
    {"Network", "TrustedProxyHeader", "ZV_TRUSTED_PROXY_HEADER"}, "X-Forwarded-For"};

// [System]
inline constexpr Number kSystemThreads{{"System", "Threads", "ZV_THREADS"}, 4};
inline constexpr Number kSystemWorkerThreads{{"System", "WorkerThreads", "ZV_WORKER_THREADS"}, 4};
// The places of each line in front of the worker and the credential pools (shared out among the
// addresses and accounts that wait there; a bound on what waiting jobs hold in memory, set so that
// thousands of logons sent at once wait rather than being refused), and the pools' threads.
inline constexpr Number kSystemWorkerQueue{{"System", "WorkerQueue", "ZV_WORKER_QUEUE"}, 8192};
inline constexpr Number kSystemCredentialThreads{{"System", "CredentialThreads", "ZV_CREDENTIAL_THREADS"}, 2};
inline constexpr Text kSystemRestartRequestFile{{"System", "RestartRequestFile", "ZV_RESTART_REQUEST_FILE"}, ""};

// [User]
inline constexpr Text kUserInstallPath{{"User", "InstallPath"}, "/opt/Zentrovia/Server/"};

// [Security]
inline constexpr Text kSecurityCerts{{"Security", "Certs", "ZV_CERTS"}, "./certs"};
inline constexpr Text kSecurityCert{{"Security", "Cert", "ZV_CERT"}, ""};
inline constexpr Text kSecurityPrivKey{{"Security", "PrivKey", "ZV_PRIVKEY"}, ""};
inline constexpr Flag kSecurityFail2Ban{{"Security", "Fail2Ban", "ZV_FAIL2BAN"}, true};
// The seconds a ban of the ban list lasts (0: for good).
inline constexpr Number kSecurityBanSeconds{{"Security", "BanSeconds", "ZV_BAN_SECONDS"}, 900};

// [Auth]
inline constexpr Text kAuthJwtSecret{{"Auth", "JwtSecret", "ZV_JWT_SECRET"}, ""};
inline constexpr Number kAuthJwtTtlSec{{"Auth", "JwtTtlSec", "ZV_JWT_TTL_SEC"}, 604800};
inline constexpr Number kAuthRefreshTtlSec{{"Auth", "RefreshTtlSec", "ZV_REFRESH_TTL_SEC"}, 2592000};
// The self-registrations one address may make within an hour.
inline constexpr Number kAuthRegistrationsPerAddress{
    {"Auth", "RegistrationsPerAddress", "ZV_REGISTRATIONS_PER_ADDRESS"}, 20};
// The password reset requests one address may make within an hour.
inline constexpr Number kAuthResetsPerAddress{{"Auth", "ResetsPerAddress", "ZV_RESETS_PER_ADDRESS"}, 10};

// [Translator], [Recorder]
inline constexpr Number kTranslatorStartPort{{"Translator", "StartPort", "ZV_TRANSLATOR_START_PORT"}, 5060};
inline constexpr Number kTranslatorCount{{"Translator", "Count", "ZV_TRANSLATORS_COUNT"}, 1};
inline constexpr Number kTranslatorMaxOutputBitrate{{"Translator", "MaxOutputBitrate", "ZV_MAX_OUTPUT_BITRATE"}, 0};
// The media-over-WebSocket relay's sockets (one per media channel) in all, shared out as
// Common::ShareLedger says (0 or less: no bound).
inline constexpr Number kTranslatorRelaySockets{{"Translator", "RelaySockets", "ZV_RELAY_SOCKETS"}, 4096};
inline constexpr Flag kRecorderEnabled{{"Recorder", "Enabled", "ZV_RECORD_ENABLED"}, false};
inline constexpr Text kRecorderPath{{"Recorder", "Path", "ZV_RECORD_PATH"}, ""};
inline constexpr Flag kRecorderMP3{{"Recorder", "MP3", "ZV_RECORD_MP3"}, false};

// [Chat]
inline constexpr Number kChatMaxMessageBytes{{"Chat", "MaxMessageBytes", "ZV_CHAT_MAX_MESSAGE_BYTES"}, 65536};
// The bytes of chat one user may have stored within an hour.
inline constexpr Number kChatBytesPerUserPerHour{{"Chat", "BytesPerUserPerHour", "ZV_CHAT_BYTES_PER_USER_PER_HOUR"},
                                                 8388608};

// [Conference]: the live conferences one user may have founded through his client, and the bytes
// his conferences may take of any user's conference list.
inline constexpr Number kConferenceMaxPerUser{{"Conference", "MaxPerUser", "ZV_CONFERENCE_MAX_PER_USER"}, 200};
inline constexpr Number kConferenceListBytesPerUser{
    {"Conference", "ListBytesPerUser", "ZV_CONFERENCE_LIST_BYTES_PER_USER"}, 524288};

// [Storage]
inline constexpr Text kStorageType{{"Storage", "Type", "ZV_STORAGE_TYPE"}, "fs"};
inline constexpr Text kStorageRoot{{"Storage", "Root", "ZV_STORAGE_ROOT"}, ""};  // none: DefaultStorageRoot()
inline constexpr Size kStorageMaxObjectSize{{"Storage", "MaxObjectSize", "ZV_STORAGE_MAX_OBJECT_SIZE"}, 1073741824};
inline constexpr Size kStorageMaxChunkSize{{"Storage", "MaxChunkSize", "ZV_STORAGE_MAX_CHUNK_SIZE"}, 4194304};
inline constexpr Size kStoragePendingUploadTtlSec{
    {"Storage", "PendingUploadTtlSec", "ZV_STORAGE_PENDING_UPLOAD_TTL_SEC"}, 86400};
inline constexpr Size kStorageOrphanUploadTtlSec{{"Storage", "OrphanUploadTtlSec", "ZV_STORAGE_ORPHAN_UPLOAD_TTL_SEC"},
                                                 86400};
inline constexpr Size kStorageMaxOpenUploadsPerUser{
    {"Storage", "MaxOpenUploadsPerUser", "ZV_STORAGE_MAX_OPEN_UPLOADS_PER_USER"}, 16};
inline constexpr Size kStorageMinFreeBytes{{"Storage", "MinFreeBytes", "ZV_STORAGE_MIN_FREE_BYTES"}, 1073741824};
// The seconds an unfinished upload that writes nothing keeps its reservation.
inline constexpr Size kStorageReservationIdleSec{
    {"Storage", "ReservationIdleSec", "ZV_STORAGE_RESERVATION_IDLE_SEC"}, 300};

// [Mail]
inline constexpr Flag kMailEnabled{{"Mail", "Enabled", "ZV_MAIL_ENABLED"}, false};
inline constexpr Text kMailHost{{"Mail", "Host", "ZV_MAIL_HOST"}, ""};
inline constexpr Number kMailPort{{"Mail", "Port", "ZV_MAIL_PORT"}, 587};
inline constexpr Text kMailSecurity{{"Mail", "Security", "ZV_MAIL_SECURITY"}, "starttls"};
inline constexpr Flag kMailVerifyTls{{"Mail", "VerifyTls", "ZV_MAIL_VERIFY_TLS"}, true};
inline constexpr Text kMailUsername{{"Mail", "Username", "ZV_MAIL_USERNAME"}, ""};
inline constexpr Text kMailPassword{{"Mail", "Password", "ZV_MAIL_PASSWORD"}, ""};
inline constexpr Text kMailFromAddress{{"Mail", "FromAddress", "ZV_MAIL_FROM_ADDRESS"}, ""};  // the sender: the user name
inline constexpr Text kMailFromName{{"Mail", "FromName", "ZV_MAIL_FROM_NAME"}, "Zentrovia"};
inline constexpr Number kMailTimeoutSec{{"Mail", "TimeoutSec", "ZV_MAIL_TIMEOUT_SEC"}, 15};
inline constexpr Number kMailMaxQueueSize{{"Mail", "MaxQueueSize", "ZV_MAIL_MAX_QUEUE_SIZE"}, 256};
inline constexpr Number kMailResetTokenTtlSec{{"Mail", "ResetTokenTtlSec", "ZV_MAIL_RESET_TOKEN_TTL_SEC"}, 1800};

// [Push]
inline constexpr Flag kPushEnabled{{"Push", "Enabled", "ZV_PUSH_ENABLED"}, false};
inline constexpr Number kPushTTL{{"Push", "TTL", "ZV_PUSH_TTL"}, 3600};
inline constexpr Text kPushSubject{{"Push", "Subject", "ZV_PUSH_SUBJECT"}, "mailto:push@zentrovia.invalid"};
inline constexpr Text kPushVapidPrivateKey{{"Push", "VapidPrivateKey", "ZV_PUSH_VAPID_PRIVATE_KEY"}, ""};
inline constexpr Text kPushVapidPublicKey{{"Push", "VapidPublicKey", "ZV_PUSH_VAPID_PUBLIC_KEY"}, ""};
inline constexpr Number kPushMaxQueueSize{{"Push", "MaxQueueSize", "ZV_PUSH_MAX_QUEUE_SIZE"}, 4096};
// The push subscriptions one user keeps (at least 1); a new one beyond them replaces his oldest.
inline constexpr Number kPushMaxSubscriptionsPerUser{
    {"Push", "MaxSubscriptionsPerUser", "ZV_PUSH_MAX_SUBSCRIPTIONS_PER_USER"}, 16};

// [Update]
inline constexpr Flag kUpdateDisableCheck{{"Update", "DisableCheck", "ZV_DISABLE_UPDATE_CHECK"}, false};
inline constexpr Number kUpdateTimeoutSec{{"Update", "TimeoutSec", "ZV_UPDATE_TIMEOUT_SEC"}, 30};
inline constexpr Text kUpdateServiceUrl{{"Update", "ServiceUrl", "ZV_UPDATE_SERVICE_URL"}, ""};
inline constexpr Text kUpdateApiUrl{{"Update", "ApiUrl", "ZV_UPDATE_API_URL"}, ""};

// [Db]: the database files as configured; the data layer resolves the relative ones.
inline constexpr Text kDbMain{{"Db", "MainDb"}, "main.db"};
inline constexpr Text kDbSecurity{{"Db", "SecurityDb"}, "security.db"};
inline constexpr Text kDbStorage{{"Db", "StorageDb"}, "storage.db"};
inline constexpr Text kDbHistory{{"Db", "HistoryDb"}, "history.db"};
inline constexpr Text kDbRecords{{"Db", "RecordsDb"}, "records.db"};
inline constexpr Text kDbStatistics{{"Db", "StatisticsDb"}, "stats.db"};
inline constexpr Text kDbAPI{{"Db", "APIDb"}, "api.db"};
inline constexpr Text kDbIntegration{{"Db", "IntegrationDb", "ZV_INTEGRATION_DB"}, "integration.db"};

// [Integration]
inline constexpr Flag kIntegrationEnabled{{"Integration", "Enabled", "ZV_INTEGRATION_ENABLED"}, false};
inline constexpr Text kIntegrationPublicUrl{{"Integration", "PublicUrl", "ZV_SERVER_URL"}, ""};

// [CAN]
inline constexpr Flag kCanEnabled{{"CAN", "Enabled", "ZV_CAN_ENABLED"}, false};
inline constexpr Text kCanServiceToken{{"CAN", "ServiceToken", "ZV_CAN_SERVICE_TOKEN"}, ""};
inline constexpr Number kCanRtcOfferTimeoutMs{{"CAN", "RtcOfferTimeoutMs", "ZV_CAN_RTC_OFFER_TIMEOUT_MS"}, 5000};
inline constexpr Number kCanMaxJobs{{"CAN", "MaxJobs", "ZV_CAN_MAX_JOBS"}, 1000};
inline constexpr Number kCanMaxStatsJobs{{"CAN", "MaxStatsJobs", "ZV_CAN_MAX_STATS_JOBS"}, 100};
inline constexpr Number kCanMaxEventsPerJob{{"CAN", "MaxEventsPerJob", "ZV_CAN_MAX_EVENTS_PER_JOB"}, 100};
inline constexpr Number kCanFinishedJobTtlSec{{"CAN", "FinishedJobTtlSec", "ZV_CAN_FINISHED_JOB_TTL_SEC"}, 3600};
inline constexpr Number kCanPendingJobTtlSec{{"CAN", "PendingJobTtlSec", "ZV_CAN_PENDING_JOB_TTL_SEC"}, 600};
inline constexpr Number kCanMaxJobsPerClient{{"CAN", "MaxJobsPerClient", "ZV_CAN_MAX_JOBS_PER_CLIENT"}, 20};

// [WebRTC]
inline constexpr Flag kWebRtcExternalRtcEnabled{{"WebRTC", "ExternalRtcEnabled", "ZV_WEBRTC_EXTERNAL_RTC_ENABLED"},
                                                false};
inline constexpr Text kWebRtcBindAddress{{"WebRTC", "BindAddress", "ZV_WEBRTC_BIND_ADDRESS"}, ""};
inline constexpr Text kWebRtcAdvertiseAddress{{"WebRTC", "AdvertiseAddress", "ZV_WEBRTC_ADVERTISE_ADDRESS"}, ""};
inline constexpr Number kWebRtcPortRangeBegin{{"WebRTC", "PortRangeBegin", "ZV_WEBRTC_PORT_RANGE_BEGIN"}, -1};
inline constexpr Number kWebRtcPortRangeEnd{{"WebRTC", "PortRangeEnd", "ZV_WEBRTC_PORT_RANGE_END"}, -1};
// The WebRTC peers (two sockets each) the bridge holds in all, at most one per port of a port range,
// shared out as Common::ShareLedger says (0 or less: no bound but the range).
inline constexpr Number kWebRtcPeers{{"WebRTC", "Peers", "ZV_WEBRTC_PEERS"}, 8192};
// A browser's peer connection that is not connected this many seconds after its answer is closed.
inline constexpr Number kWebRtcConnectTimeoutSec{{"WebRTC", "ConnectTimeoutSec", "ZV_WEBRTC_CONNECT_TIMEOUT_SEC"}, 10};

// Where stored content lives when [Storage] Root is not configured: [User] InstallPath, "/" and
// "storage".
std::string DefaultStorageRoot();

}  // namespace Common::Setting
