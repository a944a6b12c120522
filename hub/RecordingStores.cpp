/*
 * Reads and writes recording rows in one SQLite database, changes the scope of blobs in a second,
 * and lists service account ids from a third path. Each function opens its own connection, so the
 * store keeps nothing between calls but path_. A set from ServiceAccountUsers has the type
 * MoveBlobsToScope takes as owners.
 */
#include "hub/RecordingStores.h"

#include "foundation/Db.h"
#include "hub/DbWrite.h"

namespace Processor {

// Tests only that the database opens, not that the recordings table exists.
bool RecordingsStore::Usable(std::string& error) const
{
    db::connection con(db::dbms::sqlite, path_);
    if (con.is_ok())
        return true;
    // The message pointer may be null, and a std::string cannot be assigned from null.
    error = con.get_error_message() ? con.get_error_message() : "";
    return false;
}

// A failed open, a failed prepare and a missing row all give nullopt; Usable can tell the first
// apart.
std::optional<RecordingsStore::Stored> RecordingsStore::Find(const std::string& id) const
{
    db::connection con(db::dbms::sqlite, path_);
    db::query q(con);
    if (!con.is_ok() || q.prepare("select created_at, artifact_json from recordings where id = ?") != db::result::ok)
        return std::nullopt;
    q.set(0, id);
    if (!q.step())
        return std::nullopt;
    return Stored{q.get_int64(0), q.get_string(1)};
}

// A row with the same id is replaced whole, created_at included, so a caller that wants to keep
// the old creation time must read it through Find first. When the result is unavailable, code and
// error are left untouched.
RecordingsStore::Result RecordingsStore::Put(const RecordingRow& r, int& code, std::string& error) const
{
    db::connection con(db::dbms::sqlite, path_);
    if (!con.is_ok())
        return Result::unavailable;
    WriteTransaction tx(con);
    db::query q(con);
    code = q.prepare(
        "insert or replace into recordings (id, job_id, conference_tag, conference_session_id, profile, status, "
        "started_at_ms, ended_at_ms, duration_ms, output_dir, report_blob_id, report_url, report_jsonl_blob_id, "
        "report_jsonl_url, manifest_blob_id, manifest_url, events_blob_id, events_url, artifact_json, created_at, "
        "updated_at) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (code != db::result::ok) {
        error = con.get_error_message();
        return Result::prepare_failed;
    }
    // The binds follow the column list by position: i runs from 0 to 20 for 21 placeholders. A new
    // column needs its bind at the same place in this order.
    std::size_t i = 0;
    for (const std::string* text : {&r.id, &r.job_id, &r.conference_tag})
        q.set(i++, *text);
    q.set(i++, r.conference_session_id);
    q.set(i++, r.profile);
    q.set(i++, r.status);
    q.set(i++, r.started_at_ms);
    q.set(i++, r.ended_at_ms);
    q.set(i++, r.duration_ms);
    for (const std::string* text : {&r.output_dir, &r.report_blob_id, &r.report_url, &r.report_jsonl_blob_id,
                                    &r.report_jsonl_url, &r.manifest_blob_id, &r.manifest_url, &r.events_blob_id,
                                    &r.events_url, &r.artifact_json})
        q.set(i++, *text);
    q.set(i++, r.created_at);
    q.set(i++, r.updated_at);
    // Short-circuiting keeps the order: no insert without a begun transaction, no commit after a
    // failed step.
    if (!tx.Begun() || !StepDone(q) || !tx.Commit()) {
        code = con.get_result();
        error = con.get_error_message();
        return Result::write_failed;
    }
    return Result::ok;
}

// usable reports only the open; a failed prepare leaves it true with an empty list. Rows with a
// null tag are left out too, since null != '' is not true in SQL.
std::vector<std::pair<std::string, std::string>> RecordingsStore::TaggedArtifacts(bool& usable) const
{
    std::vector<std::pair<std::string, std::string>> out;
    db::connection con(db::dbms::sqlite, path_);
    usable = con.is_ok();
    db::query q(con);
    if (!usable ||
        q.prepare("select conference_tag, artifact_json from recordings where conference_tag != ''") != db::result::ok)
        return out;
    while (q.step())
        out.emplace_back(q.get_string(0), q.get_string(1));
    return out;
}

// False means only that the database did not open. True also covers empty input and a statement
// that could not be prepared, so it does not prove that blobs moved.
bool MoveBlobsToScope(const std::string& storage_db, const std::vector<std::pair<std::string, std::string>>& id_scope,
                      const std::set<std::int64_t>& owners, std::int64_t now_sec)
{
    db::connection con(db::dbms::sqlite, storage_db);
    if (!con.is_ok())
        return false;
    if (id_scope.empty() || owners.empty())
        return true;
    WriteTransaction tx(con);
    db::query q(con);
    // coalesce lets rows with a null scope match; a bare comparison with null would skip them.
    // Blobs already in the target scope keep their updated_at.
    if (q.prepare("update blobs set scope = ?, updated_at = ? where id = ? and state = 1 and "
                  "coalesce(scope, '') != ? and owner_id = ?") != db::result::ok)
        return true;
    for (const auto& [id, scope] : id_scope) {
        // One update per pair: 3 ids and 2 owners make 6 runs of the same statement, reset after
        // each so it can be bound again.
        for (const std::int64_t owner : owners) {
            q.set(0, scope);
            q.set(1, now_sec);
            q.set(2, id);
            q.set(3, scope);
            q.set(4, owner);
            StepDone(q);
            q.reset();
        }
    }
    tx.Commit();
    return true;
}

// On failure the set is empty, and MoveBlobsToScope then changes nothing.
std::set<std::int64_t> ServiceAccountUsers(const std::string& main_db)
{
    std::set<std::int64_t> out;
    db::connection con(db::dbms::sqlite, main_db);
    db::query q(con);
    if (con.is_ok() && q.prepare("select client_id from service_accounts") == db::result::ok)
        while (q.step())
            out.insert(q.get_int64(0));
    return out;
}

}  // namespace Processor
