#pragma once
// Main database fixtures for the hub tests, made the way an installation makes them: from
// hub/sql/main-base.sql, then migrated by the server's own code when a test needs it.
#include <string>

#include <gtest/gtest.h>

#include "hub/stores/Databases.h"
#include "hub/stores/MainDbMigration.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace zvtest {

inline std::string MainBaseSqlFile()
{
    return (SourceDir() / "hub/sql/main-base.sql").string();
}

// A main database at the base version "1.4.180428".
inline void MakeBaseMainDb(const std::string& path)
{
    std::string error;
    ASSERT_TRUE(Processor::CreateMainDatabaseFromFile(path, MainBaseSqlFile(), error)) << error;
}

// A main database at the newest version.
inline void MakeCurrentMainDb(const std::string& path)
{
    MakeBaseMainDb(path);
    ASSERT_EQ(Processor::UpdateDatabase(path).to, Processor::MainDbLatestVersion);
}

// What the sqlite3 command-line tool prints for the SQL (or dot command). It waits for a running
// server's writes (the work timer stores last-seen times in the background).
inline std::string Sqlite(const std::string& path, const std::string& sql)
{
    const auto r = Run({"sqlite3", path, ".timeout 5000", sql});
    EXPECT_EQ(r.exit_code, 0) << sql << ": " << r.err;
    return r.out;
}

}  // namespace zvtest
