/*
 * Runs a step's statements one by one and sorts each failure: an object that already exists is
 * skipped, another failure is counted, and it may also break the step. Fail alone makes that
 * decision, for Exec's own errors and for those a caller reports. Once the step is broken Exec
 * returns false without touching the database, so a caller can issue its whole list and look at
 * broken() before committing.
 */
#include "hub/stores/DbSteps.h"

#include <spdlog/spdlog.h>

#include "foundation/Db.h"
#include "foundation/Log.h"
#include "hub/stores/Rows.h"

namespace Processor::DbSteps {

bool IsExistingObjectError(std::string_view message)
{
    return message.find("already exists") != std::string_view::npos ||
           message.find("duplicate column") != std::string_view::npos;
}

Runner::Runner(db::connection& con, std::string_view who, std::string what, Failed sql_errors)
    : con_(con), who_(who), what_(std::move(what)), sql_errors_(sql_errors)
{
}

void Runner::Fail(std::string_view sql, std::string_view error, int code)
{
    // A rolled-back transaction would let every later statement commit on its own.
    const bool open = con_.in_transaction();
    // A negative code means the failure came from the step's own connection, which still holds it.
    if (code < 0)
        code = con_.get_error_code();
    if (open && IsExistingObjectError(error)) {
        Common::SystemLog()->debug("{0} :: Statement skipped ({1}, statement: {2}, reason: {3})", who_, what_,
                                   sql, error);
        return;
    }
    ++failures_;
    if (first_failure_.empty())
        first_failure_ = std::string(sql) + ": " + std::string(error);
    const bool plain = code == db::result::error || code == db::result::constraint;
    // Under `tolerated`, a constraint error leaves broken_ false while the transaction is open; a
    // full disk sets it.
    if (!open || !plain || sql_errors_ == Failed::breaks_step)
        broken_ = true;
    Common::ErrorLog()->error("{0} :: Statement failed ({1}, statement: {2}, error: {3}{4})", who_, what_, sql,
                              error, broken_ ? "; the step is not written" : "");
}

bool Runner::Exec(std::string_view sql, std::initializer_list<Stores::Value> values)
{
    if (broken_)
        return false;
    if (!Stores::ForEachRow(con_, sql, values, [](db::query&) {})) {
        Fail(sql, con_.get_error_message());
        return false;
    }
    return true;
}

}  // namespace Processor::DbSteps
