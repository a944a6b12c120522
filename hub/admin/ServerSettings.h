#pragma once
// The server settings as the administration panel reads and saves them: one flat JSON document.
// Reading shows what the running server uses (environment overrides included); saving merges the
// panel's document over it, applies the range and consistency rules, and writes every value into
// the INI store, whose environment overrides are then removed. Secrets (the mail password, the
// VAPID private key) never leave the server: the document carries "" and a flag telling whether
// one is set, and an empty text on save keeps the configured one.
//
// Pure functions over the INI store and the values the hub loaded at start; the hub applies them
// (hub/ProcessorSettings.cpp).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace Processor::Settings {

// What the hub holds in memory (loaded at start from table enterprise and the INI store).
struct Live {
    std::string company;
    std::string server_id;
    std::string installation_id;
    std::string address;
    std::string admin_email;
    bool allow_register_on_client = true;
    int first_av_port = 5060;
    int translators_count = 1;
    int max_output_bitrate = 0;
    bool record_enabled = false;
    std::string record_path;
    bool record_mp3 = false;
    std::string storage_db_path;  // resolved against the main database
    std::string main_db_path;     // for resolving a relative [Db] StorageDb
};

// Every saved setting, named as in the document.
struct Values {
    std::string company, server_id, address, internal_address, admin_email;
    bool allow_register_on_client = true, disable_update_check = false;
    int command_port = 443, first_av_port = 5060, translators_count = 1, max_output_bitrate = 0;
    bool use_ipv6 = false, record_enabled = false;
    std::string record_path;
    bool record_mp3 = false;
    std::string certificate_path, private_key_path, webrtc_bind_address, webrtc_advertise_address;
    int webrtc_port_range_begin = 43000, webrtc_port_range_end = 43999;
    std::string storage_db_path, storage_type, storage_root;
    std::uint64_t storage_max_object_size = 0, storage_max_chunk_size = 0, storage_pending_upload_ttl_sec = 0,
                  storage_orphan_upload_ttl_sec = 0;
    bool push_enabled = false;
    int push_ttl = 3600;
    std::string push_subject, push_vapid_public_key, push_vapid_private_key;
    bool mail_enabled = false;
    std::string mail_host;
    int mail_port = 587;
    std::string mail_security;
    bool mail_verify_tls = true;
    std::string mail_username, mail_password, mail_from_address, mail_from_name;
    int mail_timeout_sec = 15, mail_max_queue_size = 256, mail_reset_token_ttl_sec = 1800;
};

// The current settings: environment variable, else INI value, else the default (or the hub's
// live value). `storage_db_path` is the document's form when `for_document`, else the hub's
// resolved path (what a save keeps).
Values Current(const Live& live, bool for_document);

// The document: compact JSON, members in ascending order, secrets replaced by "" and their
// "..._set" flags; plus the build constants and the installation id.
std::string Document(const Values& values, const Live& live);

// Merges the body (a JSON object) over `values` and applies the rules; false with the reason
// ("Bad request" or a validation text) and `values` unusable.
bool Merge(std::string_view body, Values& values, std::string& error);

// The mail address rule: 1 to 254 bytes, no CR, LF, "<" or ">", exactly one "@" that is not the
// first character, and a "." from the second character after it onward.
bool IsValidMailAddress(std::string_view address);

// The INI values as they were before a save wrote over them, to put back when the file could not
// be written.
class IniSnapshot {
public:
    void Restore() const;

private:
    friend IniSnapshot WriteIni(const Values& values);
    std::map<std::pair<std::string, std::string>, std::optional<std::string>> old_;
};

// Writes every saved setting into the INI store (in memory; the caller flushes) and returns what
// was there before.
IniSnapshot WriteIni(const Values& values);
// Removes the environment overrides of every saved setting.
void RemoveEnvironmentOverrides();

}  // namespace Processor::Settings
