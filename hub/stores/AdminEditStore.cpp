/*
 * Reads the clients table through a connection held by the store: a single live account's guid, or
 * every row handed to a callback one at a time.
 */
#include "hub/stores/AdminEditStore.h"

#include "foundation/Db.h"
#include "hub/stores/Rows.h"

namespace Processor {

AdminEditStore::AdminEditStore(const std::string& main_db_path)
    : con_(std::make_unique<db::connection>(db::dbms::sqlite, main_db_path))
{
}

AdminEditStore::~AdminEditStore() = default;

bool AdminEditStore::AccountGuid(std::int64_t id, std::string& guid)
{
    // ifnull turns an unlinked account's NULL into an empty text, so it still counts as found.
    // `guid` keeps its old value when no row matches.
    return Stores::ReadRow(*con_, "select ifnull(guid, '') from clients where id = ? and deleted is null",
                           {static_cast<long long>(id)},
                           [&](db::query& q) { guid = q.get_string(0); }) == Stores::Lookup::found;
}

void AdminEditStore::ForEachAccountByName(const std::function<void(const ListedAccount&)>& f)
{
    Stores::ForEachRow(*con_, "select id, login, name, number, deleted from clients order by name", {},
                       [&](db::query& q) {
                           ListedAccount a;
                           a.id = q.get_int64(0);
                           a.login = q.get_string(1);
                           a.name = q.get_string(2);
                           a.number = q.get_int32(3);
                           // NULL and 0 both mean not deleted.
                           a.deleted = !q.get_null(4) && q.get_int64(4) != 0;
                           f(a);
                       });
}

}  // namespace Processor
