#pragma once
// Running schema and data statements inside one step of a database change, with every failure
// logged. A statement that fails because its object already exists ("already exists",
// "duplicate column") is an expected outcome of re-running a step and logged at debug level only.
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

class Runner {
public:
    // `who` names the operation in log lines ("UpdateDatabase"), `what` the database or step.
    Runner(db::connection& con, std::string_view who, std::string what);

    // Prepares, binds and runs one statement to its end; false when it failed (logged).
    bool Exec(std::string_view sql, std::initializer_list<Stores::Value> values = {});
    // Statements that failed for a reason other than an existing object, since construction.
    int failures() const { return failures_; }
    const std::string& what() const { return what_; }
    void set_what(std::string what) { what_ = std::move(what); }

    // Logs a failure found by the caller itself (a query it ran on its own).
    void Fail(std::string_view sql, std::string_view error);

private:
    db::connection& con_;
    std::string_view who_;
    std::string what_;
    int failures_ = 0;
};

}  // namespace Processor::DbSteps
