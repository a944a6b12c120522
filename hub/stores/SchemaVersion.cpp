#include "hub/stores/SchemaVersion.h"

#include <filesystem>

#include <spdlog/spdlog.h>

#include "foundation/Db.h"
#include "foundation/Log.h"
#include "hub/stores/Rows.h"
#include "hub/stores/Write.h"

namespace Processor::Stores {

std::int64_t ReadUserVersion(db::connection& con)
{
    std::int64_t version = -1;
    ReadRow(con, "pragma user_version", {}, [&](db::query& q) { version = q.get_int64(0); });
    return version;
}

void LogNewerSchema(std::string_view kind, const std::string& path, std::string_view found, std::string_view known)
{
    Common::ErrorLog()->critical(
        "Can't start: the {0} database \"{1}\" was written by a newer release (schema version {2}, this release "
        "knows up to {3}). Start that release again, or restore a backup of the data folder made by this one",
        kind, path, found, known);
}

bool AcceptSchemaGeneration(std::string_view kind, const std::string& path)
{
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return true;
    db::connection con(db::dbms::sqlite, path);
    if (!con.is_ok())
        return true;  // whoever opens it reports that
    const std::int64_t found = ReadUserVersion(con);
    if (found <= kSchemaGeneration)
        return true;
    LogNewerSchema(kind, path, std::to_string(found), std::to_string(kSchemaGeneration));
    return false;
}

bool MarkSchemaGeneration(db::connection& con)
{
    const std::int64_t found = ReadUserVersion(con);
    if (found >= kSchemaGeneration)
        return true;
    Write w(con);
    w.Step("schema generation", "pragma user_version = " + std::to_string(kSchemaGeneration));
    return w.Commit();
}

}  // namespace Processor::Stores
