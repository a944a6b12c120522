/*
 * Answers an access check over one connection that the object opens when built and keeps for its
 * lifetime. FindLive turns a tag into a conference id, and MemberGrants takes that id, so a caller
 * asks in that order.
 */
#include "hub/stores/ConferenceAccessStore.h"

#include "foundation/Db.h"
#include "hub/stores/Rows.h"

namespace Processor {

ConferenceAccessStore::ConferenceAccessStore(const std::string& main_db_path)
    : con_(std::make_unique<db::connection>(db::dbms::sqlite, main_db_path))
{
}

ConferenceAccessStore::~ConferenceAccessStore() = default;

std::optional<ConferenceAccessStore::Conference> ConferenceAccessStore::FindLive(std::string_view tag)
{
    std::optional<Conference> found;
    // A null and a 0 in deleted both count as live.
    Stores::ReadRow(*con_, "select id, founder_id from conferences where tag = ? and coalesce(deleted, 0) = 0", {tag},
                    [&](db::query& q) { found = Conference{q.get_int64(0), q.get_int64(1)}; });
    return found;
}

std::uint32_t ConferenceAccessStore::MemberGrants(std::int64_t conference_id, std::int64_t client_id)
{
    // Stays 0 without a row, so a member whose stored grants are 0 looks the same as a stranger.
    std::uint32_t grants = 0;
    Stores::ReadRow(*con_, "select grants from conference_clients where conference_id = ? and client_id = ?",
                    {static_cast<long long>(conference_id), static_cast<long long>(client_id)},
                    [&](db::query& q) { grants = static_cast<std::uint32_t>(q.get_int64(0)); });
    return grants;
}

}  // namespace Processor
