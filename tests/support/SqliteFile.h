#pragma once
// SQLite files as the tests see them from outside: the sqlite3 command-line tool's answers, an
// outside sqlite3 holding a file's write lock, and a table damaged on disk, whole or part-way.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/Process.h"
#include "tests/support/WaitFor.h"

namespace zvtest {

// What the sqlite3 command-line tool prints for the SQL (or dot command). It waits for a running
// server's writes (the work timer stores last-seen times in the background).
inline std::string Sqlite(const std::string& path, const std::string& sql)
{
    const auto r = Run({"sqlite3", path, ".timeout 5000", sql});
    EXPECT_EQ(r.exit_code, 0) << sql << ": " << r.err;
    return r.out;
}

// An operator's sqlite3 session on the file, fed through a pipe (`fifo`, made here), that began a
// write and never ends it: the file stays locked for writers until the object goes (killed).
class ForeignWriter {
public:
    ForeignWriter(const std::string& path, const std::filesystem::path& fifo)
    {
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        process_ = std::make_unique<zvtest::Process>(
            std::vector<std::string>{"sh", "-c", "exec sqlite3 '" + path + "' < '" + fifo.string() + "'"});
        // The pipe opens once sqlite3 reads it (until then there is no reader).
        zvtest::WaitFor([&] { return (fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; });
        const std::string commands = ".timeout 5000\nbegin immediate;\n";
        EXPECT_EQ(::write(fd_, commands.data(), commands.size()), static_cast<ssize_t>(commands.size()));
        // Held once a write of this process finds the file locked.
        holds_ = zvtest::WaitFor([&] {
            return zvtest::Run({"sqlite3", path, "begin immediate; rollback;"}).exit_code != 0;
        });
    }
    ~ForeignWriter()
    {
        process_.reset();
        if (fd_ >= 0)
            ::close(fd_);
    }
    ForeignWriter(const ForeignWriter&) = delete;
    ForeignWriter& operator=(const ForeignWriter&) = delete;

    bool Holds() const { return holds_; }

private:
    std::unique_ptr<zvtest::Process> process_;
    int fd_ = -1;
    bool holds_ = false;
};

// Writes junk over the pages of the file that `pages_sql` (a query on dbstat) names. The file's
// change counter moves on, as after any other writer, so that open handles read the pages anew.
inline void DamagePages(const std::string& path, const std::string& pages_sql, const std::string& what)
{
    Sqlite(path, "pragma wal_checkpoint(truncate);");
    const long page_size = std::stol(Sqlite(path, "pragma page_size;"));
    std::istringstream pages(Sqlite(path, pages_sql));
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
    ASSERT_GT(damaged, 0) << what;
}

// Makes every page of the table and of its indexes unreadable, as in a damaged file: statements
// on the table still prepare (the schema is intact), and fail at their first step.
inline void DamageTable(const std::string& path, const std::string& table)
{
    DamagePages(path,
                "select pageno from dbstat where name in (select name from sqlite_schema where tbl_name = '" + table +
                    "');",
                table);
}

// Makes the later half of the table's own leaf pages unreadable, its indexes and its other pages
// whole: a read of the table in row order hands on its first rows, then fails, as in a file
// damaged part-way.
inline void DamageTableTail(const std::string& path, const std::string& table)
{
    DamagePages(path,
                "select pageno from dbstat where name = '" + table + "' and pagetype = 'leaf' order by path limit -1 "
                "offset (select count(*) / 2 from dbstat where name = '" + table + "' and pagetype = 'leaf');",
                table);
}

}  // namespace zvtest
