// The start-up load: organisation settings, configuration overrides, conferences, users and the
// translators.
#include <limits>

#include <spdlog/spdlog.h>

#include "state/ConferenceContainer.h"
#include "hub/Processor.h"
#include "hub/stores/StartLoadStore.h"
#include "state/UserList.h"
#include "media/TranslatorPool.h"
#include "security/Kerberos.h"

namespace Processor {

namespace {

// Configuration numbers that must fit an unsigned 16-bit member keep the default otherwise.
std::uint16_t Port(int value, std::uint16_t otherwise)
{
    // An out-of-range number is replaced instead of being cut to 16 bits: 70000 would otherwise
    // turn into 4464. Zero is accepted as it stands.
    return value >= 0 && value <= 65535 ? static_cast<std::uint16_t>(value) : otherwise;
}

}  // namespace

bool Processor::LoadStart()
{
    return ctx_.LoadStart();
}

bool HubContext::LoadStart()
{
    StartLoadStore store(db.main);
    // Changes are collected in a copy and published by a single SetLive, so no half-filled set
    // goes out. The plain members of `settings` are written directly.
    LiveSettings live = *settings.Live();
    // An unknown key is skipped, and a setting whose key is absent keeps the value it had.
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

    const auto& media = config.media;
    live.address = config.network.address;
    live.bind_address = config.network.bind_address;
    live.translator_start_port = Port(media.translator_start_port, 5060);
    live.translator_count = Port(media.translator_count, 1);
    live.max_output_bitrate = media.max_output_bitrate;
    live.recording_enabled = media.recording_enabled;
    live.recording_path = media.recording_path;
    live.recording_mp3 = media.recording_mp3;
    // Copied out because the next statement moves `live` away, while the translators need both
    // numbers at the very end.
    const std::uint16_t translator_count = live.translator_count, translator_start_port = live.translator_start_port;
    settings.SetLive(std::move(live));
    const int grace = config.network.stale_session_grace_sec;
    // Zero is a valid grace period; only a negative number gives 20.
    settings.stale_grace_sec = grace >= 0 ? grace : 20;
    const int per_user = config.network.sessions_per_user;
    // Zero or less means no limit, expressed as the largest possible count so that a comparison
    // needs no special case.
    settings.sessions_per_user =
        per_user > 0 ? static_cast<std::size_t>(per_user) : std::numeric_limits<std::size_t>::max();
    const int chat_max = config.chat.max_message_bytes;
    settings.chat_max_message_bytes = chat_max > 0 ? static_cast<std::size_t>(chat_max) : 65536;
    const int chat_hourly = config.chat.bytes_per_user_per_hour;
    // Here a number that isn't positive becomes 0, whereas the message size above falls back to
    // 65536.
    settings.chat_bytes_per_user_per_hour = chat_hourly > 0 ? static_cast<std::uint64_t>(chat_hourly) : 0;
    settings.kerberos_realm = Auth::SingleSignOnRealm();

    for (const StoredConference& c : store.Conferences()) {
        // The conference has to exist before its members, who are added to it by id.
        conferences.AddConference(c.tag, c.id, c.name, c.descr, static_cast<Proto::ConferenceType>(c.type),
                                       c.founder_id, c.grants, false);
        for (const StoredMember& m : c.members)
            conferences.AddMember(c.id, m.client_id, m.grants, m.order, false);
    }
    for (StoredUser& u : store.Users())
        users.AddUser(u.id, static_cast<Proto::MemberType>(u.type), u.number, u.login, u.password, u.name,
                           std::move(u.groups), u.grants, u.time_limit);

    // The hosts are handed over before Init starts the translators.
    translators.SetHosts(clients.Hosts());
    translators.Init(translator_count, translator_start_port, config.network.use_ipv6);
    // Asked last, so that the answer covers all the reads above. What was loaded stays in place
    // even when it is false.
    return store.whole();
}

}  // namespace Processor
