/*
 * Runs a group of SQL statements as one transaction that is committed as a whole or rolled back.
 * The constructor begins it, Step, Change and Insert run statements in it, Commit ends it, and the
 * destructor rolls back whatever was not committed. The first failure is recorded and blocks the
 * later steps and the commit, so a caller may run its steps in a row and look at the result of
 * Commit alone. The free functions bind and run single statements without a transaction.
 */
#include "hub/stores/Write.h"

#include "foundation/Db.h"

namespace Processor::Stores {

namespace {

// The result code of a statement without rows: done, or the code of the failed step.
int Run(db::connection& con, std::string_view sql)
{
    db::query q(con);
    if (const int rc = q.prepare(sql); rc != db::result::ok)
        return rc;
    q.step();
    // A statement that yields a row doesn't end as done, so callers that compare with done treat
    // it as failed.
    return q.last_result();
}

// ok, or the code of the first value that could not be bound.
int BindValues(db::query& q, std::initializer_list<Value> values)
{
    // Values are counted from 0 in the order given, so the first fills SQL parameter ?1. A value
    // that is neither a number nor a text is bound as null.
    std::size_t index = 0;
    for (const auto& v : values) {
        int rc = db::result::ok;
        if (const auto* n = std::get_if<long long>(&v))
            rc = q.set(index, *n);
        else if (const auto* s = std::get_if<std::string_view>(&v))
            rc = q.set(index, *s);
        else
            rc = q.set_null(index);
        if (rc != db::result::ok)
            return rc;
        ++index;
    }
    return db::result::ok;
}

}  // namespace

bool Bind(db::query& q, std::initializer_list<Value> values)
{
    return BindValues(q, values) == db::result::ok;
}

bool Exec(db::connection& con, std::string_view sql)
{
    return Run(con, sql) == db::result::done;
}

bool StepDone(db::query& q)
{
    q.step();
    return q.last_result() == db::result::done;
}

Write::Write(db::connection& con) : con_(con)
{
    // A failure here is recorded rather than thrown. No transaction has begun then, so the
    // destructor has nothing to roll back.
    if (!con_.is_ok()) {
        Fail("begin", con_.get_result());
        return;
    }
    // In turn behind the other writers of this process on the file: a writer waits for as long as
    // they keep getting the lock, and otherwise on the connection's own busy timeout.
    const int rc = con_.begin_write();
    begun_ = rc == db::result::ok;
    if (!begun_)
        Fail("begin", rc);
}

Write::~Write()
{
    // Also covers a commit that failed, as committed_ is still false then.
    if (begun_ && !committed_)
        Run(con_, "ROLLBACK;");
}

// Returns false in every case, so that a caller can record and return in one statement. It must
// come before any other use of the connection, whose message would change. Later failures leave
// the first one's step, message and code in place.
bool Write::Fail(std::string_view step, int code)
{
    if (ok()) {
        failed_step_ = std::string(step);
        const char* message = con_.get_error_message();
        error_ = message ? message : "";
        code_ = code;
    }
    return false;
}

bool Write::Step(std::string_view step, std::string_view sql, std::initializer_list<Value> values)
{
    if (!ok())
        return false;
    db::query q(con_);
    if (const int rc = q.prepare(sql); rc != db::result::ok)
        return Fail(step, rc);
    if (const int rc = BindValues(q, values); rc != db::result::ok)
        return Fail(step, rc);
    q.step();
    if (q.last_result() != db::result::done)
        return Fail(step, q.last_result());
    return true;
}

// For updates and deletes that must hit something: a statement that runs but matches no row is a
// failure too. It fits only statements that change rows, since SQLite's changes() otherwise still
// gives the count of an earlier one.
bool Write::Change(std::string_view step, std::string_view sql, std::initializer_list<Value> values)
{
    if (!Step(step, sql, values))
        return false;
    db::query q(con_);
    if (q.prepare("select changes()") != db::result::ok || !q.step())
        return Fail(step);
    if (q.get_int64(0) > 0)
        return true;
    // Fail comes first because it fills error_ from the connection, which has no error to tell of
    // here; the text is then replaced, and unchanged_ sets this case apart from a failed
    // statement.
    Fail(step);
    error_ = "no row changed";
    unchanged_ = true;
    return false;
}

bool Write::Insert(std::string_view step, std::string_view sql, std::initializer_list<Value> values,
                   std::int64_t& id)
{
    if (!Step(step, sql, values))
        return false;
    db::query q(con_);
    // SQLite keeps the last row id per connection, so an insert that is ignored would yield the id
    // of an earlier one. The statement must really insert a row.
    if (q.prepare("select last_insert_rowid()") != db::result::ok || !q.step() || q.get_int64(0) <= 0)
        return Fail(step);
    id = last_id_ = q.get_int64(0);
    return true;
}

bool Write::Commit()
{
    if (!ok())
        return false;
    const int rc = Run(con_, "COMMIT;");
    // When COMMIT fails, its code is recorded and the transaction is left for the destructor to
    // roll back.
    committed_ = rc == db::result::done;
    return committed_ || Fail("commit", rc);
}

bool Write::Commit(WriteError& error)
{
    if (Commit())
        return true;
    // The error is written only on failure; after a successful commit it keeps the caller's value.
    error = failure();
    return false;
}

}  // namespace Processor::Stores
