// The server settings document and its saving.
#include <mutex>

#include <spdlog/spdlog.h>

#include "foundation/Config.h"
#include "hub/EnterpriseSettingsStore.h"
#include "hub/Processor.h"
#include "hub/ServerSettings.h"
#include "hub/UpdateReports.h"
#include "media/TranslatorPool.h"
#include "notify/MailSender.h"
#include "notify/PushNotificationSender.h"

namespace Processor {

namespace {

// One save at a time, across hubs too: each rewrites the whole INI store.
std::mutex& SaveMutex()
{
    // A function-local static is initialised once, even when two threads arrive together, and
    // every Processor in the process shares it.
    static std::mutex m;
    return m;
}

}  // namespace

// Gathers the values this object runs with into one struct, the starting point for both showing
// the settings and saving them. IPv6 use is not among them, which is why the save remembers it
// separately.
Settings::Live Processor::LiveSettings()
{
    Settings::Live live;
    live.company = organisation_name_;
    live.server_id = organisation_id_;
    // Empty while updates_ does not exist.
    live.installation_id = updates_ ? updates_->InstallationId() : std::string();
    live.address = address_;
    live.admin_email = organisation_email_;
    live.allow_register_on_client = allow_register_on_client_;
    live.first_av_port = translator_start_port_;
    live.translators_count = translator_count_;
    live.max_output_bitrate = max_output_bitrate_;
    live.record_enabled = recording_enabled_;
    live.record_path = recording_path_;
    live.record_mp3 = recording_mp3_;
    live.storage_db_path = storage_db_path_;
    live.main_db_path = main_db_path_;
    return live;
}

std::string Processor::GetAdminServerSettings()
{
    // One snapshot feeds both calls, so the document cannot mix values from two moments.
    const auto live = LiveSettings();
    return Settings::Document(Settings::Current(live, true), live);
}

bool Processor::SaveAdminServerSettings(std::string_view json, std::string& error)
{
    std::lock_guard lock(SaveMutex());
    // The submitted document is merged over the values in force, and only this local copy changes
    // until the checks and writes below succeed.
    Settings::Values v = Settings::Current(LiveSettings(), false);
    const bool ipv6_before = v.use_ipv6;
    if (!Settings::Merge(json, v, error))
        return false;
    // Must be worked out before the members are assigned below. With port 5000 running and 6000
    // submitted this is true; after the assignment it would compare 6000 with 6000 and the
    // translators would keep the old port.
    const bool rebuild_translators = v.first_av_port != translator_start_port_ ||
                                     v.translators_count != translator_count_ || v.use_ipv6 != ipv6_before;

    // The rows are staged first and committed only once the INI file holds the new values, so a
    // failure at either end leaves both as they were.
    EnterpriseSettingsStore enterprise(main_db_path_);
    if (!enterprise.Stage(v.company, v.server_id, v.admin_email, v.allow_register_on_client)) {
        error_log_->error("Processor::SaveAdminServerSettings :: the enterprise rows could not be written");
        error = "Settings could not be saved";
        return false;
    }
    const auto previous = Settings::WriteIni(v);
    if (!kiv::config::flush()) {
        // The new values never reached the file, so putting the previous ones back in memory is
        // enough here.
        previous.Restore();
        error_log_->error("Processor::SaveAdminServerSettings :: the configuration file could not be written "
                          "({})",
                          kiv::config::get_error().message);
        error = "Settings could not be saved";
        return false;
    }
    if (!enterprise.Commit()) {
        // Here the file already holds the new values, so the restored ones have to be flushed to
        // it again.
        previous.Restore();
        kiv::config::flush();
        error_log_->error("Processor::SaveAdminServerSettings :: the enterprise rows could not be committed");
        error = "Settings could not be saved";
        return false;
    }
    // Reached only after both stores took the values, so a failed save leaves the overrides in
    // place.
    Settings::RemoveEnvironmentOverrides();

    organisation_name_ = v.company;
    organisation_id_ = v.server_id;
    bind_address_ = v.internal_address;
    address_ = v.address;
    organisation_email_ = v.admin_email;
    allow_register_on_client_ = v.allow_register_on_client;
    // The cast keeps the low 16 bits (70000 would become 4464), so the value has to be in range by
    // this point.
    translator_start_port_ = static_cast<std::uint16_t>(v.first_av_port);
    translator_count_ = static_cast<std::uint16_t>(v.translators_count);
    max_output_bitrate_ = v.max_output_bitrate;
    recording_enabled_ = v.record_enabled;
    recording_path_ = v.record_path;
    recording_mp3_ = v.record_mp3;
    // Saving only ever clears the flag; turning the check back on does not raise it here.
    if (v.disable_update_check)
        updates_available_ = false;
    // Uses the members assigned just above, so it has to follow them. Skipped when ports, count
    // and IPv6 use are unchanged.
    if (rebuild_translators && translators_)
        translators_->Init(translator_count_, translator_start_port_, v.use_ipv6);
    mail_->Configure();
    push_->Configure();
    system_log_->info("Processor::SaveAdminServerSettings :: settings saved, restart requested");
    // Set last, so a save that failed earlier requests no restart; GetNeedRestart reports the
    // request once and clears it.
    restart_requested_ = true;
    return true;
}

}  // namespace Processor
