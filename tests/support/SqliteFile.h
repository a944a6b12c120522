#pragma once
// SQLite files as the tests see them from outside: the sqlite3 command-line tool's answers, and
// a table damaged on disk.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/Process.h"

namespace zvtest {

// What the sqlite3 command-line tool prints for the SQL (or dot command). It waits for a running
// server's writes (the work timer stores last-seen times in the background).
inline std::string Sqlite(const std::string& path, const std::string& sql)
{
    const auto r = Run({"sqlite3", path, ".timeout 5000", sql});
    EXPECT_EQ(r.exit_code, 0) << sql << ": " << r.err;
    return r.out;
}

// Makes every page of the table and of its indexes unreadable, as in a damaged file: statements
// on the table still prepare (the schema is intact), and fail at their first step. The file's
// change counter moves on, as after any other writer, so that open handles read the pages anew.
inline void DamageTable(const std::string& path, const std::string& table)
{
    Sqlite(path, "pragma wal_checkpoint(truncate);");
    const long page_size = std::stol(Sqlite(path, "pragma page_size;"));
    std::istringstream pages(Sqlite(path, "select pageno from dbstat where name in (select name from sqlite_schema "
                                          "where tbl_name = '" + table + "');"));
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    const std::string junk(static_cast<std::size_t>(page_size), '\xff');
    int damaged = 0;
    for (long page = 0; pages >> page; ++damaged) {
        file.seekp((page - 1) * page_size);
        file.write(junk.data(), page_size);
    }
    unsigned char counter[4];
    file.seekg(24);
    file.read(reinterpret_cast<char*>(counter), 4);
    for (int i = 3; i >= 0 && ++counter[i] == 0; --i) {
    }
    file.seekp(24);
    file.write(reinterpret_cast<const char*>(counter), 4);
    ASSERT_TRUE(file.flush()) << path;
    ASSERT_GT(damaged, 0) << table;
}

}  // namespace zvtest
