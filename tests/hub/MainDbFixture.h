#pragma once
// Main database fixtures for the hub tests, made the way an installation makes them: from
// hub/sql/main-base.sql, then migrated by the server's own code when a test needs it.
#include <string>

#include <gtest/gtest.h>

#include "hub/stores/Databases.h"
#include "hub/stores/MainDbMigration.h"
#include "tests/support/SqliteFile.h"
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

}  // namespace zvtest
