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

Runner::Runner(db::connection& con, std::string_view who, std::string what)
    : con_(con), who_(who), what_(std::move(what))
{
}

void Runner::Fail(std::string_view sql, std::string_view error)
{
    if (IsExistingObjectError(error)) {
        Common::SystemLog()->debug("{0} :: Statement skipped ({1}, statement: {2}, reason: {3})", who_, what_,
                                   sql, error);
        return;
    }
    ++failures_;
    Common::ErrorLog()->error("{0} :: Statement failed ({1}, statement: {2}, error: {3})", who_, what_, sql,
                              error);
}

bool Runner::Exec(std::string_view sql, std::initializer_list<Stores::Value> values)
{
    if (!Stores::ForEachRow(con_, sql, values, [](db::query&) {})) {
        Fail(sql, con_.get_error_message());
        return false;
    }
    return true;
}

}  // namespace Processor::DbSteps
