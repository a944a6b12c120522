#pragma once
// A thin wrapper over the database: a connection, a prepared statement and a transaction.
//
// Open one connection per operation and use it on one thread. Declare queries and transactions
// after their connection in the same scope: they refer to it and must go first. Parameters and
// result columns are numbered from 0. Nothing here throws or logs; results are SQLite's codes.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace db {

// The kind of database: sqlite opens SQLite; any other value gives connections whose
// statements do nothing.
enum class dbms : int { none = 0, sqlite = 1 };

// SQLite's result codes that callers test.
namespace result {
constexpr int ok = 0;
constexpr int error = 1;  // a plain error: an SQL error or a missing object
constexpr int busy = 5;
constexpr int full = 13;
constexpr int constraint = 19;
constexpr int row = 100;
constexpr int done = 101;
}  // namespace result

class i_connection {
public:
    virtual bool is_ok() const = 0;
    virtual int get_result() const = 0;
    virtual const char* get_error_message() = 0;
    // SQLite's (primary) result code of the last statement that failed on the connection.
    virtual int get_error_code() = 0;
    // Whether a transaction is open: a statement that fails on a full disk or an I/O error may
    // have rolled it back, after which further statements would each commit on their own.
    virtual bool in_transaction() = 0;
    virtual dbms get_dbms() = 0;
    // How long a statement of this connection waits for a locked file before it fails busy (500 ms
    // unless set). It is the one wait of every connection of the process: never run "pragma
    // busy_timeout", which would replace it and take the connection out of the write line.
    virtual void set_busy_timeout(std::chrono::milliseconds budget) = 0;
    // Begins a write transaction (BEGIN IMMEDIATE) in turn: after the ones of this process that
    // came before it on the same file, waiting as long as they keep beginning, and otherwise on its
    // own budget, counted from this call or from the last begin ahead of it. One ahead of it that
    // gives up leaves it waiting; when its budget ends before its turn comes, it tries once and
    // fails busy unless the lock is free by then. SQLite's result code.
    virtual int begin_write() = 0;
    virtual ~i_connection() = default;
};

class i_query {
public:
    virtual int prepare(std::string_view sql) = 0;
    virtual int set(size_t index, int value) = 0;
    virtual int set(size_t index, long long value) = 0;
    virtual int set(size_t index, double value) = 0;
    virtual int set(size_t index, std::string_view value) = 0;
    virtual int set_null(size_t index) = 0;
    // True only when a row is ready; last_result() tells a finished statement (done) from a
    // failed one.
    virtual bool step() = 0;
    virtual int reset() = 0;
    virtual int get_int32(size_t column) = 0;
    virtual long long get_int64(size_t column) = 0;
    virtual double get_double(size_t column) = 0;
    virtual std::string get_string(size_t column) = 0;
    virtual bool get_null(size_t column) = 0;
    virtual int close() = 0;
    virtual ~i_query() = default;
    // The result code of the last step (result::row, result::done or an error code).
    virtual int last_result() const = 0;

    // Other integer types: up to 32-bit signed (and smaller) bind as int, the rest (time_t,
    // int64_t, unsigned 32-bit and wider) as a 64-bit integer, so no value is cut.
    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, int> && !std::is_same_v<T, long long>)
    int set(size_t index, T value)
    {
        if constexpr (sizeof(T) < sizeof(int) || (sizeof(T) == sizeof(int) && std::is_signed_v<T>))
            return set(index, static_cast<int>(value));
        else
            return set(index, static_cast<long long>(value));
    }
    int set(size_t index, const char* value) { return set(index, std::string_view(value)); }
    int set(size_t index, const std::string& value) { return set(index, std::string_view(value)); }
};

class i_transaction {
public:
    virtual int start() = 0;
    virtual int commit() = 0;
    virtual int rollback() = 0;
    virtual ~i_transaction() = default;
};

class connection final : public i_connection {
public:
    // Opens (creating when missing) the database at `path`. A statement that finds the file locked
    // waits up to its budget for it, 500 ms unless set_busy_timeout gives another, before failing
    // busy (a write begun with begin_write waits its turn on the same budget).
    connection(dbms kind, std::string_view path);
    ~connection() override;
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    bool is_ok() const override;
    int get_result() const override;
    const char* get_error_message() override;
    int get_error_code() override;
    bool in_transaction() override;
    dbms get_dbms() override;
    void set_busy_timeout(std::chrono::milliseconds budget) override;
    int begin_write() override;

private:
    friend class query;
    friend class transaction;
    std::unique_ptr<i_connection> impl;
};

class query final : public i_query {
public:
    explicit query(connection& con);
    ~query() override;
    query(const query&) = delete;
    query& operator=(const query&) = delete;

    using i_query::set;
    int prepare(std::string_view sql) override;
    int set(size_t index, int value) override;
    int set(size_t index, long long value) override;
    int set(size_t index, double value) override;
    int set(size_t index, std::string_view value) override;
    int set_null(size_t index) override;
    bool step() override;
    int reset() override;
    int get_int32(size_t column) override;
    long long get_int64(size_t column) override;
    double get_double(size_t column) override;
    std::string get_string(size_t column) override;
    bool get_null(size_t column) override;
    int close() override;
    int last_result() const override;

private:
    std::unique_ptr<i_query> impl;
};

// Rolls back on destruction when started and neither committed nor rolled back.
class transaction final : public i_transaction {
public:
    explicit transaction(connection& con);
    ~transaction() override;
    transaction(const transaction&) = delete;
    transaction& operator=(const transaction&) = delete;

    int start() override;
    int commit() override;
    int rollback() override;

private:
    std::unique_ptr<i_transaction> impl;
};

// Closes the handles kept for reuse (connections of the process that are not in use). The last
// connection of a file that goes ends its write-ahead log: SQLite folds it into the file and
// removes the log and its shared-memory file. For the end of the process, once no connection is
// in use any more, so that it leaves no such file behind.
void release_idle_handles();

}  // namespace db
