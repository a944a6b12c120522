/*
 * Reads the schema number in a database file's header, compares it with the one this release
 * knows, and raises it once the schema is made. The checks by path open a connection of their own
 * and only read; marking runs on the caller's connection, in a write of its own or as a step of
 * the caller's. A number of -1 means that the read failed, so it must not be taken for an old
 * schema.
 */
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

bool AcceptSchemaGeneration(std::string_view kind, const std::string& path, std::int64_t known)
{
    std::error_code ec;
    // An error in the check itself also gives false and counts as no file; it is not thrown.
    if (!std::filesystem::exists(path, ec))
        return true;
    db::connection con(db::dbms::sqlite, path);
    if (!con.is_ok())
        return true;  // whoever opens it reports that
    const std::int64_t found = ReadUserVersion(con);
    if (found < 0) {
        Common::ErrorLog()->critical("Can't start: the {0} database \"{1}\" cannot be read ({2})", kind, path,
                                     con.get_error_message());
        return false;
    }
    if (found <= known)
        return true;
    LogNewerSchema(kind, path, std::to_string(found), std::to_string(known));
    return false;
}

bool OlderGeneration(const std::string& path, std::int64_t known)
{
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return false;
    db::connection con(db::dbms::sqlite, path);
    if (!con.is_ok())
        return false;
    const std::int64_t found = ReadUserVersion(con);
    // The lower bound keeps a failed read from passing as an old file: with known at 2, a found 0
    // or 1 is older, while -1 and 2 are not.
    return found >= 0 && found < known;
}

bool MarkSchemaGeneration(db::connection& con)
{
    // Spares a file that is already marked the write transaction. A failed read gives -1 and goes
    // on, to be read again inside the write.
    if (ReadUserVersion(con) >= kSchemaGeneration)
        return true;
    Write w(con);
    return MarkSchemaGeneration(con, w) && w.Commit();
}

bool MarkSchemaGeneration(db::connection& con, Write& w)
{
    if (!w.ok())
        return false;
    const std::int64_t found = ReadUserVersion(con);
    if (found < 0)
        return w.Fail("schema generation");
    if (found >= kSchemaGeneration)
        return true;
    return w.Step("schema generation", "pragma user_version = " + std::to_string(kSchemaGeneration));
}

}  // namespace Processor::Stores
