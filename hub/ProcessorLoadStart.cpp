// The start-up load: organisation settings, configuration overrides, conferences, users and the
// translators.
#include <spdlog/spdlog.h>

#include "foundation/Config.h"
#include "state/ConferenceContainer.h"
#include "hub/Processor.h"
#include "hub/stores/StartLoadStore.h"
#include "state/UserList.h"
#include "media/TranslatorPool.h"

namespace Processor {

namespace {

// Configuration numbers that must fit an unsigned 16-bit member keep the current value otherwise.
std::uint16_t ReadPort(const char* env, const char* section, const char* key, std::uint16_t current)
{
    const int value = Common::GetEnvConfigInt(env, section, key, current);
    return value >= 0 && value <= 65535 ? static_cast<std::uint16_t>(value) : current;
}

}  // namespace

void Processor::LoadStart()
{
    ctx_.LoadStart();
}

void HubContext::LoadStart()
{
    StartLoadStore store(db.main);
    LiveSettings live = *settings.Live();
    for (auto& [key, value] : store.OrganisationSettings()) {
        if (key == "name")
            live.organisation_name = std::move(value);
        else if (key == "id")
            live.organisation_id = std::move(value);
        else if (key == "email")
            live.organisation_email = std::move(value);
        else if (key == "users_sort_type")
            settings.contacts_sorted_by_number = value == "1";
        else if (key == "allow_register_on_client")
            settings.allow_register_on_client = value == "1";
        else if (key == "show_number_on_contact_list")
            settings.show_number_in_contacts = value == "1";
    }

    live.address = Common::GetEnvConfigString("ZV_ADDR", "Network", "Address", live.address);
    live.bind_address = Common::GetEnvConfigString("ZV_BIND_ADDR", "Network", "BindAddress", live.address);
    live.translator_start_port = ReadPort("ZV_TRANSLATOR_START_PORT", "Translator", "StartPort", 5060);
    live.translator_count = ReadPort("ZV_TRANSLATORS_COUNT", "Translator", "Count", 1);
    live.max_output_bitrate = Common::GetEnvConfigInt("ZV_MAX_OUTPUT_BITRATE", "Translator", "MaxOutputBitrate", 0);
    live.recording_enabled = Common::GetEnvConfigInt("ZV_RECORD_ENABLED", "Recorder", "Enabled", 0) != 0;
    live.recording_path = Common::GetEnvConfigString("ZV_RECORD_PATH", "Recorder", "Path", "");
    live.recording_mp3 = Common::GetEnvConfigInt("ZV_RECORD_MP3", "Recorder", "MP3", 0) != 0;
    const std::uint16_t translator_count = live.translator_count, translator_start_port = live.translator_start_port;
    settings.SetLive(std::move(live));
    const int grace = Common::GetEnvConfigInt("ZV_STALE_SESSION_GRACE_SEC", "Network", "StaleSessionGraceSec", 20);
    settings.stale_grace_sec = grace >= 0 ? grace : 20;
    const int chat_max = Common::GetEnvConfigInt("ZV_CHAT_MAX_MESSAGE_BYTES", "Chat", "MaxMessageBytes", 65536);
    settings.chat_max_message_bytes = chat_max > 0 ? static_cast<std::size_t>(chat_max) : 65536;

    for (const StoredConference& c : store.Conferences()) {
        conferences.AddConference(c.tag, c.id, c.name, c.descr, static_cast<Proto::ConferenceType>(c.type),
                                       c.founder_id, c.grants, false);
        for (const StoredMember& m : c.members)
            conferences.AddMember(c.id, m.client_id, m.grants, m.order, false);
    }
    for (StoredUser& u : store.Users())
        users.AddUser(u.id, static_cast<Proto::MemberType>(u.type), u.number, u.login, u.password, u.name,
                           std::move(u.groups), u.grants, u.time_limit);

    const bool ipv6 = Common::GetEnvConfigInt("ZV_IPv6", "Network", "UseIPv6", 0) != 0;
    translators.Init(translator_count, translator_start_port, ipv6);
}

std::vector<Proto::Group> Processor::GetUserGroups(std::int64_t client_id)
{
    return StartLoadStore(ctx_.db.main).UserGroups(client_id);
}

}  // namespace Processor
