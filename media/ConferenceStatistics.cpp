/*
 * Keeps conference sessions, their participants, connections and reviews in an SQLite database and
 * sums them up as JSON. Open must succeed first: it prepares the tables and closes what an earlier
 * run left open. StartAttendance then opens or joins a session and returns an attendance id, which
 * FinishAttendance takes when that connection ends; the last participant's leaving closes the
 * session. The counters these two maintain feed GetDashboard, and SubmitReview accepts ratings
 * from recorded participants. Calls on the object take mutex_ and open their own connection, and
 * changes that belong together commit as one write.
 */
#include "media/ConferenceStatistics.h"

#include <cmath>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <system_error>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "foundation/Db.h"
#include "hub/stores/SchemaVersion.h"
#include "hub/stores/Rows.h"
#include "hub/stores/Write.h"

namespace Processor {

namespace {

// Sessions belong to the dashboard's totals by their start: one begun before this window is left
// out even if it is still running.
constexpr int64_t kWindowSeconds = 2592000;      // 30 days
// Counting back 13 days from now touches 14 UTC dates: at noon on the 14th the range begins at
// noon on the 1st, so the first date is usually partial.
constexpr int64_t kDailySeconds = 1123200;       // 13 days
// A participant may still review a session for one day after it ended.
constexpr int64_t kReviewGraceSeconds = 86400;

// The statistics database's tables and indexes, made when missing.
constexpr const char* kSchema[] = {
    "create table if not exists conference_sessions (id integer primary key autoincrement, conference_tag text not "
    "null, conference_title text not null default '', started_at integer not null, ended_at integer, "
    "peak_participants integer not null default 0, last_activity_at integer not null, end_reason text not null "
    "default '')",
    "create table if not exists conference_participants (session_id integer not null, client_id integer not null, "
    "first_joined_at integer not null, last_left_at integer, active_since integer not null default 0, "
    "connected_seconds integer not null default 0, active_connections integer not null default 0, join_count "
    "integer not null default 0, primary key (session_id, client_id))",
    "create table if not exists conference_attendance (id integer primary key autoincrement, session_id integer not "
    "null, client_id integer not null, joined_at integer not null, left_at integer)",
    "create table if not exists conference_reviews (id integer primary key autoincrement, session_id integer not "
    "null, conference_tag text not null, client_id integer not null, client_name text not null default '', rating "
    "integer not null check (rating between 1 and 5), comment text not null default '', created_at integer not null, "
    "updated_at integer not null, unique (session_id, client_id))",
    "create index if not exists conference_sessions_started_idx on conference_sessions(started_at desc)",
    "create index if not exists conference_sessions_tag_idx on conference_sessions(conference_tag, started_at desc)",
    "create index if not exists conference_attendance_session_idx on conference_attendance(session_id)",
    "create index if not exists conference_reviews_session_idx on conference_reviews(session_id)",
};

// One connection's statements; a failure is logged with the operation's name. A write's
// statements are the steps of a `Stores::Write` named by their text, and its first failure is
// logged as it commits.
class Session {
public:
    // Failure to open is logged here and leaves ok() false, so callers test ok() before running
    // statements. The operation name is kept as a pointer and must outlive the object; the callers
    // pass literals.
    Session(const std::string& path, const char* operation, spdlog::logger& error)
        : con(db::dbms::sqlite, path), operation_(operation), error_(error)
    {
        if (!con.is_ok()) {
            error_.error("ConferenceStatistics::{0} :: Can't open statistics database (path: {1}, error code: {2:d}, "
                         "message: {3})",
                         operation_, path, con.get_result(), con.get_error_message());
            return;
        }
        // Every join and leave writes here: with the write-ahead log (Open), a commit reaches the
        // file without waiting for the disk; a crash of the process loses nothing, only a crash
        // of the machine the last moments' rows.
        Read("pragma synchronous=normal", {}, [](db::query&) {});
    }

    bool ok() const { return con.is_ok(); }

    // Runs a statement to its end, calling row(query) for each row; false on failure (logged).
    template <class Row>
    bool Read(std::string_view sql, std::initializer_list<Stores::Value> values, Row&& row)
    {
        if (Stores::ForEachRow(con, sql, values, row))
            return true;
        StatementFailed(sql, con.get_error_message());
        return false;
    }
    // The same inside a write, whose failure it becomes; nothing runs once the write failed.
    template <class Row>
    bool Read(Stores::Write& w, std::string_view sql, std::initializer_list<Stores::Value> values, Row&& row)
    {
        return w.ok() && (Stores::ForEachRow(con, sql, values, row) || w.Fail(sql));
    }
    // A statement of the write that returns no rows.
    static bool Exec(Stores::Write& w, std::string_view sql, std::initializer_list<Stores::Value> values = {})
    {
        return w.Step(sql, sql, values);
    }
    // An insert of the write; `id` receives the new row's id.
    static bool Insert(Stores::Write& w, std::string_view sql, std::initializer_list<Stores::Value> values,
                       std::int64_t& id)
    {
        return w.Insert(sql, sql, values, id);
    }
    // Commits the write, or logs its failure: the transaction's start, a statement or the commit.
    bool Commit(Stores::Write& w)
    {
        if (w.Commit())
            return true;
        // "begin" and "commit" are the steps of the write itself. Other steps carry their SQL text
        // as name, so they cannot be mistaken for these two and the log shows the statement that
        // failed.
        if (w.failed_step() == "begin")
            error_.error("ConferenceStatistics::{0} :: Can't start a transaction (error: {1})", operation_, w.error());
        else if (w.failed_step() == "commit")
            error_.error("ConferenceStatistics::{0} :: Commit failed (error: {1})", operation_, w.error());
        else
            StatementFailed(w.failed_step(), w.error());
        return false;
    }

    db::connection con;

private:
    void StatementFailed(std::string_view sql, std::string_view message)
    {
        error_.error("ConferenceStatistics::{0} :: Statement failed (statement: {1}, error: {2})", operation_, sql,
                     message);
    }

    const char* operation_;
    spdlog::logger& error_;
};

// Scale sets the decimals kept: 10 gives one, 100 gives two. A mean of 4.6667 with scale 100
// becomes 466.67, then 467, then 4.67.
double Round(double value, double scale)
{
    return std::round(value * scale) / scale;
}

}  // namespace

// The limit counts bytes, not characters, and applies after the blanks at both ends are gone. Text
// made of blanks alone gives an empty string.
std::string Trimmed(std::string_view text, size_t limit)
{
    constexpr std::string_view kSpace = " \t\r\n";
    const size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos)
        return {};
    // A non-blank character exists here, so the search from the end finds one as well. For "  ab "
    // first is 2 and the last is 3, which leaves two characters.
    text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
    if (text.size() > limit) {
        // Never split a UTF-8 character: the text is later written into JSON.
        size_t cut = limit;
        // text[cut] is the first byte dropped. While it is a continuation byte (10xxxxxx), the cut
        // lies inside a character and moves back; UTF-8 has at most three such bytes in a row.
        // With limit 512 and a three-byte character at 511 to 513, cut becomes 511 and the whole
        // character goes.
        for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i)
            --cut;
        if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            cut = limit;  // not UTF-8 anyway
        text = text.substr(0, cut);
    }
    return std::string(text);
}

// An empty clock is replaced by the system time, so clock_ can be called without a check. No
// database is touched until Open.
ConferenceStatistics::ConferenceStatistics(std::shared_ptr<spdlog::logger> system,
                                           std::shared_ptr<spdlog::logger> error, Clock clock)
    : system_(std::move(system)),
      error_(std::move(error)),
      clock_(clock ? std::move(clock) : Clock([] { return std::time(nullptr); }))
{
}

// Looks up when earlier stays ended and the latest moment the database knows of. ends[i] belongs
// to stays[i], and an entry without a match keeps its initial value. A missing file or table is a
// valid, empty answer; nullopt means that a read failed, so a caller can tell "nothing recorded"
// from "unknown".
std::optional<ConferenceStatistics::Recorded> ConferenceStatistics::ReadRecorded(const std::string& path,
                                                                                const std::vector<Stay>& stays)
{
    Recorded recorded;
    recorded.ends.resize(stays.size());
    std::error_code ec;
    // Tested before connecting, because opening an SQLite database can create the file, and this
    // method is meant to read.
    if (!std::filesystem::exists(path, ec))
        return recorded;
    db::connection con(db::dbms::sqlite, path);
    if (!con.is_ok())
        return std::nullopt;
    const auto made = Stores::ReadRow(
        con, "select 1 from sqlite_master where type = 'table' and name = 'conference_attendance'", {},
        [](db::query&) {});
    if (made == Stores::Lookup::failed)
        return std::nullopt;
    // A database without the attendance table has recorded nothing yet, which is the same answer
    // as no file.
    if (made == Stores::Lookup::none)
        return recorded;
    // The tolerance is 5 seconds before and 60 after the stay's start, both ends included: a start
    // of 1000 matches joins from 995 to 1060. Of several the earliest is taken, and an attendance
    // still open does not match.
    for (std::size_t i = 0; i < stays.size(); ++i) {
        const Stay& stay = stays[i];
        // The attendance begins just after the stay's row is opened (a join writes both).
        const auto read = Stores::ReadRow(
            con,
            "select a.left_at from conference_attendance a join conference_sessions s on s.id = a.session_id where "
            "s.conference_tag = ? and a.client_id = ? and a.joined_at between ? and ? and a.left_at is not null "
            "order by a.joined_at limit 1",
            {std::string_view(stay.tag), static_cast<long long>(stay.client_id),
             static_cast<long long>(stay.start - 5), static_cast<long long>(stay.start + 60)},
            [&](db::query& q) { recorded.ends[i] = q.get_int64(0); });
        // One failed lookup discards the whole result, so that a partly filled list is not taken
        // for complete.
        if (read == Stores::Lookup::failed)
            return std::nullopt;
    }
    // SQLite's max with several arguments is null as soon as one of them is, and an aggregate over
    // an empty table is null. The inner coalesce turns those into 0: a last activity of 500 with
    // no attendance rows gives 500, and empty tables give 0.
    if (Stores::ReadRow(con,
                        "select max(coalesce((select max(last_activity_at) from conference_sessions), 0), "
                        "coalesce((select max(joined_at) from conference_attendance), 0), coalesce((select "
                        "max(left_at) from conference_attendance), 0))",
                        {}, [&](db::query& q) { recorded.last_known = q.get_int64(0); }) != Stores::Lookup::found)
        return std::nullopt;
    return recorded;
}

namespace {

// The folder of the statistics database, made when missing; false (logged critical) when it cannot be.
bool MakeFolder(const std::string& path, spdlog::logger& error)
{
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // A bare file name has no parent part and lies in the current directory, so there is nothing
    // to create.
    if (parent.empty())
        return true;
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    // The error code decides, not the return value: create_directories returns false also when the
    // folder already exists.
    if (!ec)
        return true;
    error.critical("Can't create statistics database directory \"{0}\": {1}", parent.string(), ec.message());
    return false;
}

// The tables and indexes that are missing, and the schema's mark, as steps of the write.
void WriteSchema(db::connection& con, Stores::Write& w)
{
    // The statements are "if not exists", so running them on a prepared database changes nothing.
    // The SQL text serves as the step's name too, which is what Commit logs on failure.
    for (const char* sql : kSchema)
        w.Step(sql, sql);
    Stores::MarkSchemaGeneration(con, w);
}

}  // namespace

// Prepares a database at a given path without closing open sessions or attendances, unlike Open.
// It uses neither path_ nor mutex_.
bool ConferenceStatistics::MakeSchema(const std::string& path, spdlog::logger& error)
{
    if (!MakeFolder(path, error))
        return false;
    Session s(path, "MakeSchema", error);
    if (!s.ok()) {
        error.critical("Can't connect to statistics database \"{0}\", error code: {1:d}, message: {2}", path,
                       s.con.get_result(), s.con.get_error_message());
        return false;
    }
    // The journal mode has to be set before the write begins, as SQLite cannot switch to the
    // write-ahead log inside a transaction. The mode stays with the file, so later connections use
    // it without asking.
    bool ok = s.Read("pragma journal_mode=wal", {}, [](db::query&) {});
    std::string failure = ok ? "" : s.con.get_error_message();
    if (ok) {
        Stores::Write w(s.con);
        WriteSchema(s.con, w);
        ok = s.Commit(w);
        // Filled in after a successful commit as well, but read solely when ok is false.
        failure = w.failed_step() + ": " + w.error();
    }
    if (!ok)
        error.critical("Can't prepare statistics database \"{0}\": {1}", path, failure);
    return ok;
}

bool ConferenceStatistics::Open(std::string path)
{
    // Held to the end, so that a join or leave from another thread waits until the tables exist
    // and the old rows are closed.
    std::lock_guard guard(mutex_);
    path_ = std::move(path);
    if (!MakeFolder(path_, *error_))
        return false;
    Session s(path_, "Open", *error_);
    if (!s.ok()) {
        error_->critical("Can't connect to statistics database \"{0}\", error code: {1:d}, message: {2}", path_,
                         s.con.get_result(), s.con.get_error_message());
        return false;
    }
    // One moment serves all the closing updates below, so a session, its attendances and its
    // participants end at the same second.
    const long long now = Now();
    bool ok = s.Read("pragma journal_mode=wal", {}, [](db::query&) {});
    std::string failure = ok ? "" : s.con.get_error_message();
    if (ok) {
        Stores::Write w(s.con);
        // The schema's mark commits with it, or neither does; so does the closing of what an
        // unclean stop left open, which ends now.
        WriteSchema(s.con, w);
        // The right-hand sides see the row as it was before the update, so active_since can be
        // reset in the same statement that uses it. With 50 seconds stored, active_since 900 and
        // now 1000, the total becomes 150. max(0, ...) keeps a clock that was set back from
        // subtracting time.
        Session::Exec(w,
                      "update conference_participants set connected_seconds = connected_seconds + case when "
                      "active_since > 0 then max(0, ? - active_since) else 0 end,last_left_at = case when "
                      "active_connections > 0 then ? else last_left_at end,active_since = 0, active_connections = 0 "
                      "where active_connections > 0",
                      {now, now});
        Session::Exec(w, "update conference_attendance set left_at = ? where left_at is null", {now});
        // The reason tells these sessions from those that ended 'empty'. None is open afterwards,
        // so the next join to the same tag begins a new session.
        Session::Exec(w,
                      "update conference_sessions set ended_at = ?, last_activity_at = ?, end_reason = "
                      "'server_restart' where ended_at is null",
                      {now, now});
        ok = s.Commit(w);
        failure = w.failed_step() + ": " + w.error();
    }
    if (!ok) {
        error_->critical("Can't prepare statistics database \"{0}\": {1}", path_, failure);
        return false;
    }
    system_->info("Conference statistics database is ready (path: {0})", path_);
    return true;
}

// Records one connection joining and returns the id that FinishAttendance needs later. 0 means
// nothing was recorded, because of bad input or a failed write; FinishAttendance accepts 0 as
// nothing to do, so the caller may pass it on unchecked.
int64_t ConferenceStatistics::StartAttendance(std::string_view conference_tag, std::string_view title,
                                              int64_t client_id)
{
    std::lock_guard guard(mutex_);
    if (path_.empty() || conference_tag.empty() || client_id <= 0)
        return 0;
    Session s(path_, "StartAttendance", *error_);
    if (!s.ok())
        return 0;
    // The session, participant and attendance rows are changed in one transaction, so a failure in
    // the middle leaves no counter without its attendance.
    Stores::Write w(s.con);
    const long long now = Now();
    const long long client = client_id;
    const std::string trimmed = Trimmed(title, 512);

    long long session = 0;
    // The open session with the highest id is reused. A failed read also leaves session at 0, but
    // the write has then failed and the final Commit reports it.
    s.Read(w,
           "select id from conference_sessions where conference_tag = ? and ended_at is null order by id desc limit 1",
           {conference_tag}, [&](db::query& q) { session = q.get_int64(0); });
    if (session == 0) {
        std::int64_t id = 0;
        // The peak starts at 0 because the update at the end of this method raises it once the
        // participant is stored.
        Session::Insert(w, "insert into conference_sessions (conference_tag, conference_title, started_at, "
                        "peak_participants, last_activity_at) values (?, ?, ?, 0, ?)",
                        {conference_tag, std::string_view(trimmed), now, now}, id);
        session = id;
    }

    bool found = false;
    long long active_since = 0, active_connections = 0;
    s.Read(w, "select active_since, active_connections from conference_participants where session_id = ? and client_id = ?",
           {session, client}, [&](db::query& q) {
               found = true;
               active_since = q.get_int64(0);
               active_connections = q.get_int64(1);
           });
    // A client may be connected several times at once, and active_since marks when the first of
    // the overlapping connections began. With no connection it becomes now and the count 1; with
    // one since 900 it stays 900 and the count becomes 2. Overlapping time is therefore counted
    // once, while join_count grows with either.
    if (found)
        Session::Exec(w, "update conference_participants set active_since = ?, active_connections = ?, join_count = "
                      "join_count + 1 where session_id = ? and client_id = ?",
                      {active_connections <= 0 ? now : active_since, active_connections + 1, session, client});
    else
        Session::Exec(w, "insert into conference_participants (session_id, client_id, first_joined_at, active_since, "
                      "active_connections, join_count) values (?, ?, ?, ?, 1, 1)",
                      {session, client, now, now});

    // The participant row is shared by a client's connections; this row stands for the single
    // connection, and its id is what the caller gets.
    std::int64_t attendance = 0;
    Session::Insert(w, "insert into conference_attendance (session_id, client_id, joined_at) values (?, ?, ?)",
                    {session, client, now}, attendance);

    // Counted after the participant's row is written, so the newcomer is included. It counts
    // clients, not connections: two people with three connections make 2. The stored peak rises
    // when this exceeds it and otherwise stays, and the title becomes that of the latest join.
    long long active = 0;
    s.Read(w, "select count(*) from conference_participants where session_id = ? and active_connections > 0",
           {session}, [&](db::query& q) { active = q.get_int64(0); });
    Session::Exec(w, "update conference_sessions set last_activity_at = ?, conference_title = ?, peak_participants = "
                  "max(peak_participants, ?) where id = ?",
                  {now, std::string_view(trimmed), active, session});
    // The id is handed out after the commit alone; a failed one gives 0, as the row it names would
    // not exist.
    return s.Commit(w) ? attendance : 0;
}

// Ends one connection and, with the last one, the participant's active time and possibly the
// session. True also covers an id that is not positive, unknown or already finished, so a repeated
// call does no harm; false means the change could not be stored.
bool ConferenceStatistics::FinishAttendance(int64_t attendance_id)
{
    std::lock_guard guard(mutex_);
    if (attendance_id <= 0 || path_.empty())
        return true;
    Session s(path_, "FinishAttendance", *error_);
    if (!s.ok())
        return false;
    Stores::Write w(s.con);
    bool found = false;
    long long session = 0, client = 0;
    s.Read(w, "select session_id, client_id from conference_attendance where id = ? and left_at is null",
           {static_cast<long long>(attendance_id)}, [&](db::query& q) {
               found = true;
               session = q.get_int64(0);
               client = q.get_int64(1);
           });
    // Reached for an unknown or finished attendance, where the commit has nothing to store, and
    // after a failed read, where Commit logs the failure and returns false.
    if (!found)
        return s.Commit(w);

    const long long now = Now();
    Session::Exec(w, "update conference_attendance set left_at = ? where id = ? and left_at is null",
                  {now, static_cast<long long>(attendance_id)});

    bool has_participant = false;
    long long active_connections = 0;
    s.Read(w, "select active_connections, active_since from conference_participants where session_id = ? and "
              "client_id = ?",
           {session, client}, [&](db::query& q) {
               has_participant = true;
               active_connections = q.get_int64(0);
           });
    // With two or more connections the count merely drops by one and active_since stays, so the
    // time goes on as one span. The last connection adds that span: active_since 900 and now 1000
    // add 100 seconds. A client connected from 900 to 1000 and from 950 to 1100 gets 200 seconds,
    // not 250.
    if (!has_participant || active_connections < 2)
        Session::Exec(w, "update conference_participants set connected_seconds = connected_seconds + max(0, ? - "
                      "active_since),active_connections = 0, active_since = 0, last_left_at = ? where session_id = ? "
                      "and client_id = ?",
                      {now, now, session, client});
    else
        Session::Exec(w, "update conference_participants set active_connections = active_connections - 1 where "
                      "session_id = ? and client_id = ?",
                      {session, client});

    // Read after the participant's update, which decides whether this client still counts as
    // present.
    long long active = 0;
    s.Read(w, "select count(*) from conference_participants where session_id = ? and active_connections > 0",
           {session}, [&](db::query& q) { active = q.get_int64(0); });
    // Nobody is left, so the session ends now and a later join to the same tag opens another.
    // Otherwise the activity time alone moves on.
    if (active == 0)
        Session::Exec(w, "update conference_sessions set ended_at = ?, last_activity_at = ?, end_reason = 'empty' "
                      "where id = ? and ended_at is null",
                      {now, now, session});
    else
        Session::Exec(w, "update conference_sessions set last_activity_at = ? where id = ?", {now, session});
    return s.Commit(w);
}

// 0 stands for no open session, an empty tag, a database not yet opened or a failed read alike.
// The choice of the open session is the same as in StartAttendance.
int64_t ConferenceStatistics::GetActiveSessionId(std::string_view conference_tag) const
{
    std::lock_guard guard(mutex_);
    if (path_.empty() || conference_tag.empty())
        return 0;
    Session s(path_, "GetActiveSessionId", *error_);
    int64_t session = 0;
    if (s.ok())
        s.Read("select id from conference_sessions where conference_tag = ? and ended_at is null order by id desc "
               "limit 1",
               {conference_tag}, [&](db::query& q) { session = q.get_int64(0); });
    return session;
}

// Stores a participant's rating for the newest session of the tag that is open or ended within the
// grace period. `error` is empty on success and otherwise holds a short text, while details of a
// database failure go to the log.
ReviewResult ConferenceStatistics::SubmitReview(int64_t client_id, std::string_view client_name,
                                                std::string_view conference_tag, int rating, std::string_view comment,
                                                std::string& error)
{
    error.clear();
    std::lock_guard guard(mutex_);
    // The table's check demands the same rating range; testing it here makes a bad value a refusal
    // instead of a storage failure.
    if (path_.empty() || client_id <= 0 || conference_tag.empty() || rating < 1 || rating > 5) {
        error = "Invalid review";
        return ReviewResult::Refused;
    }
    Session s(path_, "SubmitReview", *error_);
    if (!s.ok()) {
        error = "Review was not saved";
        return ReviewResult::NotStored;
    }
    Stores::Write w(s.con);
    const long long now = Now();
    long long session = 0;
    // The join with the participants admits nobody who was not in the session. An end at 1000 is
    // accepted until 87400, a day later. With several matches, the session that started last is
    // taken.
    const bool read =
        s.Read(w,
               "select s.id from conference_sessions s join conference_participants p on p.session_id = s.id and "
               "p.client_id = ? where s.conference_tag = ? and (s.ended_at is null or s.ended_at >= ?) order by "
               "s.started_at desc limit 1",
               {static_cast<long long>(client_id), conference_tag, now - kReviewGraceSeconds},
               [&](db::query& q) { session = q.get_int64(0); });
    // A failed read leaves session at 0 too, so `read` tells the cases apart: nothing found
    // returns here, whereas a failure goes on to Commit, which logs it and yields NotStored.
    if (read && session == 0) {
        error = "Conference session not found";
        return ReviewResult::SessionNotFound;
    }
    const std::string name = Trimmed(client_name, 256);
    const std::string text = Trimmed(comment, 2000);
    // The unique pair of session and client turns a second review into an edit: name, rating,
    // comment and updated_at are replaced, and created_at keeps the time of the first. A session
    // thus counts one rating per client.
    Session::Exec(w,
                  "insert into conference_reviews (session_id, conference_tag, client_id, client_name, rating, "
                  "comment, created_at, updated_at) values (?, ?, ?, ?, ?, ?, ?, ?) on conflict(session_id, client_id) "
                  "do update set client_name = excluded.client_name, rating = excluded.rating, comment = "
                  "excluded.comment, updated_at = excluded.updated_at",
                  {session, conference_tag, static_cast<long long>(client_id), std::string_view(name),
                   static_cast<long long>(rating), std::string_view(text), now, now});
    if (!s.Commit(w)) {
        error = "Review was not saved";
        return ReviewResult::NotStored;
    }
    system_->info("Conference review saved (session_id: {0}, conference: {1}, client_id: {2}, rating: {3})", session,
                  conference_tag, client_id, rating);
    return ReviewResult::Saved;
}

// Builds the whole answer from zeros and fills in what the queries return. Before Open, or when a
// query fails, the affected parts keep their starting values, so the JSON has the same top-level
// keys either way.
std::string ConferenceStatistics::GetDashboard() const
{
    using nlohmann::json;
    json sessions = {{"total", 0}, {"active", 0}, {"total_duration_sec", 0}, {"average_duration_sec", 0}};
    json participants = {{"unique", 0}, {"participant_time_sec", 0}, {"average_per_session", 0.0}, {"peak", 0}};
    json feedback = {{"count", 0}, {"average_rating", 0.0}, {"distribution", json::array({0, 0, 0, 0, 0})}};
    json daily = json::array();
    json recent = json::array();

    // Held across all the queries, so no join, leave or review made through this object falls
    // between them and the sums fit together.
    std::lock_guard guard(mutex_);
    if (!path_.empty()) {
        Session s(path_, "GetDashboard", *error_);
        // One moment is used for all the queries, so sessions and connections still running are
        // measured up to the same second throughout.
        const long long now = Now();
        const long long window = now - kWindowSeconds;
        const long long daily_start = now - kDailySeconds;
        if (s.ok()) {
            // Filled by the first query and used as the divisor in the second, so the two must
            // keep this order.
            int64_t total = 0;
            s.Read("select count(*), sum(case when ended_at is null then 1 else 0 end),coalesce(sum(max(0, "
                   "coalesce(ended_at, ?) - started_at)), 0),coalesce(avg(max(0, coalesce(ended_at, ?) - started_at)), "
                   "0),coalesce(max(peak_participants), 0) from conference_sessions where started_at >= ?",
                   {now, now, window}, [&](db::query& q) {
                       total = q.get_int64(0);
                       sessions["total"] = total;
                       sessions["active"] = q.get_int64(1);
                       sessions["total_duration_sec"] = q.get_int64(2);
                       sessions["average_duration_sec"] = q.get_int64(3);
                       participants["peak"] = q.get_int64(4);
                   });
            // A client in three sessions counts once as unique but three times in count(*), which
            // is what the average needs: 7 participations in 3 sessions give 2.3. Clients still
            // connected add their running time to the stored seconds. The test of total avoids a
            // division by zero.
            s.Read("select count(distinct p.client_id),coalesce(sum(p.connected_seconds + case when "
                   "p.active_connections > 0 then max(0, ? - p.active_since) else 0 end), 0),count(*) from "
                   "conference_participants p join conference_sessions s on s.id = p.session_id where s.started_at >= ?",
                   {now, window}, [&](db::query& q) {
                       participants["unique"] = q.get_int64(0);
                       participants["participant_time_sec"] = q.get_int64(1);
                       participants["average_per_session"] =
                           total < 1 ? 0.0 : Round(static_cast<double>(q.get_int64(2)) / static_cast<double>(total), 10);
                   });
            // The mean is computed from the grouped counts: ratings 5, 5 and 4 give count 3,
            // weighted 14 and an average of 4.67, with the distribution 0, 0, 0, 1, 2.
            int64_t count = 0, weighted = 0;
            std::vector<int64_t> distribution(5, 0);
            s.Read("select r.rating, count(*) from conference_reviews r join conference_sessions s on s.id = "
                   "r.session_id where s.started_at >= ? group by r.rating order by r.rating",
                   {window}, [&](db::query& q) {
                       const int64_t r = q.get_int64(0);
                       const int64_t n = q.get_int64(1);
                       // The rating serves as an index below, so a value outside 1 to 5 must not
                       // get past this point.
                       if (r < 1 || r > 5)
                           return;
                       distribution[static_cast<size_t>(r - 1)] = n;
                       count += n;
                       weighted += r * n;
                   });
            feedback["distribution"] = distribution;
            feedback["count"] = count;
            feedback["average_rating"] =
                count < 1 ? 0.0 : Round(static_cast<double>(weighted) / static_cast<double>(count), 100);

            // Maps a date to its position in `daily`, so that the next two queries can add their
            // values to the entry the first one made. The first query therefore has to run before
            // them.
            std::map<std::string, size_t> days;
            s.Read("select strftime('%Y-%m-%d', started_at, 'unixepoch') as day, count(*),sum(max(0, "
                   "coalesce(ended_at, ?) - started_at)) from conference_sessions where started_at >= ? group by day "
                   "order by day",
                   {now, daily_start}, [&](db::query& q) {
                       const std::string day = q.get_string(0);
                       // The size before the push is the index the new entry will have. Days on
                       // which no session started get no entry, so the list can have gaps.
                       days[day] = daily.size();
                       daily.push_back({{"date", day},
                                        {"calls", q.get_int64(1)},
                                        {"duration_sec", q.get_int64(2)},
                                        {"participant_time_sec", 0},
                                        {"average_rating", 0.0}});
                   });
            // Time belongs to the day its session started: a call from 23:00 to 01:00 counts
            // wholly for the first date. A date without an entry is skipped.
            s.Read("select strftime('%Y-%m-%d', s.started_at, 'unixepoch') as day,sum(p.connected_seconds + case when "
                   "p.active_connections > 0 then max(0, ? - p.active_since) else 0 end) from conference_participants "
                   "p join conference_sessions s on s.id = p.session_id where s.started_at >= ? group by day",
                   {now, daily_start}, [&](db::query& q) {
                       if (auto it = days.find(q.get_string(0)); it != days.end())
                           daily[it->second]["participant_time_sec"] = q.get_int64(1);
                   });
            // A day without reviews returns no row here and keeps the 0.0 it was created with. A
            // review counts for the day of its session, not the day it was written.
            s.Read("select strftime('%Y-%m-%d', s.started_at, 'unixepoch') as day, avg(r.rating) from "
                   "conference_reviews r join conference_sessions s on s.id = r.session_id where s.started_at >= ? "
                   "group by day",
                   {daily_start}, [&](db::query& q) {
                       if (auto it = days.find(q.get_string(0)); it != days.end())
                           daily[it->second]["average_rating"] = Round(q.get_double(1), 100);
                   });

            // The latest 25 sessions are listed whatever their age, so some may lie outside the
            // 30-day totals. An ended_at of 0 marks a session still running, whose duration is
            // measured up to now. Participants, time and ratings come from subqueries, since
            // joining those tables directly would multiply the rows and inflate the sums.
            s.Read("select s.id, s.conference_tag, s.conference_title, s.started_at, coalesce(s.ended_at, 0),max(0, "
                   "coalesce(s.ended_at, ?) - s.started_at), s.peak_participants,(select count(*) from "
                   "conference_participants p where p.session_id = s.id),(select coalesce(sum(p.connected_seconds + "
                   "case when p.active_connections > 0 then max(0, ? - p.active_since) else 0 end), 0) from "
                   "conference_participants p where p.session_id = s.id),(select count(*) from conference_reviews r "
                   "where r.session_id = s.id),(select coalesce(avg(r.rating), 0) from conference_reviews r where "
                   "r.session_id = s.id) from conference_sessions s order by s.started_at desc limit 25",
                   {now, now}, [&](db::query& q) {
                       const long long id = q.get_int64(0);
                       json reviews = json::array();
                       // Runs on the same connection while the outer query is still stepping,
                       // which SQLite allows. It is one extra query for a listed session, so the
                       // limit of 25 bounds their number. The most recently changed review comes
                       // first.
                       s.Read("select client_id, client_name, rating, comment, updated_at from conference_reviews "
                              "where session_id = ? order by updated_at desc",
                              {id}, [&](db::query& r) {
                                  reviews.push_back({{"client_id", r.get_int64(0)},
                                                     {"client_name", r.get_string(1)},
                                                     {"rating", r.get_int64(2)},
                                                     {"comment", r.get_string(3)},
                                                     {"created_at", r.get_int64(4)}});
                              });
                       recent.push_back({{"id", id},
                                         {"conference_tag", q.get_string(1)},
                                         {"conference_title", q.get_string(2)},
                                         {"started_at", q.get_int64(3)},
                                         {"ended_at", q.get_int64(4)},
                                         {"duration_sec", q.get_int64(5)},
                                         {"peak_participants", q.get_int64(6)},
                                         {"participants", q.get_int64(7)},
                                         {"participant_time_sec", q.get_int64(8)},
                                         {"feedback_count", q.get_int64(9)},
                                         {"average_rating", Round(q.get_double(10), 100)},
                                         {"reviews", std::move(reviews)}});
                   });
        }
    }
    // period_days repeats kWindowSeconds as days (2592000 / 86400 = 30) and has to change with it.
    // It describes the totals and feedback; `daily` and `recent` have ranges of their own.
    const json dashboard = {{"period_days", 30},     {"sessions", sessions}, {"participants", participants},
                            {"feedback", feedback},  {"daily", daily},       {"recent", recent}};
    // Texts of older rows may not be valid UTF-8; they are written with replacement characters
    // instead of failing the whole answer.
    return dashboard.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace Processor
