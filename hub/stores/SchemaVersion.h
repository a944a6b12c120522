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

// 2: blob_uploads.limit_key in storage.db, message_shares in history.db.
inline constexpr std::int64_t kSchemaGeneration = 2;

// The file's user_version; -1 when it cannot be read.
std::int64_t ReadUserVersion(db::connection& con);

// False when the file at `path` (left alone when there is none yet) was written by a newer
// release, one whose version is above `known`: logged critical, naming the file, its version and
// this release's. Also false (logged critical) when the file cannot be read.
bool AcceptSchemaGeneration(std::string_view kind, const std::string& path,
                            std::int64_t known = kSchemaGeneration);

// Raises the file's generation to this release's once its schema is made (never lowers it); false
// when the mark could not be written.
bool MarkSchemaGeneration(db::connection& con);
// The same as a step of the caller's write on `con`, so that the mark commits with the schema it
// marks or not at all.
bool MarkSchemaGeneration(db::connection& con, class Write& w);

// The critical line of a file a newer release wrote.
void LogNewerSchema(std::string_view kind, const std::string& path, std::string_view found, std::string_view known);

}  // namespace Processor::Stores
