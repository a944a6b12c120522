#include "hub/stores/ConferenceAccessStore.h"

#include "foundation/Db.h"

namespace Processor {

ConferenceAccessStore::ConferenceAccessStore(const std::string& main_db_path)
    : con_(std::make_unique<db::connection>(db::dbms::sqlite, main_db_path))
{
}

ConferenceAccessStore::~ConferenceAccessStore() = default;

std::optional<ConferenceAccessStore::Conference> ConferenceAccessStore::FindLive(std::string_view tag)
{
    db::query q(*con_);
    if (q.prepare("select id, founder_id from conferences where tag = ? and coalesce(deleted, 0) = 0") !=
            db::result::ok ||
        q.set(0, tag) != db::result::ok || !q.step())
        return std::nullopt;
    return Conference{q.get_int64(0), q.get_int64(1)};
}

std::uint32_t ConferenceAccessStore::MemberGrants(std::int64_t conference_id, std::int64_t client_id)
{
    db::query q(*con_);
    if (q.prepare("select grants from conference_clients where conference_id = ? and client_id = ?") !=
            db::result::ok ||
        q.set(0, static_cast<long long>(conference_id)) != db::result::ok ||
        q.set(1, static_cast<long long>(client_id)) != db::result::ok || !q.step())
        return 0;
    return static_cast<std::uint32_t>(q.get_int64(0));
}

}  // namespace Processor
