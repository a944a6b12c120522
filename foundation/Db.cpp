#include "foundation/Db.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "foundation/SqliteVfs.h"

namespace db {

namespace sqlite {

// Statements prepared on one handle, reset and kept for the handle's next query of the same text:
// parsing and planning a statement costs more than running most of the short queries this server
// makes. It travels with its handle through the pool below.
struct statement_cache {
    struct text_hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    static constexpr size_t kMaxStatements = 64;
    std::unordered_map<std::string, sqlite3_stmt*, text_hash, std::equal_to<>> idle;

    // A kept statement of this text, taken out (it is the caller's until given back); null when none.
    sqlite3_stmt* take(std::string_view sql)
    {
        const auto it = idle.find(sql);
        if (it == idle.end())
            return nullptr;
        sqlite3_stmt* stmt = it->second;
        idle.erase(it);
        return stmt;
    }
    // Keeps a statement that is done (already reset), or finalizes it when one of its text waits
    // already or the cache is full.
    void give(std::string&& sql, sqlite3_stmt* stmt)
    {
        sqlite3_clear_bindings(stmt);
        if (idle.size() >= kMaxStatements || !idle.try_emplace(std::move(sql), stmt).second)
            sqlite3_finalize(stmt);
    }
    void finalize_all()
    {
        for (auto& [sql, stmt] : idle)
            sqlite3_finalize(stmt);
        idle.clear();
    }
};

// Closes a handle and the statements kept for it (a handle with statements left would not close).
void close_handle(sqlite3* handle, std::unique_ptr<statement_cache>& statements)
{
    if (statements)
        statements->finalize_all();
    sqlite3_close(handle);
}

// Every statement of the handle is one the cache keeps (none is held by a query).
bool only_kept_statements(sqlite3* handle, const statement_cache* statements)
{
    size_t count = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(handle, nullptr); s != nullptr; s = sqlite3_next_stmt(handle, s))
        ++count;
    return count == (statements ? statements->idle.size() : 0);
}

// Opening a connection is cheap, but its first statement reads and parses the whole schema, which
// costs more than most of the queries that follow. Closed connections therefore wait here, a few per
// file, for the next one to open the same file. A handle is reused only for the file it was opened
// on (same device and inode: a deleted or replaced file gets fresh handles) and only when it holds
// no transaction and no statement.
class handle_pool {
public:
    static handle_pool& instance()
    {
        static handle_pool* pool = new handle_pool;  // never destroyed: handles may close at exit
        return *pool;
    }

    sqlite3* take(const std::string& path, const struct stat& st, std::unique_ptr<statement_cache>& statements)
    {
        std::lock_guard guard(lock);
        auto it = idle.find(path);
        if (it == idle.end())
            return nullptr;
        auto& list = it->second;
        while (!list.empty()) {
            entry e = std::move(list.back());
            list.pop_back();
            --total;
            if (e.dev == st.st_dev && e.ino == st.st_ino) {
                statements = std::move(e.statements);
                return e.handle;
            }
            close_handle(e.handle, e.statements);
        }
        idle.erase(it);
        return nullptr;
    }

    // Keeps the handle for reuse, or closes it. When the pool is full the handle that waited
    // longest goes (a process that opens many files, such as one that made them in passing,
    // does not keep them all open).
    void give(const std::string& path, const struct stat& st, sqlite3* handle,
              std::unique_ptr<statement_cache> statements)
    {
        if (sqlite3_get_autocommit(handle) == 0 || !only_kept_statements(handle, statements.get())) {
            close_handle(handle, statements);
            return;
        }
        entry evicted{nullptr, 0, 0, 0, nullptr};
        {
            std::lock_guard guard(lock);
            auto& list = idle[path];
            if (list.size() >= kIdlePerFile) {
                evicted = {handle, 0, 0, 0, std::move(statements)};
            } else {
                list.push_back({handle, st.st_dev, st.st_ino, ++stamp, std::move(statements)});
                if (++total > kIdleTotal)
                    evicted = take_oldest();
            }
        }
        if (evicted.handle != nullptr)
            close_handle(evicted.handle, evicted.statements);
    }

    // Closes every handle kept (outside the lock: a close may fold a log into its file).
    void release_all()
    {
        std::unordered_map<std::string, std::vector<entry>> all;
        {
            std::lock_guard guard(lock);
            all.swap(idle);
            total = 0;
        }
        for (auto& [path, list] : all)
            for (auto& e : list)
                close_handle(e.handle, e.statements);
    }

private:
    handle_pool()
    {
        // Without this SQLite counts every allocation under one process-wide mutex, which
        // serialises all threads that use the database.
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    }

    struct entry {
        sqlite3* handle;
        dev_t dev;
        ino_t ino;
        uint64_t stamp;  // when it was given back
        std::unique_ptr<statement_cache> statements;
    };

    // Removes and returns the handle that has waited longest (the pool is small: a scan is cheap).
    entry take_oldest()
    {
        auto oldest_file = idle.end();
        size_t oldest_index = 0;
        for (auto it = idle.begin(); it != idle.end(); ++it)
            for (size_t i = 0; i < it->second.size(); ++i)
                if (oldest_file == idle.end() || it->second[i].stamp < oldest_file->second[oldest_index].stamp) {
                    oldest_file = it;
                    oldest_index = i;
                }
        auto& list = oldest_file->second;
        entry oldest = std::move(list[oldest_index]);
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(oldest_index));
        if (list.empty())
            idle.erase(oldest_file);
        --total;
        return oldest;
    }

    static constexpr size_t kIdlePerFile = 16;
    static constexpr size_t kIdleTotal = 64;
    std::mutex lock;
    std::unordered_map<std::string, std::vector<entry>> idle;
    size_t total = 0;
    uint64_t stamp = 0;
};

// The write transactions of this process that wait to begin on one file, in the order they came.
// Only the first tries the lock; the others sleep until they are first. Left to SQLite's retries
// alone, a writer that has waited long tries seldom, and the one that just committed tries again
// at once: under many concurrent writers the lock went to the newest while the oldest ran out of
// their time. In line, each waits for its turn for as long as the line moves (a writer of it
// begins); when it stalls, each gives up at the end of its own budget, counted from when it asked
// or from the last begin, whichever is later. One that gives up, first or not, only leaves the line:
// the next goes on waiting on its own budget. A writer whose transaction ends wakes the first of the
// line, so the lock does not lie idle until the first's next try.
class write_line {
public:
    using file_id = std::pair<dev_t, ino_t>;
    using clock = std::chrono::steady_clock;

    // One connection's place; it is in at most one line at a time, and only its own thread changes
    // `in_line`.
    struct place {
        std::condition_variable woken;  // it has become the first, or the lock is free
        bool in_line = false;
    };

    static write_line& instance()
    {
        static write_line* lines = new write_line;  // never destroyed: connections may close at exit
        return *lines;
    }

    // Joins the file's line and waits to be its first; the end of its wait as the first then (it
    // stays in the line until it leaves); nullopt, out of the line, when its budget ran out before.
    std::optional<clock::time_point> wait_turn(const file_id& file, place& me, clock::time_point asked,
                                               std::chrono::milliseconds budget)
    {
        std::unique_lock guard(lock_);
        line& l = lines_[file];  // stays while `me` is in it
        l.order.push_back(&me);
        me.in_line = true;
        const auto deadline = [&] { return std::max(asked, l.moved) + budget; };
        while (l.order.front() != &me) {
            const auto until = deadline();
            if (clock::now() >= until) {
                remove(file, me, false);
                return std::nullopt;
            }
            me.woken.wait_until(guard, until);
        }
        return deadline();
    }

    // The first of the line waits up to `step`, or until the lock is freed.
    void pause(place& me, std::chrono::microseconds step)
    {
        std::unique_lock guard(lock_);
        me.woken.wait_for(guard, step);
    }

    // Leaves the file's line: its transaction began (the line moved), or its budget ran out.
    void leave(const file_id& file, place& me, bool began)
    {
        std::lock_guard guard(lock_);
        remove(file, me, began);
    }

    // A transaction that began in line has ended: the first of the line tries the lock at once.
    void lock_freed(const file_id& file)
    {
        std::lock_guard guard(lock_);
        const auto it = lines_.find(file);
        if (it != lines_.end() && !it->second.order.empty())
            it->second.order.front()->woken.notify_one();
    }

private:
    struct line {
        std::deque<place*> order;
        clock::time_point moved;  // when a writer of the line last began
    };

    // Under lock_. The next of the line, when `me` was the first, takes over at once.
    void remove(const file_id& file, place& me, bool began)
    {
        me.in_line = false;
        const auto it = lines_.find(file);
        if (it == lines_.end())
            return;
        line& l = it->second;
        const bool was_first = !l.order.empty() && l.order.front() == &me;
        l.order.erase(std::remove(l.order.begin(), l.order.end(), &me), l.order.end());
        if (began)
            l.moved = clock::now();
        if (l.order.empty())
            lines_.erase(it);
        else if (was_first)
            l.order.front()->woken.notify_one();
    }

    std::mutex lock_;
    std::map<file_id, line> lines_;
};

class connection final : public i_connection {
public:
    explicit connection(std::string_view path) : path(path)
    {
        auto& pool = handle_pool::instance();  // first: it configures SQLite before its start
        install_shm_vfs();
        // Only files that exist are pooled: not ":memory:", "" (a private temporary database) or a
        // file this open creates.
        pooled = !this->path.empty() && this->path != ":memory:" && ::stat(this->path.c_str(), &st) == 0 &&
                 S_ISREG(st.st_mode);
        if (pooled)
            handle = pool.take(this->path, st, statements);
        if (handle == nullptr)
            result = sqlite3_open(this->path.c_str(), &handle);
        if (!statements)
            statements = std::make_unique<statement_cache>();
        // A statement that finds the file locked waits up to its budget before reporting it busy.
        // The wait polls in short steps: SQLite's own timeout sleeps 1, 2, 5, 10 ms and more between
        // tries, which turns a lock held for a millisecond into a stall many times as long.
        if (handle != nullptr)
            sqlite3_busy_handler(handle, &connection::on_busy, this);
    }
    ~connection() override
    {
        if (handle != nullptr) {
            sqlite3_busy_handler(handle, nullptr, nullptr);
            if (pooled && result == SQLITE_OK)
                handle_pool::instance().give(path, st, handle, std::move(statements));
            else
                close_handle(handle, statements);
        }
        // A transaction left open was rolled back as the handle closed.
        if (holds_turn)
            write_line::instance().lock_freed(line_file);
    }

    static int on_busy(void* self, int count)
    {
        auto* c = static_cast<connection*>(self);
        const auto now = write_line::clock::now();
        if (c->no_wait)
            return 0;
        // A write begun in line waits until the end its turn set; any other statement for its budget
        // from its first try.
        if (count == 0 && !c->waits_turn)
            c->deadline = now + c->budget;
        if (now >= c->deadline)
            return 0;
        // 50 us at first, then up to 1 ms, so a long wait does not spin; the first of a write line
        // also tries as soon as the writer before it is done.
        const auto step = std::chrono::microseconds(count < 20 ? 50 : count < 100 ? 200 : 1000);
        if (c->place.in_line)
            write_line::instance().pause(c->place, step);
        else
            std::this_thread::sleep_for(step);
        return 1;
    }

    void set_busy_timeout(std::chrono::milliseconds budget) override { this->budget = budget; }

    // BEGIN IMMEDIATE after the write transactions of this process that came before it on the file,
    // waiting for as long as they keep beginning, and otherwise within its budget.
    int begin_write() override
    {
        if (handle == nullptr)
            return result;
        const auto asked = write_line::clock::now();
        line_file = file();
        const auto turn = write_line::instance().wait_turn(line_file, place, asked, budget);
        // Its time ran out before its turn came: one try without waiting, the lock may be free.
        no_wait = !turn;
        deadline = turn.value_or(asked);
        waits_turn = true;
        const int rc = exec("BEGIN IMMEDIATE;");
        no_wait = false;
        waits_turn = false;
        if (turn)
            write_line::instance().leave(line_file, place, rc == SQLITE_OK);
        holds_turn = rc == SQLITE_OK;
        return rc;
    }

    int exec(const char* sql)
    {
        const int rc = sqlite3_exec(handle, sql, nullptr, nullptr, nullptr);
        settle();
        return rc;
    }

    // After each statement: once the transaction begun in line has ended, the line's first is told.
    void settle()
    {
        if (holds_turn && sqlite3_get_autocommit(handle) != 0) {
            holds_turn = false;
            write_line::instance().lock_freed(line_file);
        }
    }

    bool is_ok() const override { return result == SQLITE_OK; }
    int get_result() const override { return result; }
    const char* get_error_message() override { return sqlite3_errmsg(handle); }
    int get_error_code() override { return handle != nullptr ? sqlite3_errcode(handle) & 0xff : result; }
    bool in_transaction() override { return handle != nullptr && sqlite3_get_autocommit(handle) == 0; }
    dbms get_dbms() override { return dbms::sqlite; }

    sqlite3* handle = nullptr;
    int result = SQLITE_OK;
    std::unique_ptr<statement_cache> statements;  // kept statements of this handle

private:
    // The file by device and inode, so that every name of it shares one line; a database that is
    // no file is a file of its own.
    write_line::file_id file() const
    {
        struct stat now {};
        if (pooled)
            return {st.st_dev, st.st_ino};
        if (!path.empty() && path != ":memory:" && ::stat(path.c_str(), &now) == 0 && S_ISREG(now.st_mode))
            return {now.st_dev, now.st_ino};
        return {0, static_cast<ino_t>(reinterpret_cast<std::uintptr_t>(this))};
    }

    std::chrono::milliseconds budget{500};  // how long a statement waits for a locked file
    write_line::clock::time_point deadline;  // of the wait under way
    bool waits_turn = false;                 // a begin_write waits: its deadline is set
    std::string path;
    struct stat st {};
    bool pooled = false;
    write_line::place place;
    write_line::file_id line_file{};  // the file of its write line
    bool holds_turn = false;          // its transaction began in line and has not ended
    bool no_wait = false;             // a busy file fails at once
};

class query final : public i_query {
public:
    explicit query(connection& c) : con(c) {}
    ~query() override { close(); }

    // A statement of the same text kept on this handle is reused (reset, its bindings cleared).
    int prepare(std::string_view sql) override
    {
        close();
        stmt = con.statements->take(sql);
        if (stmt != nullptr) {
            text = sql;
            return SQLITE_OK;
        }
        const int rc = sqlite3_prepare_v2(con.handle, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
        if (stmt != nullptr)
            text = sql;
        return rc;
    }
    int set(size_t index, int value) override { return sqlite3_bind_int(stmt, param(index), value); }
    int set(size_t index, long long value) override
    {
        return sqlite3_bind_int64(stmt, param(index), static_cast<sqlite3_int64>(value));
    }
    int set(size_t index, double value) override { return sqlite3_bind_double(stmt, param(index), value); }
    int set(size_t index, std::string_view value) override
    {
        return sqlite3_bind_text64(stmt, param(index), value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    int set_null(size_t index) override { return sqlite3_bind_null(stmt, param(index)); }
    bool step() override
    {
        last = stmt != nullptr ? sqlite3_step(stmt) : SQLITE_MISUSE;
        con.settle();
        return last == SQLITE_ROW;
    }
    int reset() override { return sqlite3_reset(stmt); }
    int get_int32(size_t column) override { return sqlite3_column_int(stmt, col(column)); }
    long long get_int64(size_t column) override { return sqlite3_column_int64(stmt, col(column)); }
    double get_double(size_t column) override { return sqlite3_column_double(stmt, col(column)); }
    std::string get_string(size_t column) override
    {
        // Up to the first NUL byte, as texts were always read.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col(column)));
        return text != nullptr ? std::string(text) : std::string();
    }
    bool get_null(size_t column) override { return sqlite3_column_type(stmt, col(column)) == SQLITE_NULL; }
    // The statement is reset and kept for the handle's next query of its text. Like finalizing,
    // the result is that of its last step.
    int close() override
    {
        if (stmt == nullptr)
            return SQLITE_OK;
        const int rc = sqlite3_reset(stmt);
        con.statements->give(std::move(text), stmt);
        text.clear();
        stmt = nullptr;
        return rc;
    }
    int last_result() const override { return last; }

private:
    // Out-of-range indexes reach SQLite as 0 / -1 and fail there with SQLITE_RANGE.
    static int param(size_t index) { return index < 0x7fffffff ? static_cast<int>(index) + 1 : 0; }
    static int col(size_t column) { return column < 0x7fffffff ? static_cast<int>(column) : -1; }

    connection& con;
    sqlite3_stmt* stmt = nullptr;
    std::string text;  // the statement's SQL, its key in the handle's cache
    int last = SQLITE_OK;
};

class transaction final : public i_transaction {
public:
    explicit transaction(connection& c) : con(c) {}
    ~transaction() override
    {
        if (open) {
            open = false;
            con.exec("ROLLBACK;");
        }
    }
    int start() override
    {
        open = true;
        return con.exec("BEGIN TRANSACTION;");
    }
    // `open` is cleared first so that a failed commit is not rolled back again by the destructor.
    int commit() override
    {
        open = false;
        return con.exec("COMMIT;");
    }
    int rollback() override
    {
        open = false;
        return con.exec("ROLLBACK;");
    }

private:
    connection& con;
    bool open = false;
};

}  // namespace sqlite

class dummy_connection final : public i_connection {
public:
    bool is_ok() const override { return false; }
    int get_result() const override { return 1; }
    const char* get_error_message() override { return ""; }
    int get_error_code() override { return 1; }
    bool in_transaction() override { return false; }
    dbms get_dbms() override { return dbms::none; }
    void set_busy_timeout(std::chrono::milliseconds) override {}
    int begin_write() override { return 1; }
};

class dummy_query final : public i_query {
public:
    int prepare(std::string_view) override { return 1; }
    int set(size_t, int) override { return 1; }
    int set(size_t, long long) override { return 1; }
    int set(size_t, double) override { return 1; }
    int set(size_t, std::string_view) override { return 1; }
    int set_null(size_t) override { return 1; }
    bool step() override { return false; }
    int reset() override { return 1; }
    int get_int32(size_t) override { return 0; }
    long long get_int64(size_t) override { return 0; }
    double get_double(size_t) override { return 0.0; }
    std::string get_string(size_t) override { return {}; }
    bool get_null(size_t) override { return false; }
    int close() override { return 0; }
    int last_result() const override { return 1; }
};

class dummy_transaction final : public i_transaction {
public:
    int start() override { return 1; }
    int commit() override { return 1; }
    int rollback() override { return 1; }
};

// --- facades ---

connection::connection(dbms kind, std::string_view path)
{
    if (kind == dbms::sqlite)
        impl = std::make_unique<sqlite::connection>(path);
    else
        impl = std::make_unique<dummy_connection>();
}

connection::~connection() = default;

bool connection::is_ok() const { return impl->is_ok(); }
int connection::get_result() const { return impl->get_result(); }
const char* connection::get_error_message() { return impl->get_error_message(); }
int connection::get_error_code() { return impl->get_error_code(); }
bool connection::in_transaction() { return impl->in_transaction(); }
dbms connection::get_dbms() { return impl->get_dbms(); }
void connection::set_busy_timeout(std::chrono::milliseconds budget) { impl->set_busy_timeout(budget); }
int connection::begin_write() { return impl->begin_write(); }

query::query(connection& con)
{
    if (con.get_dbms() == dbms::sqlite)
        impl = std::make_unique<sqlite::query>(static_cast<sqlite::connection&>(*con.impl));
    else
        impl = std::make_unique<dummy_query>();
}

query::~query() = default;

int query::prepare(std::string_view sql) { return impl->prepare(sql); }
int query::set(size_t index, int value) { return impl->set(index, value); }
int query::set(size_t index, long long value) { return impl->set(index, value); }
int query::set(size_t index, double value) { return impl->set(index, value); }
int query::set(size_t index, std::string_view value) { return impl->set(index, value); }
int query::set_null(size_t index) { return impl->set_null(index); }
bool query::step() { return impl->step(); }
int query::reset() { return impl->reset(); }
int query::get_int32(size_t column) { return impl->get_int32(column); }
long long query::get_int64(size_t column) { return impl->get_int64(column); }
double query::get_double(size_t column) { return impl->get_double(column); }
std::string query::get_string(size_t column) { return impl->get_string(column); }
bool query::get_null(size_t column) { return impl->get_null(column); }
int query::close() { return impl->close(); }
int query::last_result() const { return impl->last_result(); }

transaction::transaction(connection& con)
{
    if (con.get_dbms() == dbms::sqlite)
        impl = std::make_unique<sqlite::transaction>(static_cast<sqlite::connection&>(*con.impl));
    else
        impl = std::make_unique<dummy_transaction>();
}

transaction::~transaction() = default;

int transaction::start() { return impl->start(); }
int transaction::commit() { return impl->commit(); }
int transaction::rollback() { return impl->rollback(); }

void release_idle_handles()
{
    sqlite::handle_pool::instance().release_all();
}

}  // namespace db
