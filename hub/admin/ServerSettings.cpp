/*
 * Carries the server's settings between three forms: a Values struct, the JSON the administration
 * page reads and sends, and the INI store. One table of fields drives the JSON output, the merge
 * of a sent body, the INI writes and the removal of environment variables, while Current fills the
 * struct by hand. A save starts from filled Values, since a member absent from the body keeps what
 * the struct held. Merge then corrects or refuses the result, and WriteIni, which checks nothing
 * itself, stores it. WriteIni hands back the previous INI values, so that a caller can undo the
 * write.
 */
#include "hub/admin/ServerSettings.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/Config.h"
#include "foundation/SettingKeys.h"
#include "foundation/TextLimits.h"
#include "foundation/Version.h"
#include "hub/stores/Databases.h"
#include "hub/content/StoredContentArea.h"
#include "notify/MailSender.h"

namespace Processor::Settings {

namespace {

using nlohmann::json;
namespace K = Common::Setting;
using K::Get;

constexpr const char* kSystemName = "macOS";
// Both fallbacks come from the setting keys themselves, so a size corrected in Merge gets the same
// default that the key declares.
constexpr std::uint64_t kDefaultObjectSize = K::kStorageMaxObjectSize.def;
constexpr std::uint64_t kDefaultChunkSize = K::kStorageMaxChunkSize.def;

// The page's own defaults, shown when a setting is not configured; the services that use these
// settings fall back to theirs (the bind address to the public address, the gateway's address
// and ports to the system's choice, the mail sender's from-address to the user name).
constexpr std::string_view kShownBindAddress = "0.0.0.0";
constexpr std::string_view kShownWebRtcBindAddress = "0.0.0.0";
constexpr int kShownWebRtcPortRangeBegin = 43000;
constexpr int kShownWebRtcPortRangeEnd = 43999;
constexpr std::string_view kShownMailFromAddress = "";

// How a member is taken from the body and written to the INI store.
enum class Kind {
    Text,          // any JSON string
    Secret,        // a JSON string that is not empty (empty keeps the configured secret)
    Flag,          // a JSON boolean; INI 1 or 0
    Number,        // a JSON integer, as a 32-bit signed value; INI integer
    Size,          // a JSON integer of at least 1; INI decimal text
};

using Member = std::variant<std::string Values::*, bool Values::*, int Values::*, std::uint64_t Values::*>;

// The kind and the member's type must agree: Text and Secret need a std::string, Flag a bool,
// Number an int and Size a std::uint64_t. The compiler does not check this; a wrong pair makes
// std::get in Take throw std::bad_variant_access once a body brings an accepted value for the
// field.
struct Field {
    const char* name;
    Kind kind;
    Member member;
    const Common::Setting::Key* where = nullptr;  // none: stored in table enterprise only
};

// In the order the INI store is written.
const std::vector<Field>& Fields()
{
    // Built once, on the first call, and shared by every caller afterwards. A new setting needs a
    // row here and a line in Current. The first four rows have no INI key, so WriteIni and
    // RemoveEnvironmentOverrides pass over them.
    static const std::vector<Field> fields = {
        {"company", Kind::Text, &Values::company},
        {"server_id", Kind::Text, &Values::server_id},
        {"admin_email", Kind::Text, &Values::admin_email},
        {"allow_register_on_client", Kind::Flag, &Values::allow_register_on_client},
        {"address", Kind::Text, &Values::address, &K::kNetworkAddress.where},
        {"internal_address", Kind::Text, &Values::internal_address, &K::kNetworkBindAddress.where},
        {"command_port", Kind::Number, &Values::command_port, &K::kNetworkPort.where},
        {"use_ipv6", Kind::Flag, &Values::use_ipv6, &K::kNetworkUseIPv6.where},
        {"disable_update_check", Kind::Flag, &Values::disable_update_check, &K::kUpdateDisableCheck.where},
        {"first_av_port", Kind::Number, &Values::first_av_port, &K::kTranslatorStartPort.where},
        {"translators_count", Kind::Number, &Values::translators_count, &K::kTranslatorCount.where},
        {"max_output_bitrate", Kind::Number, &Values::max_output_bitrate, &K::kTranslatorMaxOutputBitrate.where},
        {"record_enabled", Kind::Flag, &Values::record_enabled, &K::kRecorderEnabled.where},
        {"record_path", Kind::Text, &Values::record_path, &K::kRecorderPath.where},
        {"record_mp3", Kind::Flag, &Values::record_mp3, &K::kRecorderMP3.where},
        {"certificate_path", Kind::Text, &Values::certificate_path, &K::kSecurityCert.where},
        {"private_key_path", Kind::Text, &Values::private_key_path, &K::kSecurityPrivKey.where},
        {"webrtc_bind_address", Kind::Text, &Values::webrtc_bind_address, &K::kWebRtcBindAddress.where},
        {"webrtc_advertise_address", Kind::Text, &Values::webrtc_advertise_address, &K::kWebRtcAdvertiseAddress.where},
        {"webrtc_port_range_begin", Kind::Number, &Values::webrtc_port_range_begin, &K::kWebRtcPortRangeBegin.where},
        {"webrtc_port_range_end", Kind::Number, &Values::webrtc_port_range_end, &K::kWebRtcPortRangeEnd.where},
        {"storage_db_path", Kind::Text, &Values::storage_db_path, &K::kDbStorage.where},
        {"storage_type", Kind::Text, &Values::storage_type, &K::kStorageType.where},
        {"storage_root", Kind::Text, &Values::storage_root, &K::kStorageRoot.where},
        {"storage_max_object_size", Kind::Size, &Values::storage_max_object_size, &K::kStorageMaxObjectSize.where},
        {"storage_max_chunk_size", Kind::Size, &Values::storage_max_chunk_size, &K::kStorageMaxChunkSize.where},
        {"storage_pending_upload_ttl_sec", Kind::Size, &Values::storage_pending_upload_ttl_sec, &K::kStoragePendingUploadTtlSec.where},
        {"storage_orphan_upload_ttl_sec", Kind::Size, &Values::storage_orphan_upload_ttl_sec, &K::kStorageOrphanUploadTtlSec.where},
        {"push_enabled", Kind::Flag, &Values::push_enabled, &K::kPushEnabled.where},
        {"push_ttl", Kind::Number, &Values::push_ttl, &K::kPushTTL.where},
        {"push_subject", Kind::Text, &Values::push_subject, &K::kPushSubject.where},
        {"push_vapid_public_key", Kind::Text, &Values::push_vapid_public_key, &K::kPushVapidPublicKey.where},
        {"push_vapid_private_key", Kind::Secret, &Values::push_vapid_private_key, &K::kPushVapidPrivateKey.where},
        {"mail_enabled", Kind::Flag, &Values::mail_enabled, &K::kMailEnabled.where},
        {"mail_host", Kind::Text, &Values::mail_host, &K::kMailHost.where},
        {"mail_port", Kind::Number, &Values::mail_port, &K::kMailPort.where},
        {"mail_security", Kind::Text, &Values::mail_security, &K::kMailSecurity.where},
        {"mail_verify_tls", Kind::Flag, &Values::mail_verify_tls, &K::kMailVerifyTls.where},
        {"mail_username", Kind::Text, &Values::mail_username, &K::kMailUsername.where},
        {"mail_password", Kind::Secret, &Values::mail_password, &K::kMailPassword.where},
        {"mail_from_address", Kind::Text, &Values::mail_from_address, &K::kMailFromAddress.where},
        {"mail_from_name", Kind::Text, &Values::mail_from_name, &K::kMailFromName.where},
        {"mail_timeout_sec", Kind::Number, &Values::mail_timeout_sec, &K::kMailTimeoutSec.where},
        {"mail_max_queue_size", Kind::Number, &Values::mail_max_queue_size, &K::kMailMaxQueueSize.where},
        {"mail_reset_token_ttl_sec", Kind::Number, &Values::mail_reset_token_ttl_sec, &K::kMailResetTokenTtlSec.where},
    };
    return fields;
}

std::string TrimSpace(std::string_view s)
{
    return kiv::trim_copy(std::string(s));
}

// Changes ASCII letters only, whatever the locale; bytes of multi-byte UTF-8 characters stay as
// they are.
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

// A value outside the bounds becomes `otherwise`, not the nearest bound: 70000 with bounds 1 to
// 65535 and 443 as the fallback gives 443.
int InRange(int v, int lo, int hi, int otherwise)
{
    return v >= lo && v <= hi ? v : otherwise;
}

// Expects a JSON integer, which Take has checked. Values beyond 32 bits are pinned to the nearest
// limit instead of wrapping: 4294967739 would wrap to 443 and pass for a valid port, but as
// INT_MAX it fails the range checks in Merge.
int ToInt32(const json& v)
{
    // Unsigned values are handled first, because one above the signed 64-bit maximum would turn
    // negative in the conversion below.
    if (v.is_number_unsigned())
        return v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : v.get<int>();
    const auto n = v.get<std::int64_t>();
    return static_cast<int>(std::clamp<std::int64_t>(n, INT_MIN, INT_MAX));
}

// Takes the body's member when it has the accepted type.
void Take(const Field& f, const json& v, Values& values)
{
    // A value of the wrong type is passed over without an error and the field keeps what it had.
    // So "mail_port": "587" (a string) and "mail_port": 587.0 (a floating-point number) both leave
    // the port unchanged.
    switch (f.kind) {
    case Kind::Text:
        if (v.is_string())
            values.*std::get<std::string Values::*>(f.member) = v.get<std::string>();
        break;
    case Kind::Secret:
        // Document sends secrets out blank, so a page that returns the document unchanged must not
        // wipe them. It follows that a secret can be replaced through here but not cleared.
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
        // Zero and negative sizes fail both branches and leave the previous size. The first branch
        // takes the full unsigned 64-bit range; the second serves positive integers that the JSON
        // value holds as signed.
        if (v.is_number_unsigned() && v.get<std::uint64_t>() >= 1)
            values.*std::get<std::uint64_t Values::*>(f.member) = v.get<std::uint64_t>();
        else if (v.is_number_integer() && v.get<std::int64_t>() >= 1)
            values.*std::get<std::uint64_t Values::*>(f.member) = static_cast<std::uint64_t>(v.get<std::int64_t>());
        break;
    }
}

// Passed as the default when WriteIni reads a key, to tell a missing key from one set to an empty
// text. It must be a text that no setting holds, as such a value would be taken for absent.
constexpr const char* kAbsent = "\x01<absent>\x01";

}  // namespace

// Checks the shape of the address only, and does not trim: callers remove blanks around it first,
// as Merge does.
bool IsValidMailAddress(std::string_view a)
{
    // Line breaks and angle brackets are refused because they delimit headers and addresses in a
    // mail.
    if (a.empty() || a.size() > 254 || a.find_first_of("\r\n<>") != std::string_view::npos)
        return false;
    // There must be exactly one "@", with something before it.
    const auto at = a.find('@');
    if (at == std::string_view::npos || at == 0 || a.find('@', at + 1) != std::string_view::npos)
        return false;
    return a.find('.', at + 2) != std::string_view::npos;
}

// The result holds the secrets in plain text; Document is what blanks them. A row of Fields
// without its line here would show the initial value from Values instead of the configured one.
Values Current(const Live& live, bool for_document)
{
    Values v;
    // These four have no INI key, so they come from the live state alone.
    v.company = live.company;
    v.server_id = live.server_id;
    v.admin_email = live.admin_email;
    v.allow_register_on_client = live.allow_register_on_client;
    v.address = Get(K::kNetworkAddress, live.address);
    v.internal_address = Get(K::kNetworkBindAddress, kShownBindAddress);
    v.disable_update_check = Get(K::kUpdateDisableCheck);
    v.command_port = Get(K::kNetworkPort);
    // Where a live value is given as the second argument, it stands in for a setting that is not
    // configured, so the page shows what the server is running with.
    v.first_av_port = Get(K::kTranslatorStartPort, live.first_av_port);
    v.translators_count = Get(K::kTranslatorCount, live.translators_count);
    v.max_output_bitrate = Get(K::kTranslatorMaxOutputBitrate, live.max_output_bitrate);
    v.use_ipv6 = Get(K::kNetworkUseIPv6);
    v.record_enabled = Get(K::kRecorderEnabled, live.record_enabled);
    v.record_path = Get(K::kRecorderPath, live.record_path);
    v.record_mp3 = Get(K::kRecorderMP3, live.record_mp3);
    v.certificate_path = Get(K::kSecurityCert);
    v.private_key_path = Get(K::kSecurityPrivKey);
    v.webrtc_bind_address = Get(K::kWebRtcBindAddress, kShownWebRtcBindAddress);
    v.webrtc_advertise_address = Get(K::kWebRtcAdvertiseAddress);
    v.webrtc_port_range_begin = Get(K::kWebRtcPortRangeBegin, kShownWebRtcPortRangeBegin);
    v.webrtc_port_range_end = Get(K::kWebRtcPortRangeEnd, kShownWebRtcPortRangeEnd);
    // This is the one field that `for_document` changes: the document shows the configured path,
    // resolved against the main database's path, and other callers get the live path.
    v.storage_db_path = for_document ? ResolveDatabasePath(Get(K::kDbStorage), live.main_db_path) : live.storage_db_path;
    v.storage_type = Get(K::kStorageType);
    v.storage_root = Get(K::kStorageRoot, K::DefaultStorageRoot());
    v.storage_max_object_size = GetStorageLimit(K::kStorageMaxObjectSize);
    v.storage_max_chunk_size = GetStorageLimit(K::kStorageMaxChunkSize);
    v.storage_pending_upload_ttl_sec = GetStorageLimit(K::kStoragePendingUploadTtlSec);
    v.storage_orphan_upload_ttl_sec = GetStorageLimit(K::kStorageOrphanUploadTtlSec);
    v.push_enabled = Get(K::kPushEnabled);
    v.push_ttl = Get(K::kPushTTL);
    v.push_subject = Get(K::kPushSubject);
    v.push_vapid_public_key = Get(K::kPushVapidPublicKey);
    v.push_vapid_private_key = Get(K::kPushVapidPrivateKey);
    v.mail_enabled = Get(K::kMailEnabled);
    v.mail_host = Get(K::kMailHost);
    v.mail_port = Get(K::kMailPort);
    v.mail_security = Get(K::kMailSecurity);
    v.mail_verify_tls = Get(K::kMailVerifyTls);
    v.mail_username = Get(K::kMailUsername);
    v.mail_password = Get(K::kMailPassword);
    v.mail_from_address = Get(K::kMailFromAddress, kShownMailFromAddress);
    v.mail_from_name = Get(K::kMailFromName);
    v.mail_timeout_sec = Get(K::kMailTimeoutSec);
    v.mail_max_queue_size = Get(K::kMailMaxQueueSize);
    v.mail_reset_token_ttl_sec = Get(K::kMailResetTokenTtlSec);
    return v;
}

// Each member keeps its own JSON type, the same one Take accepts, so the document can be sent back
// as a body.
std::string Document(const Values& values, const Live& live)
{
    json doc = json::object();
    for (const auto& f : Fields()) {
        std::visit([&](auto member) { doc[f.name] = values.*member; }, f.member);
        // The step above has already put the secret itself into the document, so this blanking
        // must come after it. For mail_password the page gets an empty "mail_password" and a
        // boolean "mail_password_set".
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
    // With the replace handler, invalid UTF-8 in a setting becomes a replacement character; the
    // default handler would throw and leave the page without an answer.
    return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Works on `v` in place and may return false after changing it, so on failure the caller must drop
// `v` and not store it.
bool Merge(std::string_view body, Values& v, std::string& error)
{
    // Parsing does not throw: malformed text gives a discarded value, which is not an object
    // either and gets the same "Bad request".
    const json in = json::parse(body, nullptr, false);
    if (!in.is_object()) {
        error = "Bad request";
        return false;
    }
    // The loop goes over the table, not the body, so unknown members are ignored.
    for (const auto& f : Fields())
        if (auto it = in.find(f.name); it != in.end())
            Take(f, *it, v);

    // Trimmed before the checks below, so that a host made of blanks counts as missing. The
    // password is left as typed.
    for (std::string* s : {&v.mail_host, &v.mail_username, &v.mail_from_address, &v.mail_from_name})
        *s = TrimSpace(*s);
    if (v.company.empty() || v.server_id.empty()) {
        error = "Company and server id are required";
        return false;
    }
    // Every user is shown these: each logon's answer names the company, the server information
    // and the mail sent to users the rest.
    if (const std::string_view field = Common::TextLimits::FirstTooLong(
            {{"Company", v.company, Common::TextLimits::kName},
             {"Server id", v.server_id, Common::TextLimits::kName},
             {"Admin email", v.admin_email, Common::TextLimits::kName},
             {"Mail from name", v.mail_from_name, Common::TextLimits::kName}});
        !field.empty()) {
        error = std::string(field) + " is too long";
        return false;
    }
    // An address left empty, either as sent or once its scheme is cut, falls back to the
    // configured network IP.
    for (std::string* s : {&v.address, &v.internal_address}) {
        *s = CutScheme(*s);
        if (s->empty())
            *s = Get(K::kNetworkIP);
    }
    // Numbers out of range are replaced here without an error, unlike the missing texts above,
    // which refuse the save.
    v.command_port = InRange(v.command_port, 1, 65535, 443);
    v.first_av_port = InRange(v.first_av_port, 1, 65535, 5060);
    v.translators_count = InRange(v.translators_count, 1, 64, 1);
    v.max_output_bitrate = InRange(v.max_output_bitrate, 0, 100000, 0);
    v.webrtc_port_range_begin = InRange(v.webrtc_port_range_begin, 1, 65535, 43000);
    // Needs the corrected start of the range. An end that is invalid or not above the start
    // shrinks the range to one port: 43000 to 42000 becomes 43000 to 43000.
    if (v.webrtc_port_range_end < 1 || v.webrtc_port_range_end > 65535 ||
        v.webrtc_port_range_end <= v.webrtc_port_range_begin)
        v.webrtc_port_range_end = v.webrtc_port_range_begin;

    if (v.storage_type.empty())
        v.storage_type = "fs";
    if (v.storage_root.empty()) {
        error = "Storage root is required";
        return false;
    }
    // Take never accepts a zero size, so a zero here was already in the values passed in.
    if (v.storage_max_object_size == 0)
        v.storage_max_object_size = kDefaultObjectSize;
    // Runs after the object size is settled, since a chunk may not exceed an object. A chunk that
    // is too large becomes the default, or the object size if that is smaller, not simply the
    // object size.
    if (v.storage_max_chunk_size < 1 || v.storage_max_chunk_size > v.storage_max_object_size)
        v.storage_max_chunk_size = std::min(v.storage_max_object_size, kDefaultChunkSize);

    // A private key sent blank was kept by Take, so this passes without the key being typed again,
    // provided `v` came in with the stored one.
    if (v.push_enabled && (v.push_vapid_public_key.empty() || v.push_vapid_private_key.empty())) {
        error = "VAPID public and private keys are required when Push is enabled";
        return false;
    }
    v.push_ttl = InRange(v.push_ttl, 1, 2592000, 3600);

    // The comparisons below are exact, so "STARTTLS" is accepted only because it is lowered first.
    v.mail_security = Lower(v.mail_security);
    v.mail_port = InRange(v.mail_port, 1, 65535, 587);
    v.mail_timeout_sec = InRange(v.mail_timeout_sec, 3, 120, 15);
    v.mail_max_queue_size = InRange(v.mail_max_queue_size, 1, 10000, 256);
    v.mail_reset_token_ttl_sec = InRange(v.mail_reset_token_ttl_sec, 300, 86400, 1800);
    // While mail is off, these checks are skipped and incomplete relay settings can be saved; the
    // numbers above are corrected either way.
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
        // A sender setting left out of this copy would be checked at its MailSender::Config
        // default instead of the value about to be saved.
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

// Expects values that Merge has accepted. The returned snapshot covers only the keys written here,
// not the fields without an INI key.
IniSnapshot WriteIni(const Values& values)
{
    IniSnapshot snapshot;
    for (const auto& f : Fields()) {
        if (!f.where)
            continue;
        const std::string_view section = f.where->section, key = f.where->key;
        // The old value must be read before the write below. For the same reason a key may stand
        // in one row only: a second row would record the first row's new value as the old one.
        std::string old = kiv::config::get_string(section, key, kAbsent);
        // A missing key is kept as nullopt, apart from an empty text, so that Restore removes it
        // again.
        snapshot.old_[{std::string(section), std::string(key)}] = old == kAbsent ? std::nullopt : std::optional<std::string>(std::move(old));
        std::visit(
            [&](auto member) {
                // `value` is a const reference; without the decay below, T would match none of the
                // types compared. Sizes take the last branch as decimal text, because one such as
                // 3000000000 does not fit a 32-bit int.
                const auto& value = values.*member;
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, std::string>)
                    kiv::config::set_string(section, key, value);
                else if constexpr (std::is_same_v<T, bool>)
                    kiv::config::set_int(section, key, value ? 1 : 0);
                else if constexpr (std::is_same_v<T, int>)
                    kiv::config::set_int(section, key, value);
                else
                    kiv::config::set_string(section, key, std::to_string(value));
            },
            f.member);
    }
    return snapshot;
}

// Puts back the recorded values, overwriting anything written to those keys since, and deletes the
// keys that did not exist before. It changes nothing in the snapshot, so it can be repeated.
void IniSnapshot::Restore() const
{
    for (const auto& [where, value] : old_) {
        if (value)
            kiv::config::set_string(where.first, where.second, *value);
        else
            kiv::config::delete_value(where.first, where.second);
    }
}

// Covers the same keys as WriteIni, as far as they name an environment variable. The snapshot does
// not record these variables, so Restore cannot bring one back.
void RemoveEnvironmentOverrides()
{
    for (const auto& f : Fields())
        if (f.where && f.where->env)
            Common::UnsetEnv(f.where->env);
}

}  // namespace Processor::Settings
