#pragma once
// A scratch folder holding a main database at the newest version, made the way an installation
// makes it, for the hub's benchmarks.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "hub/stores/Databases.h"
#include "hub/stores/MainDbMigration.h"

namespace zvbench {

// The folder (made from the prefix) and the database's path in it; aborts when it cannot be made.
inline std::string MakeBenchMainDb(const std::string& prefix, std::string& dir)
{
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    dir = mkdtemp(tmpl.data());
    const std::string db = dir + "/main.db";
    std::string error;
    if (!Processor::CreateMainDatabaseFromFile(db, std::string(ZV_SOURCE_DIR) + "/hub/sql/main-base.sql", error))
        std::abort();
    Processor::UpdateDatabase(db);
    return db;
}

}  // namespace zvbench
