/*
 * Loads settings, conferences and users from main.db into plain structs over one connection that
 * the object owns. The three loads can run in any order; they share whole_, which starts true and
 * stays false once a load has cleared it, so it is worth asking only after the last one. Rows read
 * before a failure are still returned. Conferences and users run further queries on the same
 * connection while their outer query is still being stepped.
 */
#include "hub/stores/StartLoadStore.h"

#include "foundation/Db.h"
#include "foundation/Screen.h"
#include "hub/stores/Rows.h"
#include "hub/stores/UserGroups.h"

namespace Processor {

StartLoadStore::StartLoadStore(const std::string& main_db_path)
    : con_(std::make_unique<db::connection>(db::dbms::sqlite, main_db_path))
{
}

// Defined here because the header only declares db::connection, and unique_ptr needs the complete
// type to delete it.
StartLoadStore::~StartLoadStore() = default;

std::vector<std::pair<std::string, std::string>> StartLoadStore::OrganisationSettings()
{
    std::vector<std::pair<std::string, std::string>> settings;
    // The query stands left of && so that it runs even when an earlier load has failed; whole_ on
    // the right keeps that earlier failure.
    whole_ = Stores::ForEachRow(*con_, "select key, value from enterprise", {},
                                [&](db::query& q) { settings.emplace_back(q.get_string(0), q.get_string(1)); }) &&
             whole_;
    return settings;
}

std::vector<StoredConference> StartLoadStore::Conferences()
{
    std::vector<StoredConference> out;
    db::query conferences(*con_);
    // The two inner statements are prepared once and then rerun for each conference and each
    // member.
    db::query members(*con_);
    db::query member_values(*con_);
    const bool have_members =
        members.prepare("select client_id from conference_clients where conference_id = ?") == db::result::ok;
    const bool have_values = member_values.prepare("select grants, rank from conference_clients where "
                                                   "conference_id = ? and client_id = ?") == db::result::ok;
    // If one of the three statements can't be prepared, no conference is returned at all, rather
    // than conferences that lack their members.
    if (conferences.prepare("select tag, id, founder_id, name, descr, type, grants from conferences where "
                            "deleted is null") != db::result::ok ||
        !have_members || !have_values) {
        whole_ = false;
        return out;
    }
    // The right-hand whole_ is read after the last row, so a failure noted inside the callback
    // survives the assignment. With the operands swapped it would be read too early and lost.
    whole_ = Stores::ForEachRow(conferences, [&](db::query& row) {
        // The reference holds for the whole callback, since nothing else is added to out until the
        // next row.
        StoredConference& c = out.emplace_back();
        c.tag = row.get_string(0);
        c.id = row.get_int32(1);
        c.founder_id = row.get_int32(2);
        c.name = row.get_string(3);
        c.descr = row.get_string(4);
        c.type = row.get_int32(5);
        // The cast keeps the 32 bits as they are: a stored -1 becomes 4294967295.
        c.grants = static_cast<std::uint32_t>(row.get_int32(6));
        // SQLite refuses new values on a statement that is still being stepped, so it is reset
        // before each bind.
        members.reset();
        if (!Stores::Bind(members, {static_cast<long long>(c.id)})) {
            whole_ = false;
            return;
        }
        whole_ = Stores::ForEachRow(members, [&](db::query& member) {
            // The member is added before its values are read. A failed read therefore leaves it in
            // the list with grants and order 0 and clears whole_; a row that isn't found leaves
            // the same zeros but is no failure.
            StoredMember& m = c.members.emplace_back();
            m.client_id = member.get_int64(0);
            member_values.reset();
            if (!Stores::Bind(member_values, {static_cast<long long>(c.id), static_cast<long long>(m.client_id)}) ||
                Stores::ReadRow(member_values, [&](db::query& values) {
                    m.grants = static_cast<std::uint32_t>(values.get_int32(0));
                    m.order = static_cast<std::uint32_t>(values.get_int32(1));
                }) == Stores::Lookup::failed)
                whole_ = false;
        }) && whole_;
    }) && whole_;
    return out;
}

std::vector<StoredUser> StartLoadStore::Users()
{
    std::vector<StoredUser> out;
    db::query users(*con_);
    if (users.prepare("select id, type, number, login, password, name, grants, time_limit from clients where "
                      "deleted is null") != db::result::ok) {
        whole_ = false;
        return out;
    }
    whole_ = Stores::ForEachRow(users, [&](db::query& row) {
        StoredUser& u = out.emplace_back();
        u.id = row.get_int64(0);
        u.type = row.get_int32(1);
        u.number = row.get_int32(2);
        u.login = Common::HTML::Unscreen(row.get_string(3));
        u.password = row.get_string(4);
        u.name = row.get_string(5);
        u.grants = static_cast<std::uint32_t>(row.get_int32(6));
        u.time_limit = static_cast<std::uint64_t>(row.get_int64(7));
        // Runs its own queries on this connection for each user, while the users query is still
        // open.
        u.groups = LoadStartUserGroups(*con_, u.id);
    }) && whole_;
    return out;
}

}  // namespace Processor
