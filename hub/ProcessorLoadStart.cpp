// The start-up load: organisation settings, configuration overrides, conferences, users and the
// translators.
#include <spdlog/spdlog.h>

#include "foundation/Config.h"
#include "foundation/Db.h"
#include "hub/state/ConferenceContainer.h"
#include "hub/Processor.h"
#include "hub/UserGroups.h"
#include "hub/state/UserList.h"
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

// Reports nothing and never fails: a query that cannot run yields no rows.
void Processor::LoadStart()
{
    db::connection con(db::dbms::sqlite, ctx_.db.main);

    {
        db::query q(con);
        if (q.prepare("select key, value from enterprise") == db::result::ok) {
            while (q.step()) {
                const std::string key = q.get_string(0);
                std::string value = q.get_string(1);
                if (key == "name")
                    ctx_.settings.organisation_name = std::move(value);
                else if (key == "id")
                    ctx_.settings.organisation_id = std::move(value);
                else if (key == "email")
                    ctx_.settings.organisation_email = std::move(value);
                else if (key == "users_sort_type")
                    ctx_.settings.contacts_sorted_by_number = value == "1";
                else if (key == "allow_register_on_client")
                    ctx_.settings.allow_register_on_client = value == "1";
                else if (key == "show_number_on_contact_list")
                    ctx_.settings.show_number_in_contacts = value == "1";
            }
        }
    }

    ctx_.settings.address = Common::GetEnvConfigString("ZV_ADDR", "Network", "Address", ctx_.settings.address);
    ctx_.settings.bind_address = Common::GetEnvConfigString("ZV_BIND_ADDR", "Network", "BindAddress", ctx_.settings.address);
    ctx_.settings.translator_start_port = ReadPort("ZV_TRANSLATOR_START_PORT", "Translator", "StartPort", 5060);
    ctx_.settings.translator_count = ReadPort("ZV_TRANSLATORS_COUNT", "Translator", "Count", 1);
    ctx_.settings.max_output_bitrate = Common::GetEnvConfigInt("ZV_MAX_OUTPUT_BITRATE", "Translator", "MaxOutputBitrate", 0);
    ctx_.settings.recording_enabled = Common::GetEnvConfigInt("ZV_RECORD_ENABLED", "Recorder", "Enabled", 0) != 0;
    ctx_.settings.recording_path = Common::GetEnvConfigString("ZV_RECORD_PATH", "Recorder", "Path", "");
    ctx_.settings.recording_mp3 = Common::GetEnvConfigInt("ZV_RECORD_MP3", "Recorder", "MP3", 0) != 0;
    const int grace = Common::GetEnvConfigInt("ZV_STALE_SESSION_GRACE_SEC", "Network", "StaleSessionGraceSec", 20);
    ctx_.settings.stale_grace_sec = grace >= 0 ? grace : 20;

    {
        db::query conferences(con);
        db::query members(con);
        db::query member_values(con);
        const bool have_members =
            members.prepare("select client_id from conference_clients where conference_id = ?") == db::result::ok;
        // Grants and order of each member; missing rows and nulls read as 0.
        const bool have_values = member_values.prepare("select grants, rank from conference_clients where "
                                                       "conference_id = ? and client_id = ?") == db::result::ok;
        if (conferences.prepare("select tag, id, founder_id, name, descr, type, grants from conferences where "
                                "deleted is null") == db::result::ok) {
            while (conferences.step()) {
                const std::string tag = conferences.get_string(0);
                const std::int64_t id = conferences.get_int32(1);
                ctx_.conferences.AddConference(tag, id, conferences.get_string(3), conferences.get_string(4),
                                            static_cast<Proto::ConferenceType>(conferences.get_int32(5)),
                                            conferences.get_int32(2),
                                            static_cast<std::uint32_t>(conferences.get_int32(6)), false);
                if (!have_members)
                    continue;
                members.reset();
                members.set(0, id);
                while (members.step()) {
                    const std::int64_t client_id = members.get_int64(0);
                    std::uint32_t grants = 0;
                    std::uint32_t order = 0;
                    if (have_values) {
                        member_values.reset();
                        member_values.set(0, id);
                        member_values.set(1, client_id);
                        if (member_values.step()) {
                            grants = static_cast<std::uint32_t>(member_values.get_int32(0));
                            order = static_cast<std::uint32_t>(member_values.get_int32(1));
                        }
                    }
                    ctx_.conferences.AddMember(id, client_id, grants, order, false);
                }
            }
        }
    }

    {
        db::query users(con);
        if (users.prepare("select id, type, number, login, password, name, grants, time_limit from clients where "
                          "deleted is null") == db::result::ok) {
            while (users.step()) {
                const std::int64_t id = users.get_int64(0);
                ctx_.users.AddUser(id, static_cast<Proto::MemberType>(users.get_int32(1)), users.get_int32(2),
                                users.get_string(3), users.get_string(4), users.get_string(5),
                                LoadStartUserGroups(con, id), static_cast<std::uint32_t>(users.get_int32(6)),
                                static_cast<std::uint64_t>(users.get_int64(7)));
            }
        }
    }

    const bool ipv6 = Common::GetEnvConfigInt("ZV_IPv6", "Network", "UseIPv6", 0) != 0;
    ctx_.translators.Init(ctx_.settings.translator_count, ctx_.settings.translator_start_port, ipv6);
}

std::vector<Proto::Group> Processor::GetUserGroups(std::int64_t client_id)
{
    db::connection con(db::dbms::sqlite, ctx_.db.main);
    return LoadStartUserGroups(con, client_id);
}

}  // namespace Processor
