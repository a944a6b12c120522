/*
 * Keeps the rows of stored objects, their upload sessions, read scopes and markers in the storage
 * database, and looks up messages that link to objects in the history database. Methods open a
 * connection of their own; writes to the storage database hold write_mutex_ and run as one
 * Stores::Write. An upload starts in InsertUpload with state 0, grows through AdvanceUpload and
 * becomes ready, state 1, in CompleteUpload; Attach then moves it out of the 'upload' scope. What
 * stays pending or unattached too long is listed by PendingBefore and OrphansBefore and removed by
 * DeleteCollected.
 */
#include "hub/stores/BlobStore.h"

#include <mutex>
#include <optional>

#include "foundation/Db.h"
#include "hub/stores/ChatHistoryStore.h"
#include "hub/stores/Rows.h"

namespace Processor {

namespace {

// LiveLinkers leaves out messages with this status, so a deleted message does not count as a link.
constexpr int kDeletedStatus = 6;

// Bound values are signed 64-bit, so sizes and ids of either signedness pass through here. An
// unsigned value of 2^63 or more turns negative, and U64 would read it back as 0.
long long Int(std::int64_t v) { return static_cast<long long>(v); }
long long Int(std::uint64_t v) { return static_cast<long long>(v); }

std::uint64_t U64(db::query& q, size_t column)
{
    // A plain cast would turn a stored -1 into 18446744073709551615, a size that passes every
    // lower limit.
    const long long v = q.get_int64(column);
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

// Runs a statement that selects the id and object key and has one placeholder. `limit` is the time
// bound to it, not a number of rows. A read that fails midway returns the rows gathered so far.
std::vector<KeyedBlob> KeyedList(const std::string& path, std::string_view sql, std::int64_t limit)
{
    std::vector<KeyedBlob> out;
    db::connection con(db::dbms::sqlite, path);
    Stores::ForEachRow(con, sql, {Int(limit)}, [&](db::query& r) { out.push_back({r.get_string(0), r.get_string(1)}); });
    return out;
}

}  // namespace

// Gives nullopt both when there is no such row and when the read fails, because the result of
// ReadRow is not passed on.
std::optional<BlobRow> BlobStore::Find(std::string_view id) const
{
    db::connection con(db::dbms::sqlite, storage_db_);
    std::optional<BlobRow> found;
    Stores::ReadRow(con,
                    "select owner_id, scope, object_key, content_type, filename, visibility, state, size, etag "
                    "from blobs where id = ?",
                    {id}, [&](db::query& q) {
                        BlobRow& row = found.emplace();
                        row.id = std::string(id);
                        row.owner_id = q.get_int64(0);
                        row.scope = q.get_string(1);
                        row.object_key = q.get_string(2);
                        row.content_type = q.get_string(3);
                        row.filename = q.get_string(4);
                        row.visibility = q.get_int64(5);
                        row.state = q.get_int32(6);
                        row.size = U64(q, 7);
                        row.etag = q.get_string(8);
                    });
    return found;
}

// The scopes that Attach noted in blob_acl, not the one in the object's own row. An empty list can
// also mean that the read failed.
std::vector<std::string> BlobStore::ExtraScopes(std::string_view blob_id) const
{
    std::vector<std::string> scopes;
    db::connection con(db::dbms::sqlite, storage_db_);
    Stores::ForEachRow(con, "select scope from blob_acl where blob_id = ?", {blob_id},
                       [&](db::query& r) { scopes.push_back(r.get_string(0)); });
    return scopes;
}

// Stores an object that is complete at once, with state 1 and no upload session. With `only_new`
// an id already present makes the insert fail, and the existing row stays as it was; otherwise
// that row is overwritten.
bool BlobStore::WriteReady(const BlobRow& row, std::int64_t now, bool only_new)
{
    constexpr std::string_view kInsert =
        "insert into blobs (id, owner_id, scope, object_key, backend, content_type, filename, size, etag, "
        "visibility, state, created_at, updated_at) values (?, ?, ?, ?, 'fs', ?, ?, ?, ?, 0, 1, ?, ?)";
    // created_at is missing from this list on purpose: a replaced object keeps the time it was
    // first stored.
    constexpr std::string_view kReplace =
        " on conflict(id) do update set owner_id = excluded.owner_id, scope = excluded.scope, "
        "object_key = excluded.object_key, backend = 'fs', content_type = excluded.content_type, "
        "filename = excluded.filename, size = excluded.size, etag = excluded.etag, visibility = 0, "
        "state = 1, updated_at = excluded.updated_at";
    std::lock_guard lock(write_mutex_);
    db::connection con(db::dbms::sqlite, storage_db_);
    Stores::Write w(con);
    w.Step("object row", only_new ? std::string(kInsert) : std::string(kInsert) + std::string(kReplace),
           {row.id, Int(row.owner_id), row.scope, row.object_key, row.content_type, row.filename, Int(row.size),
            row.etag, Int(now), Int(now)});
    return w.Commit();
}

// Opens an upload session together with its empty object row. The owner's open sessions are
// counted under the same lock and in the same write as the inserts, so two calls at once cannot
// both take the last place.
BlobStore::Inserted BlobStore::InsertUpload(const BlobRow& blob, const UploadRow& upload, std::int64_t now,
                                            std::uint64_t max_open, std::int64_t active_since)
{
    std::lock_guard lock(write_mutex_);
    db::connection con(db::dbms::sqlite, storage_db_);
    Stores::Write w(con);
    if (w.ok()) {
        std::uint64_t open = 0;
        // Sessions untouched since `active_since` do not count. With max_open 3, two recent
        // sessions let this one in and three give too_many, returned before anything has been
        // inserted.
        if (Stores::ReadRow(con,
                            "select count(*) from blob_uploads where owner_id = ? and state = 0 and updated_at >= ?",
                            {Int(upload.owner_id), Int(active_since)},
                            [&](db::query& q) { open = U64(q, 0); }) != Stores::Lookup::found)
            w.Fail("open uploads");
        else if (open >= max_open)
            return Inserted::too_many;
    }
    // Size 0 and state 0 mark the object as pending; CommitAdvances raises the size and
    // CompleteUpload sets the state.
    w.Step("object row",
           "insert into blobs (id, owner_id, scope, object_key, backend, content_type, filename, size, "
           "visibility, state, created_at, updated_at) values (?, ?, ?, ?, 'fs', ?, ?, 0, 0, 0, ?, ?)",
           {blob.id, Int(blob.owner_id), blob.scope, blob.object_key, blob.content_type, blob.filename, Int(now),
            Int(now)});
    // `now` is bound twice, as created_at and updated_at, so a new session counts as active from
    // its first moment.
    w.Step("upload row",
           "insert into blob_uploads (id, blob_id, owner_id, object_key, content_type, total_size, "
           "received_size, max_size, state, created_at, updated_at, limit_key) values (?, ?, ?, ?, ?, ?, 0, ?, 0, "
           "?, ?, ?)",
           {upload.id, upload.blob_id, Int(upload.owner_id), upload.object_key, upload.content_type,
            Int(upload.total_size), Int(upload.max_size), Int(now), Int(now), upload.limit_key});
    return w.Commit() ? Inserted::ok : Inserted::failed;
}

// limit_key is not among the columns read, so the returned row does not carry it; OpenUploads does
// deliver it.
std::optional<UploadRow> BlobStore::FindUpload(std::string_view id) const
{
    db::connection con(db::dbms::sqlite, storage_db_);
    std::optional<UploadRow> found;
    Stores::ReadRow(con,
                    "select blob_id, owner_id, object_key, content_type, total_size, received_size, max_size, state "
                    "from blob_uploads where id = ?",
                    {id}, [&](db::query& q) {
                        UploadRow& row = found.emplace();
                        row.id = std::string(id);
                        row.blob_id = q.get_string(0);
                        row.owner_id = q.get_int64(1);
                        row.object_key = q.get_string(2);
                        row.content_type = q.get_string(3);
                        row.total_size = U64(q, 4);
                        row.received_size = U64(q, 5);
                        row.max_size = U64(q, 6);
                        row.state = q.get_int32(7);
                    });
    return found;
}

// Lists the sessions that still expect bytes, with the number outstanding: a total of 100 with 40
// received gives 60. A session that has all its bytes but is not yet completed is left out.
// nullopt means a failed read, an empty list that none are open.
std::optional<std::vector<OpenUploadRow>> BlobStore::OpenUploads(std::int64_t active_since) const
{
    db::connection con(db::dbms::sqlite, storage_db_);
    std::vector<OpenUploadRow> rows;
    if (!Stores::ForEachRow(con,
                            "select id, owner_id, total_size - received_size, updated_at, limit_key from "
                            "blob_uploads where state = 0 and updated_at >= ? and total_size > received_size",
                            {Int(active_since)}, [&](db::query& q) {
                                rows.push_back(
                                    {q.get_string(0), q.get_int64(1), U64(q, 2), q.get_int64(3), q.get_string(4)});
                            }))
        return std::nullopt;
    return rows;
}

namespace {

// Inside a write: whether the session is still active at `received` bytes; nullopt when the read
// failed.
std::optional<bool> StandsAt(db::connection& con, const std::string& id, std::uint64_t received)
{
    // Stays false when no row matches, so a session that is gone or completed counts as not
    // standing there and not as a failed read.
    bool at = false;
    if (Stores::ReadRow(con, "select received_size from blob_uploads where id = ? and state = 0", {id},
                        [&](db::query& q) { at = U64(q, 0) == received; }) == Stores::Lookup::failed)
        return std::nullopt;
    return at;
}

// Turns a moved or unreadable position into a failed write. Callers can ignore the result, because
// Fail has marked `w` and its Commit then reports the failure; the step name tells the two cases
// apart.
bool UploadStandsAt(db::connection& con, Stores::Write& w, const std::string& id, std::uint64_t received)
{
    const auto at = StandsAt(con, id, received);
    if (!at)
        return w.Fail("upload row");
    return *at || w.Fail("upload position");
}

}  // namespace

// One append's move of the received size, waiting to be committed with the others queued at the
// same time; its thread waits until `done`.
struct BlobStore::Advance {
    // A reference to the caller's row, which stays valid because AdvanceUpload does not return
    // before `done`.
    const UploadRow& upload;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::int64_t now = 0;
    // Set only after the group's commit has succeeded, so it never reports a size that was rolled
    // back.
    bool ok = false;
    bool full = false;  // the group's write failed for a full disk
    bool done = false;
};

// Moves the received size of an upload from `from` to `to` and returns once that is committed or
// has failed. It fails when the stored size is no longer `from`. `full`, when given, tells whether
// a full disk was the cause.
bool BlobStore::AdvanceUpload(const UploadRow& upload, std::uint64_t from, std::uint64_t to, std::int64_t now,
                              bool* full)
{
    Advance mine{upload, from, to, now};
    std::unique_lock lock(advance_mutex_);
    // The queue holds a pointer to this stack object, so the function must not leave before the
    // group that took it is finished.
    advances_.push_back(&mine);
    // Whoever finds no group being committed commits every advance queued by then, its own among
    // them, in one transaction (one sync of the log for all); the others wait, and one of those
    // still queued afterwards commits the next group.
    while (!mine.done) {
        if (committing_) {
            // The loop checks again after each wakeup: a thread whose advance is done leaves, and
            // one that queued too late for the last group may commit the next.
            advance_done_.wait(lock);
            continue;
        }
        committing_ = true;
        std::vector<Advance*> group;
        // Emptying the queue here closes the group; advances that arrive during the commit gather
        // for the next one.
        group.swap(advances_);
        // Released during the database work, so that other appends can queue meanwhile instead of
        // blocking on the mutex.
        lock.unlock();
        int code = 0;
        // An exception must not escape here: committing_ would stay true and the waiting threads
        // would never be released.
        try {
            code = CommitAdvances(group);
        } catch (...) {
            // The group's appends are answered as failed (ok stays false).
        }
        lock.lock();
        // The entries are touched only under the lock. Once it is released, a thread that sees
        // `done` may return and its Advance is gone.
        for (Advance* a : group) {
            // SQLite keeps the primary code in the low byte of an extended one: 266 is 256 + 10,
            // and the mask leaves 10. After an exception `code` is still 0, so the disk is not
            // reported as full.
            a->full = (code & 0xff) == db::result::full;
            a->done = true;
        }
        committing_ = false;
        // All waiters are woken, since both the finished ones and a committer for the next group
        // are among them.
        advance_done_.notify_all();
    }
    if (full)
        *full = !mine.ok && mine.full;
    return mine.ok;
}

// Writes a group of advances in one transaction. Returns 0 when it was committed, even if single
// advances were passed over, and otherwise the database's code; then `ok` stays false for the
// whole group.
int BlobStore::CommitAdvances(const std::vector<Advance*>& group)
{
    std::lock_guard lock(write_mutex_);
    db::connection con(db::dbms::sqlite, storage_db_);
    Stores::Write w(con);
    std::vector<Advance*> moved;
    moved.reserve(group.size());
    for (Advance* a : group) {
        // Reads see the earlier steps of this transaction. Moves of one upload from 0 to 100 and
        // from 100 to 200 both pass in that order, while a second move from 0 finds 100 and is
        // passed over.
        const auto at = w.ok() ? StandsAt(con, a->upload.id, a->from) : std::nullopt;
        if (!at) {
            w.Fail("upload row", con.get_error_code());
            return w.failure().code;
        }
        if (!*at)
            continue;  // another append got there first: only this one fails
        w.Step("upload size", "update blob_uploads set received_size = ?, updated_at = ? where id = ?",
               {Int(a->to), Int(a->now), a->upload.id});
        // The object's size follows the session's in the same write, so the two do not drift
        // apart.
        w.Step("object size", "update blobs set size = ?, updated_at = ? where id = ?",
               {Int(a->to), Int(a->now), a->upload.blob_id});
        // Only remembered here: the move counts once the commit below has succeeded.
        moved.push_back(a);
    }
    if (!w.Commit())
        return w.failure().code;
    for (Advance* a : moved)
        a->ok = true;
    return 0;
}

// Makes the session and its object ready together, with the final size and etag.
bool BlobStore::CompleteUpload(const UploadRow& upload, std::uint64_t size, std::string_view etag, std::int64_t now)
{
    std::lock_guard lock(write_mutex_);
    db::connection con(db::dbms::sqlite, storage_db_);
    Stores::Write w(con);
    // The caller decided on the row it read earlier. If an append has moved the received size
    // since, or the session is no longer active, nothing is completed.
    if (w.ok())
        UploadStandsAt(con, w, upload.id, upload.received_size);
    w.Step("upload state", "update blob_uploads set state = 1, received_size = ?, updated_at = ? where id = ?",
           {Int(size), Int(now), upload.id});
    w.Step("object state", "update blobs set size = ?, etag = ?, state = 1, updated_at = ? where id = ?",
           {Int(size), etag, Int(now), upload.blob_id});
    return w.Commit();
}

// Sets a session back to zero bytes but leaves it open. `from` is the position the caller saw:
// with 4096 given and 8192 stored, the write fails and the newer progress stays.
bool BlobStore::RestartUpload(const UploadRow& upload, std::uint64_t from, std::int64_t now)
{
    std::lock_guard lock(write_mutex_);
    db::connection con(db::dbms::sqlite, storage_db_);
    Stores::Write w(con);
    if (w.ok())
        UploadStandsAt(con, w, upload.id, from);
    w.Step("upload size", "update blob_uploads set received_size = 0, updated_at = ? where id = ?",
           {Int(now), upload.id});
    w.Step("object size", "update blobs set size = 0, updated_at = ? where id = ?", {Int(now), upload.blob_id});
    return w.Commit();
}

// Ties the objects of a message to its scope, all ids in one write.
bool BlobStore::Attach(const std::vector<std::string>& ids, std::string_view scope, std::int64_t sender_id,
                       std::int64_t now)
{
    std::lock_guard lock(write_mutex_);
    db::connection con(db::dbms::sqlite, storage_db_);
    Stores::Write w(con);
    for (const auto& id : ids) {
        // Only the sender's own ready objects move, and only out of 'upload' or 'manual'. Once an
        // object has been moved to another scope, a later call leaves that scope alone.
        w.Step("object scope",
               "update blobs set scope = ?, updated_at = ? where id = ? and owner_id = ? and state = 1 and "
               "(scope = 'upload' or scope = 'manual')",
               {scope, Int(now), id, Int(sender_id)});
        // A pair that is already noted is ignored, so the same object can be attached to a scope
        // again without failing the write.
        w.Step("read scope", "insert or ignore into blob_acl (blob_id, scope, created_at) values (?, ?, ?)",
               {id, scope, Int(now)});
    }
    return w.Commit();
}

// Removes an object's row and its sessions together, so no session is left pointing at a missing
// object. Only rows go; the stored content is not touched here.
bool BlobStore::DeleteRows(std::string_view blob_id)
{
    std::lock_guard lock(write_mutex_);
    db::connection con(db::dbms::sqlite, storage_db_);
    Stores::Write w(con);
    w.Step("upload rows", "delete from blob_uploads where blob_id = ?", {blob_id});
    w.Step("object row", "delete from blobs where id = ?", {blob_id});
    return w.Commit();
}

// Two levels of result: an empty outer optional means the history could not be read, an empty
// inner one that no message has this guid.
std::optional<std::optional<HistoryMessage>> BlobStore::HistoryByGuid(std::string_view guid) const
{
    db::connection con(db::dbms::sqlite, history_db_);
    if (!con.is_ok())
        return std::nullopt;
    std::optional<HistoryMessage> found;
    if (Stores::ReadRow(con,
                        "select sender_id, subscriber_id, conference_tag, text_value, data_preview, data_url from "
                        "messages where guid = ?",
                        {guid}, [&](db::query& q) {
                            HistoryMessage& m = found.emplace();
                            m.sender_id = q.get_int64(0);
                            m.subscriber_id = q.get_int64(1);
                            m.conference_tag = q.get_string(2);
                            m.text = q.get_string(3);
                            m.preview = q.get_string(4);
                            m.url = q.get_string(5);
                        }) == Stores::Lookup::failed)
        return std::nullopt;
    // in_place makes the outer optional hold a value even when `found` is empty; a missing message
    // must not look like a failed read.
    return std::optional<std::optional<HistoryMessage>>(std::in_place, std::move(found));
}

// The guids of messages, deleted ones aside, whose text, preview or url contains the object's
// path. An empty list means that nothing links to it, nullopt that this is not known, so a caller
// must not treat the two alike.
std::optional<std::vector<std::string>> BlobStore::LiveLinkers(std::string_view blob_id) const
{
    db::connection con(db::dbms::sqlite, history_db_);
    if (!con.is_ok())
        return std::nullopt;
    // The leading % finds the path anywhere in the text, at the price of reading through the
    // table, since no index helps such a pattern.
    const std::string pattern = "%/api/storage/blobs/" + std::string(blob_id) + "%";
    std::vector<std::string> guids;
    if (!Stores::ForEachRow(con,
                            "select guid from messages where status <> ? and (text_value like ? or data_preview like ? "
                            "or data_url like ?)",
                            {static_cast<long long>(kDeletedStatus), pattern, pattern, pattern},
                            [&](db::query& r) { guids.push_back(r.get_string(0)); }))
        return std::nullopt;
    return guids;
}

bool BlobStore::MessagesWithLinks(std::int64_t after, std::size_t max_rows, std::size_t max_bytes,
                                  std::vector<HistoryMessage>& out, std::string& error) const
{
    db::connection con(db::dbms::sqlite, history_db_);
    ConfigureHistoryConnection(con);
    std::size_t bytes = 0;
    // Along the row ids from where the last batch ended: each batch reads on, none reads again.
    const bool read =
        con.is_ok() && Stores::ForEachRow(con,
                                          "select id, sender_id, subscriber_id, conference_tag, text_value, "
                                          "conference_founder, status from messages where id > ? and text_value like "
                                          "'%/api/storage/blobs/%' order by id limit ?",
                                          {Int(after), static_cast<long long>(max_rows)}, [&](db::query& r) {
                                              // Tested before a row is added, so the first one is
                                              // taken whatever its size and a batch can make
                                              // progress. With a limit of 1000 and texts of 600,
                                              // 700 and 50 bytes, two rows are kept (1300 bytes)
                                              // and the third ends the batch.
                                              if (!out.empty() && bytes >= max_bytes)
                                                  return false;
                                              HistoryMessage& m = out.emplace_back();
                                              m.id = r.get_int64(0);
                                              m.sender_id = r.get_int64(1);
                                              m.subscriber_id = r.get_int64(2);
                                              m.conference_tag = r.get_string(3);
                                              m.text = r.get_string(4);
                                              m.conference_founder = r.get_int64(5);
                                              m.status = static_cast<Proto::MessageStatus>(r.get_int32(6));
                                              bytes += m.text.size();
                                              return true;
                                          });
    if (!read) {
        const char* message = con.get_error_message();
        error = message && *message ? message : "the history database cannot be read";
    }
    return read;
}

// Writes to the history database, so it does not take write_mutex_, which guards the storage
// database.
bool BlobStore::NoteShares(const std::vector<std::pair<std::int64_t, std::string>>& shares) const
{
    db::connection con(db::dbms::sqlite, history_db_);
    ConfigureHistoryConnection(con);
    return ChatHistoryStore::NoteShares(con, shares);
}

// The row itself is the mark, whatever its value. A failed read answers false, the same as a
// missing marker.
bool BlobStore::HasMarker(std::string_view key) const
{
    db::connection con(db::dbms::sqlite, storage_db_);
    return Stores::ReadRow(con, "select value from storage_meta where key = ?", {key}, [](db::query&) {}) ==
           Stores::Lookup::found;
}

// Empty for a missing marker, a failed read or an empty value; HasMarker tells whether the row is
// there.
std::string BlobStore::MarkerValue(std::string_view key) const
{
    db::connection con(db::dbms::sqlite, storage_db_);
    std::string value;
    Stores::ReadRow(con, "select value from storage_meta where key = ?", {key},
                    [&](db::query& q) { value = q.get_string(0); });
    return value;
}

// Gives the keys one common value and removes `drop` in the same write, so no reader finds the new
// markers beside the old one. The delete runs last: a key that is also `drop` ends up removed.
bool BlobStore::SetMarkers(const std::vector<std::string_view>& keys, std::string_view value, std::string_view drop)
{
    std::lock_guard lock(write_mutex_);
    db::connection con(db::dbms::sqlite, storage_db_);
    Stores::Write w(con);
    for (const std::string_view key : keys)
        w.Step("marker", "insert or replace into storage_meta (key, value) values (?, ?)", {key, value});
    w.Step("marker", "delete from storage_meta where key = ?", {drop});
    return w.Commit();
}

bool BlobStore::SetMarker(std::string_view key, std::string_view value)
{
    std::lock_guard lock(write_mutex_);
    db::connection con(db::dbms::sqlite, storage_db_);
    Stores::Write w(con);
    w.Step("marker", "insert or replace into storage_meta (key, value) values (?, ?)", {key, value});
    return w.Commit();
}

// Objects that are pending or still have an open session, and were last touched before `limit`.
// The time is the session's if there is one, else the object's update or creation time. `distinct`
// keeps an object with several sessions from being listed repeatedly.
std::vector<KeyedBlob> BlobStore::PendingBefore(std::int64_t limit) const
{
    return KeyedList(storage_db_,
                     "select distinct b.id, b.object_key from blobs b left join blob_uploads u on u.blob_id = b.id "
                     "where (b.state = 0 or u.state = 0) and coalesce(u.updated_at, b.updated_at, b.created_at) < ?",
                     limit);
}

// Complete objects that Attach never moved out of 'upload'. Those under 'manual' are not listed,
// however old.
std::vector<KeyedBlob> BlobStore::OrphansBefore(std::int64_t limit) const
{
    return KeyedList(storage_db_,
                     "select id, object_key from blobs where state = 1 and scope = 'upload' and updated_at < ?", limit);
}

// Deletes the rows of old pending and unattached objects in one write. The object keys go with
// them, so a caller that needs the keys must list them first.
bool BlobStore::DeleteCollected(std::int64_t pending_limit, std::int64_t orphan_limit)
{
    std::lock_guard lock(write_mutex_);
    db::connection con(db::dbms::sqlite, storage_db_);
    Stores::Write w(con);
    w.Step("pending uploads", "delete from blob_uploads where state = 0 and updated_at < ?", {Int(pending_limit)});
    w.Step("pending objects", "delete from blobs where state = 0 and updated_at < ?", {Int(pending_limit)});
    // Must come before the objects are deleted: the inner select finds their ids in blobs, and
    // afterwards it would find none and leave these sessions behind.
    w.Step("orphan uploads",
           "delete from blob_uploads where blob_id in (select id from blobs where state = 1 and scope = 'upload' "
           "and updated_at < ?)",
           {Int(orphan_limit)});
    w.Step("orphan objects", "delete from blobs where state = 1 and scope = 'upload' and updated_at < ?",
           {Int(orphan_limit)});
    return w.Commit();
}

// Fills in the named totals in a fixed order. On false, the counts read before the failure hold
// their values and the rest are 0, with the database's message in `error`.
bool BlobStore::Counts(std::vector<std::pair<const char*, long long>>& counts, std::string& error) const
{
    // The position links each name and statement to its entry in `counts`. The byte sum needs
    // coalesce, because sum over no rows is NULL and not 0.
    constexpr std::pair<const char*, const char*> kCounts[] = {
        {"objects_total", "select count(id) from blobs"},
        {"objects_ready", "select count(id) from blobs where state = 1"},
        {"objects_pending", "select count(id) from blobs where state = 0"},
        {"upload_scope_objects", "select count(id) from blobs where state = 1 and scope = 'upload'"},
        {"bytes_total", "select coalesce(sum(size), 0) from blobs where state = 1"},
        {"uploads_total", "select count(id) from blob_uploads"},
        {"uploads_pending", "select count(id) from blob_uploads where state = 0"},
        {"uploads_completed", "select count(id) from blob_uploads where state = 1"}};
    // The names go in first with 0, so the caller gets the full list even when there is no
    // database to read.
    counts.clear();
    for (const auto& [name, sql] : kCounts)
        counts.emplace_back(name, 0);
    if (storage_db_.empty())
        return true;  // no object store configured: nothing stored
    db::connection con(db::dbms::sqlite, storage_db_);
    if (!con.is_ok()) {
        error = con.get_error_message() ? con.get_error_message() : "";
        return false;
    }
    // A count that cannot be read is reported, not shown as 0.
    for (size_t i = 0; i < std::size(kCounts); ++i)
        if (Stores::ReadRow(con, kCounts[i].second, {}, [&](db::query& q) { counts[i].second = q.get_int64(0); }) !=
            Stores::Lookup::found) {
            const char* message = con.get_error_message();
            error = message ? message : "";
            return false;
        }
    return true;
}

}  // namespace Processor
