/*
 * Reads and writes recording rows, and moves the blobs that belong to recordings into their
 * scopes. The calls share no open state: RecordingStore holds just a path, and the free functions
 * take theirs as an argument. Moving blobs is split in two: OwnersOfBlobsToMove tells whose blobs
 * are waiting, and MoveBlobsToScope then changes those of the owners it is handed.
 * ServiceAccountUsers returns a set of the same type, so the caller can compare the two before the
 * move. How failure shows differs by call, from an error text to a result that is merely empty or
 * short.
 */
#include "hub/stores/RecordingStore.h"

#include "foundation/Db.h"
#include "hub/stores/Rows.h"

namespace Processor {

bool RecordingStore::Usable(std::string& error) const
{
    // Opening is the whole test: no table is queried, so a database without a recordings table can
    // pass.
    db::connection con(db::dbms::sqlite, path_);
    if (con.is_ok())
        return true;
    // The message may be a null pointer, from which a std::string must not be built.
    error = con.get_error_message() ? con.get_error_message() : "";
    return false;
}

std::optional<RecordingStore::Stored> RecordingStore::Find(const std::string& id) const
{
    db::connection con(db::dbms::sqlite, path_);
    std::optional<Stored> found;
    // A database that does not open, a failed read and an unknown id all leave `found` empty, so
    // nullopt alone does not prove that the recording is absent.
    if (con.is_ok())
        Stores::ReadRow(con, "select created_at, artifact_json from recordings where id = ?", {id},
                        [&](db::query& q) { found = Stored{q.get_int64(0), q.get_string(1)}; });
    return found;
}

bool RecordingStore::Latest(std::size_t limit, std::vector<RecordingRow>& rows, std::string& error) const
{
    rows.clear();
    db::connection con(db::dbms::sqlite, path_);
    if (!con.is_ok()) {
        error = con.get_error_message() ? con.get_error_message() : "";
        return false;
    }
    db::query list(con);
    // The statement is prepared here rather than by the ForEachRow overload that takes SQL,
    // because that one returns the same false for a failed prepare and for a read that stops, and
    // the two end differently here. In the ordering, nullif turns a 0 time into null so that
    // coalesce passes on to the next: ended 0 and started 5000 sorts by 5000, and with both 0
    // updated_at decides.
    if (list.prepare("select id, job_id, conference_tag, conference_session_id, profile, status, started_at_ms, "
                  "ended_at_ms, duration_ms, output_dir, report_blob_id, report_url, report_jsonl_blob_id, "
                  "report_jsonl_url, manifest_blob_id, manifest_url, events_blob_id, events_url, artifact_json, "
                  "created_at, updated_at from recordings order by coalesce(nullif(ended_at_ms, 0), "
                  "nullif(started_at_ms, 0), updated_at) desc, updated_at desc limit ?") != db::result::ok ||
        !Stores::Bind(list, {static_cast<long long>(limit)}))
        return true;  // a table that cannot be read lists nothing
    // A read that stops part way is reported, not shown as a shorter list.
    const bool read = Stores::ForEachRow(list, [&](db::query& q) {
        // The column numbers follow the select list, so a column added in its middle shifts every
        // index after it.
        RecordingRow& r = rows.emplace_back();
        r.id = q.get_string(0);
        r.job_id = q.get_string(1);
        r.conference_tag = q.get_string(2);
        r.conference_session_id = q.get_int64(3);
        r.profile = q.get_string(4);
        r.status = q.get_string(5);
        r.started_at_ms = q.get_int64(6);
        r.ended_at_ms = q.get_int64(7);
        r.duration_ms = q.get_int64(8);
        r.output_dir = q.get_string(9);
        r.report_blob_id = q.get_string(10);
        r.report_url = q.get_string(11);
        r.report_jsonl_blob_id = q.get_string(12);
        r.report_jsonl_url = q.get_string(13);
        r.manifest_blob_id = q.get_string(14);
        r.manifest_url = q.get_string(15);
        r.events_blob_id = q.get_string(16);
        r.events_url = q.get_string(17);
        r.artifact_json = q.get_string(18);
        r.created_at = q.get_int64(19);
        r.updated_at = q.get_int64(20);
    });
    if (read)
        return true;
    // Drops the rows read before the failure, so that false always comes with an empty list.
    rows.clear();
    error = con.get_error_message() ? con.get_error_message() : "";
    return false;
}

bool RecordingStore::Put(const RecordingRow& r, Stores::WriteError& error) const
{
    db::connection con(db::dbms::sqlite, path_);
    Stores::Write write(con);
    // The values are bound by position and must keep the order of the column list. A replaced row
    // is replaced whole: created_at and every other column come from `r`, so a caller that wants
    // to keep an old value has to read it first, as Find allows for created_at and artifact_json.
    write.Step("recording",
               "insert or replace into recordings (id, job_id, conference_tag, conference_session_id, profile, status, "
               "started_at_ms, ended_at_ms, duration_ms, output_dir, report_blob_id, report_url, "
               "report_jsonl_blob_id, report_jsonl_url, manifest_blob_id, manifest_url, events_blob_id, events_url, "
               "artifact_json, created_at, updated_at) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
               "?, ?, ?)",
               {r.id, r.job_id, r.conference_tag, r.conference_session_id, r.profile, r.status, r.started_at_ms,
                r.ended_at_ms, r.duration_ms, r.output_dir, r.report_blob_id, r.report_url, r.report_jsonl_blob_id,
                r.report_jsonl_url, r.manifest_blob_id, r.manifest_url, r.events_blob_id, r.events_url,
                r.artifact_json, r.created_at, r.updated_at});
    if (write.Commit())
        return true;
    error = write.failure();
    return false;
}

std::vector<std::pair<std::string, std::string>> RecordingStore::TaggedArtifacts(bool& usable) const
{
    std::vector<std::pair<std::string, std::string>> out;
    db::connection con(db::dbms::sqlite, path_);
    // `usable` also turns false when the select fails or stops part way, and the rows read until
    // then are still returned. A null tag is left out like an empty one, because comparing null
    // with != is never true in SQL.
    usable = con.is_ok() &&
             Stores::ForEachRow(con, "select conference_tag, artifact_json from recordings where conference_tag != ''",
                                {}, [&](db::query& q) { out.emplace_back(q.get_string(0), q.get_string(1)); });
    return out;
}

std::set<std::int64_t> OwnersOfBlobsToMove(const std::string& storage_db,
                                           const std::vector<std::pair<std::string, std::string>>& id_scope)
{
    std::set<std::int64_t> owners;
    db::connection con(db::dbms::sqlite, storage_db);
    if (!con.is_ok())
        return owners;
    // coalesce lets a blob with a null scope count as not yet moved, since a bare null != 'a'
    // would skip it. The set holds an owner once however many of the blobs are his, and it is also
    // empty when the database does not open.
    for (const auto& [id, scope] : id_scope)
        Stores::ReadRow(con, "select owner_id from blobs where id = ? and state = 1 and coalesce(scope, '') != ?",
                        {id, scope}, [&](db::query& q) { owners.insert(q.get_int64(0)); });
    return owners;
}

std::vector<std::pair<std::string, std::int64_t>> RecordingStore::TaggedSince(std::int64_t since_ms) const
{
    std::vector<std::pair<std::string, std::int64_t>> out;
    db::connection con(db::dbms::sqlite, path_);
    // The bound is inclusive: since_ms = 1000 takes a row created at 1000. A failed open or read
    // is not reported, so the list may be empty or end early.
    if (con.is_ok())
        Stores::ForEachRow(con,
                           "select artifact_json, created_at from recordings where conference_tag != '' and "
                           "created_at >= ? order by created_at",
                           {static_cast<long long>(since_ms)},
                           [&](db::query& q) { out.emplace_back(q.get_string(0), q.get_int64(1)); });
    return out;
}

bool MoveBlobsToScope(const std::string& storage_db, const std::vector<std::pair<std::string, std::string>>& id_scope,
                      const std::set<std::int64_t>& owners, std::int64_t now_sec)
{
    db::connection con(db::dbms::sqlite, storage_db);
    if (!con.is_ok())
        return false;
    // With no pairs or no owners there is nothing to move, which counts as success, though only
    // after the database has opened.
    if (id_scope.empty() || owners.empty())
        return true;
    Stores::Write write(con);
    // Queues one update for each pair and owner, so 3 blobs and 2 owners make 6 statements. The
    // conditions of OwnersOfBlobsToMove are tested again here, so a blob that has meanwhile left
    // state 1 or reached its scope keeps its row and its updated_at, and a second run changes
    // nothing.
    for (const auto& [id, scope] : id_scope)
        for (const long long owner : owners)
            write.Step("blob scope",
                       "update blobs set scope = ?, updated_at = ? where id = ? and state = 1 and "
                       "coalesce(scope, '') != ? and owner_id = ?",
                       {scope, static_cast<long long>(now_sec), id, scope, owner});
    write.Commit();
    return true;
}

std::set<std::int64_t> ServiceAccountUsers(const std::string& main_db)
{
    std::set<std::int64_t> out;
    db::connection con(db::dbms::sqlite, main_db);
    // Accounts that share a client_id collapse into one entry. A table that cannot be read looks
    // the same as one without accounts.
    if (con.is_ok())
        Stores::ForEachRow(con, "select client_id from service_accounts", {},
                           [&](db::query& q) { out.insert(q.get_int64(0)); });
    return out;
}

}  // namespace Processor
