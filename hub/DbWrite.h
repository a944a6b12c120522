#pragma once
// Writes that must either happen whole or not at all, with every failure seen by the caller.
#include <string_view>

namespace db {
class connection;
class query;
}  // namespace db

namespace Processor {

// Runs one statement that returns no rows to its end; false when it failed.
bool ExecStatement(db::connection& con, std::string_view sql);
// Steps a prepared statement that returns no rows; false when it failed.
bool StepDone(db::query& q);

// A write transaction taken at its start (BEGIN IMMEDIATE): a second writer waits for the busy
// timeout instead of failing half-way through, and two read-then-write sequences on the same rows
// run one after the other. Rolled back on destruction unless committed.
class WriteTransaction {
public:
    explicit WriteTransaction(db::connection& con);
    ~WriteTransaction();
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;

    bool Begun() const { return begun_; }
    // False when the commit failed; the destructor then rolls back.
    bool Commit();

private:
    db::connection& con_;
    bool begun_;
    bool committed_ = false;
};

}  // namespace Processor
