#pragma once
// The version of the schema each database file carries, so that a release never writes into a
// schema that a newer one made. main.db counts its own (db_version, hub/stores/MainDbMigration.h)
// and integration.db the changes it has had (its user_version); every other file the server keeps
// (storage, history, records, statistics, the ban list) carries the release's schema generation in
// its header (pragma user_version). A release raises kSchemaGeneration when it adds a table or a
// column to any of them; one that finds a file of a newer generation than its own refuses to
// start.
#include <cstdint>
#include <string>
#include <string_view>

namespace db {
class connection;
}

namespace Processor::Stores {

inline constexpr std::int64_t kSchemaGeneration = 2;

// The file's user_version; -1 when it cannot be read.
std::int64_t ReadUserVersion(db::connection& con);

// False when the file at `path` (left alone when there is none yet) was written by a newer
// release: logged critical, naming the file, its version and this release's.
bool AcceptSchemaGeneration(std::string_view kind, const std::string& path);

// Raises the file's generation to this release's once its schema is made (never lowers it); false
// when the mark could not be written.
bool MarkSchemaGeneration(db::connection& con);

// The critical line of a file a newer release wrote.
void LogNewerSchema(std::string_view kind, const std::string& path, std::string_view found, std::string_view known);

}  // namespace Processor::Stores
