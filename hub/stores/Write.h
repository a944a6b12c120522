#pragma once
// The one way a store writes: a transaction taken at its start (BEGIN IMMEDIATE, in turn behind the
// other writers of this process on the file: db::connection::begin_write), a sequence of
// named steps, and a commit that happens only when every step succeeded. The write keeps what its
// steps produced (the row id of the last insert) and, on failure, which step failed and why; once
// a step failed the later ones do nothing. Rolled back on destruction unless committed.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace db {
class connection;
class query;
}  // namespace db

namespace Processor::Stores {

// One bound value: NULL, a 64-bit integer or a text.
using Value = std::variant<std::nullptr_t, long long, std::string_view>;

// What a read of one row found (`ReadRow`, hub/stores/Rows.h): the row, none (the statement
// finished without one) or a failure.
enum class Lookup { found, none, failed };

// Why a store's write failed: the step ("begin", "commit" or the store's own name for it), the
// database's message and its result code (1, a plain error, for a step the store judged itself).
// `unchanged`: the step ran but changed no row it was meant to change (Write::Change).
struct WriteError {
    std::string step;
    std::string message;
    int code = 0;
    bool unchanged = false;
};

// Binds the values to the statement's parameters in order; false when one could not be bound.
bool Bind(db::query& q, std::initializer_list<Value> values);

// Runs one statement that returns no rows to its end (outside a Write: a pragma); false when it
// failed.
bool Exec(db::connection& con, std::string_view sql);
// Steps a prepared statement that returns no rows; false when it failed. For the stores whose
// calls run inside a caller's Write on the same connection.
bool StepDone(db::query& q);

class Write {
public:
    explicit Write(db::connection& con);
    ~Write();
    Write(const Write&) = delete;
    Write& operator=(const Write&) = delete;

    // Runs one statement that returns no rows, named `step` for the failure report. False when it
    // (or an earlier step) failed.
    bool Step(std::string_view step, std::string_view sql, std::initializer_list<Value> values = {});
    // Like Step, for a statement whose point is to change rows (the update or delete of what the
    // write is about): a statement that changed none fails the write, so nothing it wrote is kept
    // and no write reports success for a row that was not there.
    bool Change(std::string_view step, std::string_view sql, std::initializer_list<Value> values = {});
    // Like Step, for an insert: `id` receives the new row's id (never 0 on success).
    bool Insert(std::string_view step, std::string_view sql, std::initializer_list<Value> values, std::int64_t& id);
    // Records the failure of a step the store ran itself (a read inside the transaction), with the
    // database's result code when there is one.
    bool Fail(std::string_view step, int code = 1);

    // Commits when every step succeeded; false otherwise (the transaction is then rolled back).
    bool Commit();
    // The same, with the failed step and the database's message in `error` when it fails.
    bool Commit(WriteError& error);

    bool ok() const { return failed_step_.empty(); }
    // The failed step's name ("begin", "commit" or a step's) and the database's message.
    const std::string& failed_step() const { return failed_step_; }
    const std::string& error() const { return error_; }
    std::int64_t last_id() const { return last_id_; }
    WriteError failure() const { return {failed_step_, error_, code_, unchanged_}; }

private:
    db::connection& con_;
    bool begun_ = false;
    bool committed_ = false;
    std::int64_t last_id_ = 0;
    std::string failed_step_;
    std::string error_;
    int code_ = 0;
    bool unchanged_ = false;
};

}  // namespace Processor::Stores
