#pragma once
// Running schema and data statements inside one step of a database change (one transaction that
// ends with the step's version mark), with every failure logged. A statement that fails because its
// object already exists ("already exists", "duplicate column") is an expected outcome of re-running
// a step and logged at debug level only.
//
// Any other failure breaks the step: nothing more runs in it, and its caller commits nothing of it
// (neither its statements nor its version mark). Only a step that tolerates failed statements (the
// main database's older steps, whose statements may meet a schema of their own) goes on past a
// plain SQL error or a constraint, and only while its transaction is still open: a full disk or an
// I/O error, or a failure that made SQLite roll the transaction back, breaks every step.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "hub/stores/Write.h"

namespace db {
class connection;
}

namespace Processor::DbSteps {

// True for SQLite's messages about an object or column that already exists.
bool IsExistingObjectError(std::string_view message);

// Whether a step goes on past a statement that failed with a plain SQL error or a constraint.
enum class Failed { breaks_step, tolerated };

class Runner {
public:
    // `who` names the operation in log lines ("UpdateDatabase"), `what` the database or step.
    Runner(db::connection& con, std::string_view who, std::string what, Failed sql_errors = Failed::breaks_step);

    // Prepares, binds and runs one statement to its end; false when it failed (logged) or the step
    // is broken already (then it does not run).
    bool Exec(std::string_view sql, std::initializer_list<Stores::Value> values = {});
    // Statements that failed for a reason other than an existing object, since construction.
    int failures() const { return failures_; }
    // A failure ended the step: its caller must not commit it.
    bool broken() const { return broken_; }
    // The first failed statement and the database's message (for the caller's own line).
    const std::string& first_failure() const { return first_failure_; }
    const std::string& what() const { return what_; }
    void set_what(std::string what) { what_ = std::move(what); }

    // Logs a failure found by the caller itself (a query it ran on its own). `code`: the result
    // code of the failure, when it came from another connection than the step's (else that
    // connection's is taken).
    void Fail(std::string_view sql, std::string_view error, int code = -1);

private:
    db::connection& con_;
    std::string_view who_;
    std::string what_;
    Failed sql_errors_;
    int failures_ = 0;
    bool broken_ = false;
    std::string first_failure_;
};

}  // namespace Processor::DbSteps
