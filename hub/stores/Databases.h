#pragma once
// The hub's database files: where they are, and the schemas the hub creates at start.
//
// Each function opens its own connection, logs what it did on the "System"/"Error" loggers and
// reports failure through its result. None of them keeps state, so the hub calls them from Run
// in its own order.
#include <string>
#include <string_view>
#include <vector>

#include "foundation/ServerConfig.h"

namespace Processor {

struct DatabasePaths {
    std::string main;        // [Db] MainDb, as configured
    std::string security;    // [Db] SecurityDb, as configured
    std::string storage;     // [Db] StorageDb, resolved next to main
    std::string history;     // [Db] HistoryDb, as configured
    std::string records;     // [Db] RecordsDb, resolved
    std::string statistics;  // [Db] StatisticsDb, resolved
    std::string api;         // [Db] APIDb, as configured (only logged)
};

// A configured path with a root directory stays as it is; otherwise it goes into the directory of
// an absolute main database path, or else under [User] InstallPath.
std::string ResolveDatabasePath(std::string_view configured, std::string_view main_db_path);

// The settings' [Db] files (no environment overrides), resolved; logs
// "Database paths configured (...)".
DatabasePaths ReadDatabasePaths(const Common::ServerConfig::Databases& configured);

// False when a database file the server keeps was written by a newer release, or cannot be read
// (logged critical with the file and both versions): the server then refuses to start before it
// writes anything. Files that do not exist yet are fine; none is made. integration.db, the
// integration's own, is checked beside them (Integration::IntegrationManager::AcceptSchemaVersion).
bool AcceptSchemaVersions(const DatabasePaths& paths);

// A database file of the folder, named as the log lines name it ("main", "storage", ...).
struct DatabaseFile {
    std::string kind;
    std::string path;
};

// Before the start writes any database: each file that exists opens, takes a write (begun and
// rolled back: nothing is written) and is not locked by another process, and where one does not
// exist yet the nearest folder of its path that exists can be written. False (logged critical,
// naming each database and what stands in its way) otherwise.
bool CheckDatabaseFiles(const std::vector<DatabaseFile>& files);

// Opens the main database (an absent file is created empty); false and a critical log line when
// it cannot be opened.
bool CheckDBConnection(const std::string& main_db_path);

// Create what is missing of the storage, history and records schemas (every statement is
// "if not exists", so running them again changes nothing), in one transaction that ends with the
// file's schema generation (pragma user_version). False (logged critical, naming the database, the
// step and the statement) when the database or its folder cannot be opened or created, or when a
// statement or the commit failed: then nothing of the transaction is written, the mark neither.
bool EnsureStorageDatabase(const std::string& path);
// The history's messages of conferences note their conversation's founder. Those written without
// one (an older release writes none) wait in founder_queue, where a trigger puts each as it is
// written, and the next start gives them the founder conference_chats notes for their tag, else that
// of the newest conference the main database at `main_path` stored under their tag by the time they
// were written (when the column comes: under their tag at all), or none when it has none. Either
// way they leave the queue: a message is looked up once, so a start's cost follows the messages
// written since the one before, not every tag that never had a founder.
bool EnsureHistoryDatabase(const std::string& path, const std::string& main_path = {});
bool EnsureRecordsDatabase(const std::string& path);

// Installation: creates the main database at `path` from the SQL text of hub/sql/main-base.sql
// (the base tables at version "1.4.180428"). Refuses an existing file; on failure the partly
// written file is removed and `error` says why.
bool CreateMainDatabase(const std::string& path, std::string_view base_sql, std::string& error);
// The same with the SQL read from a file.
bool CreateMainDatabaseFromFile(const std::string& path, const std::string& sql_file, std::string& error);

}  // namespace Processor
