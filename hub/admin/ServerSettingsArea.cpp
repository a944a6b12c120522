/*
 * Builds the settings document from the running hub's state and carries an edited document back
 * into the enterprise rows, the INI store and the live hub. Both directions start from LiveValues
 * and Settings::Current. Save merges the body, stages the rows, flushes the file, commits the
 * rows, and only then changes what the running hub reads. Up to the commit a failure returns false
 * with a reason; after it there is no failing exit.
 */
#include "hub/admin/ServerSettingsArea.h"

#include <mutex>

#include <spdlog/spdlog.h>

#include "foundation/Config.h"
#include "foundation/ServerConfig.h"
#include "hub/context/HubContext.h"
#include "hub/admin/ServerSettings.h"
#include "hub/stores/EnterpriseSettingsStore.h"
#include "media/TranslatorPool.h"
#include "notify/MailSender.h"
#include "notify/PushNotificationSender.h"

namespace Processor {

namespace {

// One save at a time, across hubs too: each rewrites the whole INI store.
std::mutex& SaveMutex()
{
    // A function-local static is initialised once, thread-safely, on first use, so every
    // ServerSettingsArea of the process shares this mutex.
    static std::mutex m;
    return m;
}

}  // namespace

// Apart from the installation id callback, the arguments are kept as references, so the objects
// behind them must outlive this one.
ServerSettingsArea::ServerSettingsArea(HubContext& ctx, MailSender& mail, PushNotificationSender& push,
                                       std::function<std::string()> installation_id,
                                       std::atomic<bool>& updates_available, std::atomic<bool>& restart_requested)
    : ctx_(ctx),
      mail_(mail),
      push_(push),
      installation_id_(std::move(installation_id)),
      updates_available_(updates_available),
      restart_requested_(restart_requested)
{
}

Settings::Live ServerSettingsArea::LiveValues() const
{
    // One Live() result serves all the fields read from it, so a save on another thread cannot mix
    // old and new values among them.
    const auto current = ctx_.settings.Live();
    Settings::Live live;
    live.company = current->organisation_name;
    live.server_id = current->organisation_id;
    live.installation_id = installation_id_();
    live.address = current->address;
    live.admin_email = current->organisation_email;
    live.allow_register_on_client = ctx_.settings.allow_register_on_client;
    live.first_av_port = current->translator_start_port;
    live.translators_count = current->translator_count;
    live.max_output_bitrate = current->max_output_bitrate;
    live.record_enabled = current->recording_enabled;
    live.record_path = current->recording_path;
    live.record_mp3 = current->recording_mp3;
    live.storage_db_path = ctx_.db.storage;
    live.main_db_path = ctx_.db.main;
    return live;
}

std::string ServerSettingsArea::Document()
{
    const auto live = LiveValues();
    return Settings::Document(Settings::Current(live, true), live);
}

bool ServerSettingsArea::Save(std::string_view json, std::string& error)
{
    std::lock_guard lock(SaveMutex());
    // Read under the lock, so a second save starts from the results of the first.
    const Settings::Live before = LiveValues();
    Settings::Values v = Settings::Current(before, false);
    // Merge writes over v and Live has no IPv6 field, so the old flag must be copied here.
    const bool ipv6_before = v.use_ipv6;
    if (!Settings::Merge(json, v, error))
        return false;
    // Saving port 5060 over 5060 leaves the translators alone; 5070 over 5060 rebuilds them.
    const bool rebuild_translators = v.first_av_port != before.first_av_port ||
                                     v.translators_count != before.translators_count || v.use_ipv6 != ipv6_before;

    // The rows are staged first and committed only once the INI file holds the new values, so a
    // failure at either end leaves both as they were.
    EnterpriseSettingsStore enterprise(ctx_.db.main);
    // The INI store is still untouched here, so this exit has nothing to restore.
    if (!enterprise.Stage(v.company, v.server_id, v.admin_email, v.allow_register_on_client)) {
        ctx_.error_log->error("Processor::SaveAdminServerSettings :: the enterprise rows could not be written");
        error = "Settings could not be saved";
        return false;
    }
    const auto previous = Settings::WriteIni(v);
    // The rows are only staged at this point, so a failed flush needs no more than the old values
    // put back in memory.
    if (!kiv::config::flush()) {
        previous.Restore();
        ctx_.error_log->error("Processor::SaveAdminServerSettings :: the configuration file could not be written "
                          "({})",
                          kiv::config::get_error().message);
        error = "Settings could not be saved";
        return false;
    }
    // The file already holds the new values by now, so restoring memory must be followed by
    // another flush.
    if (!enterprise.Commit()) {
        previous.Restore();
        kiv::config::flush();
        ctx_.error_log->error("Processor::SaveAdminServerSettings :: the enterprise rows could not be committed");
        error = "Settings could not be saved";
        return false;
    }
    // Settings::Current prefers an environment variable to the INI value, so an override left in
    // place would hide what was just saved.
    Settings::RemoveEnvironmentOverrides();

    // Readers on other threads (logons, joins, media addresses, server information) take the new
    // values as one copy.
    LiveSettings live;
    live.organisation_name = v.company;
    live.organisation_id = v.server_id;
    live.bind_address = v.internal_address;
    live.address = v.address;
    live.organisation_email = v.admin_email;
    // The cast keeps 16 bits (65536 would become 0), so the range rules of Merge must come first.
    live.translator_start_port = static_cast<std::uint16_t>(v.first_av_port);
    live.translator_count = static_cast<std::uint16_t>(v.translators_count);
    live.max_output_bitrate = v.max_output_bitrate;
    live.recording_enabled = v.record_enabled;
    live.recording_path = v.record_path;
    live.recording_mp3 = v.record_mp3;
    ctx_.settings.SetLive(live);
    ctx_.settings.allow_register_on_client = v.allow_register_on_client;
    // The flag is only cleared here; switching the check back on leaves it as it is.
    if (v.disable_update_check)
        updates_available_ = false;
    if (rebuild_translators)
        ctx_.translators.Init(live.translator_count, live.translator_start_port, v.use_ipv6);
    // The senders take the saved settings at once, not at the restart: read them again.
    const Common::ServerConfig saved = Common::ServerConfig::Read();
    mail_.Configure(saved.mail);
    push_.Configure(saved.push);
    ctx_.system_log->info("Processor::SaveAdminServerSettings :: settings saved, restart requested");
    // Raised last, so whoever reacts to the flag finds the save fully applied.
    restart_requested_ = true;
    return true;
}

}  // namespace Processor
