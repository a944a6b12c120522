#include "foundation/Db.h"

#include <cstring>

#include <sqlite3.h>

namespace db {

namespace sqlite {

class connection final : public i_connection {
public:
    explicit connection(std::string_view path)
    {
        const std::string p(path);
        result = sqlite3_open(p.c_str(), &handle);
        // A writer that finds the file locked waits this long before reporting it busy.
        if (handle != nullptr)
            sqlite3_busy_timeout(handle, 500);
    }
    ~connection() override { sqlite3_close(handle); }

    bool is_ok() const override { return result == SQLITE_OK; }
    int get_result() const override { return result; }
    const char* get_error_message() override { return sqlite3_errmsg(handle); }
    dbms get_dbms() override { return dbms::sqlite; }

    sqlite3* handle = nullptr;
    int result = SQLITE_OK;
};

class query final : public i_query {
public:
    explicit query(connection& c) : con(c) {}
    ~query() override { sqlite3_finalize(stmt); }

    int prepare(std::string_view sql) override
    {
        close();
        return sqlite3_prepare_v2(con.handle, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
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
    int close() override
    {
        const int rc = stmt != nullptr ? sqlite3_finalize(stmt) : SQLITE_OK;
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
    int last = SQLITE_OK;
};

class transaction final : public i_transaction {
public:
    explicit transaction(connection& c) : con(c) {}
    ~transaction() override
    {
        if (open) {
            open = false;
            sqlite3_exec(con.handle, "ROLLBACK;", nullptr, nullptr, nullptr);
        }
    }
    int start() override
    {
        open = true;
        return sqlite3_exec(con.handle, "BEGIN TRANSACTION;", nullptr, nullptr, nullptr);
    }
    // `open` is cleared first so that a failed commit is not rolled back again by the destructor.
    int commit() override
    {
        open = false;
        return sqlite3_exec(con.handle, "COMMIT;", nullptr, nullptr, nullptr);
    }
    int rollback() override
    {
        open = false;
        return sqlite3_exec(con.handle, "ROLLBACK;", nullptr, nullptr, nullptr);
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
    dbms get_dbms() override { return dbms::none; }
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
dbms connection::get_dbms() { return impl->get_dbms(); }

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

}  // namespace db
