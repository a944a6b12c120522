#include "hub/admin/ServerSettings.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/Config.h"
#include "foundation/Version.h"
#include "hub/stores/Databases.h"
#include "hub/content/StoredContentArea.h"
#include "notify/MailSender.h"

namespace Processor::Settings {

namespace {

using nlohmann::json;

constexpr const char* kSystemName = "macOS";
constexpr const char* kDefaultPushSubject = "mailto:push@zentrovia.invalid";
constexpr std::uint64_t kDefaultObjectSize = 1073741824;
constexpr std::uint64_t kDefaultChunkSize = 4194304;

// How a member is taken from the body and written to the INI store.
enum class Kind {
    Text,          // any JSON string
    Secret,        // a JSON string that is not empty (empty keeps the configured secret)
    Flag,          // a JSON boolean; INI 1 or 0
    Number,        // a JSON integer, as a 32-bit signed value; INI integer
    Size,          // a JSON integer of at least 1; INI decimal text
};

using Member = std::variant<std::string Values::*, bool Values::*, int Values::*, std::uint64_t Values::*>;

struct Field {
    const char* name;
    Kind kind;
    Member member;
    const char* section = nullptr;  // none: stored in table enterprise only
    const char* key = nullptr;
    const char* env = nullptr;      // none: no environment override
};

// In the order the INI store is written.
const std::vector<Field>& Fields()
{
    static const std::vector<Field> fields = {
        {"company", Kind::Text, &Values::company},
        {"server_id", Kind::Text, &Values::server_id},
        {"admin_email", Kind::Text, &Values::admin_email},
        {"allow_register_on_client", Kind::Flag, &Values::allow_register_on_client},
        {"address", Kind::Text, &Values::address, "Network", "Address", "ZV_ADDR"},
        {"internal_address", Kind::Text, &Values::internal_address, "Network", "BindAddress", "ZV_BIND_ADDR"},
        {"command_port", Kind::Number, &Values::command_port, "Network", "Port", "ZV_PORT"},
        {"use_ipv6", Kind::Flag, &Values::use_ipv6, "Network", "UseIPv6", "ZV_IPv6"},
        {"disable_update_check", Kind::Flag, &Values::disable_update_check, "Update", "DisableCheck",
         "ZV_DISABLE_UPDATE_CHECK"},
        {"first_av_port", Kind::Number, &Values::first_av_port, "Translator", "StartPort", "ZV_TRANSLATOR_START_PORT"},
        {"translators_count", Kind::Number, &Values::translators_count, "Translator", "Count", "ZV_TRANSLATORS_COUNT"},
        {"max_output_bitrate", Kind::Number, &Values::max_output_bitrate, "Translator", "MaxOutputBitrate",
         "ZV_MAX_OUTPUT_BITRATE"},
        {"record_enabled", Kind::Flag, &Values::record_enabled, "Recorder", "Enabled", "ZV_RECORD_ENABLED"},
        {"record_path", Kind::Text, &Values::record_path, "Recorder", "Path", "ZV_RECORD_PATH"},
        {"record_mp3", Kind::Flag, &Values::record_mp3, "Recorder", "MP3", "ZV_RECORD_MP3"},
        {"certificate_path", Kind::Text, &Values::certificate_path, "Security", "Cert", "ZV_CERT"},
        {"private_key_path", Kind::Text, &Values::private_key_path, "Security", "PrivKey", "ZV_PRIVKEY"},
        {"webrtc_bind_address", Kind::Text, &Values::webrtc_bind_address, "WebRTC", "BindAddress",
         "ZV_WEBRTC_BIND_ADDRESS"},
        {"webrtc_advertise_address", Kind::Text, &Values::webrtc_advertise_address, "WebRTC", "AdvertiseAddress",
         "ZV_WEBRTC_ADVERTISE_ADDRESS"},
        {"webrtc_port_range_begin", Kind::Number, &Values::webrtc_port_range_begin, "WebRTC", "PortRangeBegin",
         "ZV_WEBRTC_PORT_RANGE_BEGIN"},
        {"webrtc_port_range_end", Kind::Number, &Values::webrtc_port_range_end, "WebRTC", "PortRangeEnd",
         "ZV_WEBRTC_PORT_RANGE_END"},
        {"storage_db_path", Kind::Text, &Values::storage_db_path, "Db", "StorageDb"},
        {"storage_type", Kind::Text, &Values::storage_type, "Storage", "Type", "ZV_STORAGE_TYPE"},
        {"storage_root", Kind::Text, &Values::storage_root, "Storage", "Root", "ZV_STORAGE_ROOT"},
        {"storage_max_object_size", Kind::Size, &Values::storage_max_object_size, "Storage", "MaxObjectSize",
         "ZV_STORAGE_MAX_OBJECT_SIZE"},
        {"storage_max_chunk_size", Kind::Size, &Values::storage_max_chunk_size, "Storage", "MaxChunkSize",
         "ZV_STORAGE_MAX_CHUNK_SIZE"},
        {"storage_pending_upload_ttl_sec", Kind::Size, &Values::storage_pending_upload_ttl_sec, "Storage",
         "PendingUploadTtlSec", "ZV_STORAGE_PENDING_UPLOAD_TTL_SEC"},
        {"storage_orphan_upload_ttl_sec", Kind::Size, &Values::storage_orphan_upload_ttl_sec, "Storage",
         "OrphanUploadTtlSec", "ZV_STORAGE_ORPHAN_UPLOAD_TTL_SEC"},
        {"push_enabled", Kind::Flag, &Values::push_enabled, "Push", "Enabled", "ZV_PUSH_ENABLED"},
        {"push_ttl", Kind::Number, &Values::push_ttl, "Push", "TTL", "ZV_PUSH_TTL"},
        {"push_subject", Kind::Text, &Values::push_subject, "Push", "Subject", "ZV_PUSH_SUBJECT"},
        {"push_vapid_public_key", Kind::Text, &Values::push_vapid_public_key, "Push", "VapidPublicKey",
         "ZV_PUSH_VAPID_PUBLIC_KEY"},
        {"push_vapid_private_key", Kind::Secret, &Values::push_vapid_private_key, "Push", "VapidPrivateKey",
         "ZV_PUSH_VAPID_PRIVATE_KEY"},
        {"mail_enabled", Kind::Flag, &Values::mail_enabled, "Mail", "Enabled", "ZV_MAIL_ENABLED"},
        {"mail_host", Kind::Text, &Values::mail_host, "Mail", "Host", "ZV_MAIL_HOST"},
        {"mail_port", Kind::Number, &Values::mail_port, "Mail", "Port", "ZV_MAIL_PORT"},
        {"mail_security", Kind::Text, &Values::mail_security, "Mail", "Security", "ZV_MAIL_SECURITY"},
        {"mail_verify_tls", Kind::Flag, &Values::mail_verify_tls, "Mail", "VerifyTls", "ZV_MAIL_VERIFY_TLS"},
        {"mail_username", Kind::Text, &Values::mail_username, "Mail", "Username", "ZV_MAIL_USERNAME"},
        {"mail_password", Kind::Secret, &Values::mail_password, "Mail", "Password", "ZV_MAIL_PASSWORD"},
        {"mail_from_address", Kind::Text, &Values::mail_from_address, "Mail", "FromAddress", "ZV_MAIL_FROM_ADDRESS"},
        {"mail_from_name", Kind::Text, &Values::mail_from_name, "Mail", "FromName", "ZV_MAIL_FROM_NAME"},
        {"mail_timeout_sec", Kind::Number, &Values::mail_timeout_sec, "Mail", "TimeoutSec", "ZV_MAIL_TIMEOUT_SEC"},
        {"mail_max_queue_size", Kind::Number, &Values::mail_max_queue_size, "Mail", "MaxQueueSize",
         "ZV_MAIL_MAX_QUEUE_SIZE"},
        {"mail_reset_token_ttl_sec", Kind::Number, &Values::mail_reset_token_ttl_sec, "Mail", "ResetTokenTtlSec",
         "ZV_MAIL_RESET_TOKEN_TTL_SEC"},
    };
    return fields;
}

std::string Str(const char* env, const char* section, const char* key, std::string_view def)
{
    return Common::GetEnvConfigString(env, section, key, def);
}
int Int(const char* env, const char* section, const char* key, int def)
{
    return Common::GetEnvConfigInt(env, section, key, def);
}
bool Flag(const char* env, const char* section, const char* key, int def)
{
    return Common::GetEnvConfigInt(env, section, key, def) != 0;
}

std::string TrimSpace(std::string_view s)
{
    return kiv::trim_copy(std::string(s));
}

std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return s;
}

std::string CutScheme(const std::string& s)
{
    const auto p = s.find("://");
    return p == std::string::npos ? s : s.substr(p + 3);
}

int InRange(int v, int lo, int hi, int otherwise)
{
    return v >= lo && v <= hi ? v : otherwise;
}

int ToInt32(const json& v)
{
    if (v.is_number_unsigned())
        return v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : v.get<int>();
    const auto n = v.get<std::int64_t>();
    return static_cast<int>(std::clamp<std::int64_t>(n, INT_MIN, INT_MAX));
}

// Takes the body's member when it has the accepted type.
void Take(const Field& f, const json& v, Values& values)
{
    switch (f.kind) {
    case Kind::Text:
        if (v.is_string())
            values.*std::get<std::string Values::*>(f.member) = v.get<std::string>();
        break;
    case Kind::Secret:
        if (v.is_string() && !v.get_ref<const std::string&>().empty())
            values.*std::get<std::string Values::*>(f.member) = v.get<std::string>();
        break;
    case Kind::Flag:
        if (v.is_boolean())
            values.*std::get<bool Values::*>(f.member) = v.get<bool>();
        break;
    case Kind::Number:
        if (v.is_number_integer())
            values.*std::get<int Values::*>(f.member) = ToInt32(v);
        break;
    case Kind::Size:
        if (v.is_number_unsigned() && v.get<std::uint64_t>() >= 1)
            values.*std::get<std::uint64_t Values::*>(f.member) = v.get<std::uint64_t>();
        else if (v.is_number_integer() && v.get<std::int64_t>() >= 1)
            values.*std::get<std::uint64_t Values::*>(f.member) = static_cast<std::uint64_t>(v.get<std::int64_t>());
        break;
    }
}

constexpr const char* kAbsent = "\x01<absent>\x01";

}  // namespace

bool IsValidMailAddress(std::string_view a)
{
    if (a.empty() || a.size() > 254 || a.find_first_of("\r\n<>") != std::string_view::npos)
        return false;
    const auto at = a.find('@');
    if (at == std::string_view::npos || at == 0 || a.find('@', at + 1) != std::string_view::npos)
        return false;
    return a.find('.', at + 2) != std::string_view::npos;
}

Values Current(const Live& live, bool for_document)
{
    Values v;
    v.company = live.company;
    v.server_id = live.server_id;
    v.admin_email = live.admin_email;
    v.allow_register_on_client = live.allow_register_on_client;
    v.address = Str("ZV_ADDR", "Network", "Address", live.address);
    v.internal_address = Str("ZV_BIND_ADDR", "Network", "BindAddress", "0.0.0.0");
    v.disable_update_check = Flag("ZV_DISABLE_UPDATE_CHECK", "Update", "DisableCheck", 0);
    v.command_port = Int("ZV_PORT", "Network", "Port", 443);
    v.first_av_port = Int("ZV_TRANSLATOR_START_PORT", "Translator", "StartPort", live.first_av_port);
    v.translators_count = Int("ZV_TRANSLATORS_COUNT", "Translator", "Count", live.translators_count);
    v.max_output_bitrate = Int("ZV_MAX_OUTPUT_BITRATE", "Translator", "MaxOutputBitrate", live.max_output_bitrate);
    v.use_ipv6 = Flag("ZV_IPv6", "Network", "UseIPv6", 0);
    v.record_enabled = Flag("ZV_RECORD_ENABLED", "Recorder", "Enabled", live.record_enabled ? 1 : 0);
    v.record_path = Str("ZV_RECORD_PATH", "Recorder", "Path", live.record_path);
    v.record_mp3 = Flag("ZV_RECORD_MP3", "Recorder", "MP3", live.record_mp3 ? 1 : 0);
    v.certificate_path = Str("ZV_CERT", "Security", "Cert", "");
    v.private_key_path = Str("ZV_PRIVKEY", "Security", "PrivKey", "");
    v.webrtc_bind_address = Str("ZV_WEBRTC_BIND_ADDRESS", "WebRTC", "BindAddress", "0.0.0.0");
    v.webrtc_advertise_address = Str("ZV_WEBRTC_ADVERTISE_ADDRESS", "WebRTC", "AdvertiseAddress", "");
    v.webrtc_port_range_begin = Int("ZV_WEBRTC_PORT_RANGE_BEGIN", "WebRTC", "PortRangeBegin", 43000);
    v.webrtc_port_range_end = Int("ZV_WEBRTC_PORT_RANGE_END", "WebRTC", "PortRangeEnd", 43999);
    v.storage_db_path = for_document ? ResolveDatabasePath(kiv::config::get_string("Db", "StorageDb", "storage.db"),
                                                           live.main_db_path)
                                     : live.storage_db_path;
    v.storage_type = Str("ZV_STORAGE_TYPE", "Storage", "Type", "fs");
    v.storage_root = Str("ZV_STORAGE_ROOT", "Storage", "Root",
                         kiv::config::get_string("User", "InstallPath", "/opt/Zentrovia/Server/") + "/storage");
    v.storage_max_object_size = GetStorageLimit("ZV_STORAGE_MAX_OBJECT_SIZE", "MaxObjectSize", kDefaultObjectSize);
    v.storage_max_chunk_size = GetStorageLimit("ZV_STORAGE_MAX_CHUNK_SIZE", "MaxChunkSize", kDefaultChunkSize);
    v.storage_pending_upload_ttl_sec = GetStorageLimit("ZV_STORAGE_PENDING_UPLOAD_TTL_SEC", "PendingUploadTtlSec", 86400);
    v.storage_orphan_upload_ttl_sec = GetStorageLimit("ZV_STORAGE_ORPHAN_UPLOAD_TTL_SEC", "OrphanUploadTtlSec", 86400);
    v.push_enabled = Flag("ZV_PUSH_ENABLED", "Push", "Enabled", 0);
    v.push_ttl = Int("ZV_PUSH_TTL", "Push", "TTL", 3600);
    v.push_subject = Str("ZV_PUSH_SUBJECT", "Push", "Subject", kDefaultPushSubject);
    v.push_vapid_public_key = Str("ZV_PUSH_VAPID_PUBLIC_KEY", "Push", "VapidPublicKey", "");
    v.push_vapid_private_key = Str("ZV_PUSH_VAPID_PRIVATE_KEY", "Push", "VapidPrivateKey", "");
    v.mail_enabled = Flag("ZV_MAIL_ENABLED", "Mail", "Enabled", 0);
    v.mail_host = Str("ZV_MAIL_HOST", "Mail", "Host", "");
    v.mail_port = Int("ZV_MAIL_PORT", "Mail", "Port", 587);
    v.mail_security = Str("ZV_MAIL_SECURITY", "Mail", "Security", "starttls");
    v.mail_verify_tls = Flag("ZV_MAIL_VERIFY_TLS", "Mail", "VerifyTls", 1);
    v.mail_username = Str("ZV_MAIL_USERNAME", "Mail", "Username", "");
    v.mail_password = Str("ZV_MAIL_PASSWORD", "Mail", "Password", "");
    v.mail_from_address = Str("ZV_MAIL_FROM_ADDRESS", "Mail", "FromAddress", "");
    v.mail_from_name = Str("ZV_MAIL_FROM_NAME", "Mail", "FromName", "Zentrovia");
    v.mail_timeout_sec = Int("ZV_MAIL_TIMEOUT_SEC", "Mail", "TimeoutSec", 15);
    v.mail_max_queue_size = Int("ZV_MAIL_MAX_QUEUE_SIZE", "Mail", "MaxQueueSize", 256);
    v.mail_reset_token_ttl_sec = Int("ZV_MAIL_RESET_TOKEN_TTL_SEC", "Mail", "ResetTokenTtlSec", 1800);
    return v;
}

std::string Document(const Values& values, const Live& live)
{
    json doc = json::object();
    for (const auto& f : Fields()) {
        std::visit([&](auto member) { doc[f.name] = values.*member; }, f.member);
        if (f.kind == Kind::Secret) {
            const auto& secret = values.*std::get<std::string Values::*>(f.member);
            doc[std::string(f.name) + "_set"] = !secret.empty();
            doc[f.name] = "";
        }
    }
    doc["installation_id"] = live.installation_id;
    doc["server_version"] = std::string(Common::kServerVersion);
    doc["system"] = kSystemName;
    doc["enabled_crypt"] = true;
    return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool Merge(std::string_view body, Values& v, std::string& error)
{
    const json in = json::parse(body, nullptr, false);
    if (!in.is_object()) {
        error = "Bad request";
        return false;
    }
    for (const auto& f : Fields())
        if (auto it = in.find(f.name); it != in.end())
            Take(f, *it, v);

    for (std::string* s : {&v.mail_host, &v.mail_username, &v.mail_from_address, &v.mail_from_name})
        *s = TrimSpace(*s);
    if (v.company.empty() || v.server_id.empty()) {
        error = "Company and server id are required";
        return false;
    }
    for (std::string* s : {&v.address, &v.internal_address}) {
        *s = CutScheme(*s);
        if (s->empty())
            *s = Str("ZV_IP", "Network", "IP", "");
    }
    v.command_port = InRange(v.command_port, 1, 65535, 443);
    v.first_av_port = InRange(v.first_av_port, 1, 65535, 5060);
    v.translators_count = InRange(v.translators_count, 1, 64, 1);
    v.max_output_bitrate = InRange(v.max_output_bitrate, 0, 100000, 0);
    v.webrtc_port_range_begin = InRange(v.webrtc_port_range_begin, 1, 65535, 43000);
    if (v.webrtc_port_range_end < 1 || v.webrtc_port_range_end > 65535 ||
        v.webrtc_port_range_end <= v.webrtc_port_range_begin)
        v.webrtc_port_range_end = v.webrtc_port_range_begin;

    if (v.storage_type.empty())
        v.storage_type = "fs";
    if (v.storage_root.empty()) {
        error = "Storage root is required";
        return false;
    }
    if (v.storage_max_object_size == 0)
        v.storage_max_object_size = kDefaultObjectSize;
    if (v.storage_max_chunk_size < 1 || v.storage_max_chunk_size > v.storage_max_object_size)
        v.storage_max_chunk_size = std::min(v.storage_max_object_size, kDefaultChunkSize);

    if (v.push_enabled && (v.push_vapid_public_key.empty() || v.push_vapid_private_key.empty())) {
        error = "VAPID public and private keys are required when Push is enabled";
        return false;
    }
    v.push_ttl = InRange(v.push_ttl, 1, 2592000, 3600);

    v.mail_security = Lower(v.mail_security);
    v.mail_port = InRange(v.mail_port, 1, 65535, 587);
    v.mail_timeout_sec = InRange(v.mail_timeout_sec, 3, 120, 15);
    v.mail_max_queue_size = InRange(v.mail_max_queue_size, 1, 10000, 256);
    v.mail_reset_token_ttl_sec = InRange(v.mail_reset_token_ttl_sec, 300, 86400, 1800);
    if (v.mail_enabled) {
        if (v.mail_host.empty() || !IsValidMailAddress(v.mail_from_address)) {
            error = "SMTP relay host and a valid From address are required when Mail is enabled";
            return false;
        }
        if (v.mail_security != "starttls" && v.mail_security != "tls" && v.mail_security != "none") {
            error = "SMTP security must be starttls, tls or none";
            return false;
        }
        if (!v.mail_username.empty() && v.mail_password.empty()) {
            error = "SMTP password is required when username is set";
            return false;
        }
        // Whatever else the sender would refuse is refused here, with its reason: a save must
        // not be answered "OK" and then switch mail off.
        MailSender::Config mail;
        mail.enabled = true;
        mail.host = v.mail_host;
        mail.port = v.mail_port;
        mail.security = v.mail_security;
        mail.verify_tls = v.mail_verify_tls;
        mail.username = v.mail_username;
        mail.password = v.mail_password;
        mail.from_address = v.mail_from_address;
        mail.from_name = v.mail_from_name;
        mail.timeout_sec = v.mail_timeout_sec;
        mail.max_queue_size = v.mail_max_queue_size;
        if (!MailSender::ValidateConfig(mail, error))
            return false;
    }
    return true;
}

IniSnapshot WriteIni(const Values& values)
{
    IniSnapshot snapshot;
    for (const auto& f : Fields()) {
        if (!f.section)
            continue;
        std::string old = kiv::config::get_string(f.section, f.key, kAbsent);
        snapshot.old_[{f.section, f.key}] = old == kAbsent ? std::nullopt : std::optional<std::string>(std::move(old));
        std::visit(
            [&](auto member) {
                const auto& value = values.*member;
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, std::string>)
                    kiv::config::set_string(f.section, f.key, value);
                else if constexpr (std::is_same_v<T, bool>)
                    kiv::config::set_int(f.section, f.key, value ? 1 : 0);
                else if constexpr (std::is_same_v<T, int>)
                    kiv::config::set_int(f.section, f.key, value);
                else
                    kiv::config::set_string(f.section, f.key, std::to_string(value));
            },
            f.member);
    }
    return snapshot;
}

void IniSnapshot::Restore() const
{
    for (const auto& [where, value] : old_) {
        if (value)
            kiv::config::set_string(where.first, where.second, *value);
        else
            kiv::config::delete_value(where.first, where.second);
    }
}

void RemoveEnvironmentOverrides()
{
    for (const auto& f : Fields())
        if (f.env)
            Common::UnsetEnv(f.env);
}

}  // namespace Processor::Settings
