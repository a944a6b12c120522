#include "hub/stores/StartLoadStore.h"

#include "foundation/Db.h"
#include "hub/stores/UserGroups.h"

namespace Processor {

StartLoadStore::StartLoadStore(const std::string& main_db_path)
    : con_(std::make_unique<db::connection>(db::dbms::sqlite, main_db_path))
{
}

StartLoadStore::~StartLoadStore() = default;

std::vector<std::pair<std::string, std::string>> StartLoadStore::OrganisationSettings()
{
    std::vector<std::pair<std::string, std::string>> settings;
    db::query q(*con_);
    if (q.prepare("select key, value from enterprise") == db::result::ok)
        while (q.step())
            settings.emplace_back(q.get_string(0), q.get_string(1));
    return settings;
}

std::vector<StoredConference> StartLoadStore::Conferences()
{
    std::vector<StoredConference> out;
    db::query conferences(*con_);
    db::query members(*con_);
    db::query member_values(*con_);
    const bool have_members =
        members.prepare("select client_id from conference_clients where conference_id = ?") == db::result::ok;
    const bool have_values = member_values.prepare("select grants, rank from conference_clients where "
                                                   "conference_id = ? and client_id = ?") == db::result::ok;
    if (conferences.prepare("select tag, id, founder_id, name, descr, type, grants from conferences where "
                            "deleted is null") != db::result::ok)
        return out;
    while (conferences.step()) {
        StoredConference c;
        c.tag = conferences.get_string(0);
        c.id = conferences.get_int32(1);
        c.founder_id = conferences.get_int32(2);
        c.name = conferences.get_string(3);
        c.descr = conferences.get_string(4);
        c.type = conferences.get_int32(5);
        c.grants = static_cast<std::uint32_t>(conferences.get_int32(6));
        if (have_members) {
            members.reset();
            members.set(0, c.id);
            while (members.step()) {
                StoredMember m;
                m.client_id = members.get_int64(0);
                if (have_values) {
                    member_values.reset();
                    member_values.set(0, c.id);
                    member_values.set(1, m.client_id);
                    if (member_values.step()) {
                        m.grants = static_cast<std::uint32_t>(member_values.get_int32(0));
                        m.order = static_cast<std::uint32_t>(member_values.get_int32(1));
                    }
                }
                c.members.push_back(m);
            }
        }
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<StoredUser> StartLoadStore::Users()
{
    std::vector<StoredUser> out;
    db::query users(*con_);
    if (users.prepare("select id, type, number, login, password, name, grants, time_limit from clients where "
                      "deleted is null") != db::result::ok)
        return out;
    while (users.step()) {
        StoredUser u;
        u.id = users.get_int64(0);
        u.type = users.get_int32(1);
        u.number = users.get_int32(2);
        u.login = users.get_string(3);
        u.password = users.get_string(4);
        u.name = users.get_string(5);
        u.grants = static_cast<std::uint32_t>(users.get_int32(6));
        u.time_limit = static_cast<std::uint64_t>(users.get_int64(7));
        u.groups = LoadStartUserGroups(*con_, u.id);
        out.push_back(std::move(u));
    }
    return out;
}

}  // namespace Processor
