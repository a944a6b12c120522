#pragma once
// Starts of the real server that must be refused, and the data folder the release before this one
// left (tests/Server/data/previous-release: its files dumped after its first start on a new
// folder), with rows of every kind, for the first start of this release on it.
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/Digest.h"
#include "tests/Server/ServerTestSupport.h"
#include "tests/support/SqliteFile.h"
#include "tests/support/TempDir.h"

namespace zvtest {

// Starts the server, which must refuse: it ends with 255 (a signal, or a start that came up and
// listened, fails the test; it is killed then) after a critical line. The log of this start.
inline std::string RefusedStart(ServerRun& server)
{
    using namespace std::chrono_literals;
    const std::size_t from = server.Log().size();
    server.Launch();
    std::optional<int> code;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    bool listened = false;
    while (!code && !listened && std::chrono::steady_clock::now() < deadline) {
        code = server.process().Wait(50ms);
        listened = server.Log().find("The service is ready", from) != std::string::npos;
    }
    if (!code) {
        server.process().Signal(SIGKILL);
        server.process().Wait(10s);
    }
    const std::string log = server.Log().substr(from);
    EXPECT_FALSE(listened) << log;
    EXPECT_EQ(code, std::optional<int>(255)) << "-1: a signal\n" << log;
    EXPECT_NE(log.find("[critical]"), std::string::npos) << log;
    return log;
}

// The files of the data folder, as named in it.
inline const std::vector<std::string>& FolderFiles()
{
    static const std::vector<std::string> files = {"main.db",  "storage.db",  "history.db",    "records.db",
                                                   "stats.db", "security.db", "integration.db"};
    return files;
}

// What the release before this one knows of each file: main.db's version, the schema generation of
// the others, integration.db's own count of changes.
struct PreviousRelease {
    static constexpr const char* kMainVersion = "3.0.261215";
    static constexpr int kGeneration = 1;
    static constexpr int kIntegrationVersion = 2;

    // A file's version as that release reads it.
    static std::string Version(const std::filesystem::path& file)
    {
        const bool main = file.filename() == "main.db";
        std::string v = Sqlite(file.string(), main ? "select db_version from db_version" : "pragma user_version");
        return v.substr(0, v.find('\n'));
    }
    // Whether that release starts on the file: a version it knows, up to its own.
    static bool Reads(const std::filesystem::path& file)
    {
        const std::string v = Version(file);
        if (file.filename() == "main.db")
            return v == kMainVersion;
        const int known = file.filename() == "integration.db" ? kIntegrationVersion : kGeneration;
        return !v.empty() && std::stoi(v) <= known;
    }
};

// The release before's data folder in `db` (the server's main.db, next to it all the others), with
// rows of every kind: three users, a conference of two of them, `messages` messages of it (a
// fifth of them, and those of `tags` temporary conferences, with no founder noted), a stored file,
// a recording, a statistics session, a ban and a partner's service account.
inline void MakePreviousReleaseFolder(const std::filesystem::path& db, int messages = 20, int tags = 4)
{
    const std::filesystem::path data = SourceDir() / "tests/Server/data/previous-release";
    for (const std::string& name : FolderFiles()) {
        const std::string stem = name == "stats.db" ? "stats" : name.substr(0, name.find('.'));
        const auto r = Run({"sqlite3", (db / name).string()}, ReadFile(data / (stem + ".sql")));
        ASSERT_EQ(r.exit_code, 0) << name << ": " << r.err;
    }
    const auto at = [&](const char* name) { return (db / name).string(); };
    Sqlite(at("main.db"),
           "insert into clients (id, name, login, password, number, type) values (1, 'Anna', 'anna', 'x', 101, 1), "
           "(2, 'Boris', 'boris', 'x', 102, 1), (3, 'Vera', 'vera', 'x', 103, 1);"
           "insert into conferences (id, tag, name, descr, founder_id, type, grants, creation_time) values "
           "(1, 'team', 'Team', '', 1, 1, 0, 1000);"
           "insert into conference_clients (conference_id, client_id, rank, grants) values (1, 1, 1, 0), "
           "(1, 2, 2, 0);");
    const std::string n = std::to_string(messages), t = std::to_string(tags);
    Sqlite(at("history.db"),
           "with recursive i(k) as (select 1 union all select k + 1 from i where k < " + n +
               ") insert into messages (guid, dt, type, author_id, sender_id, subscriber_id, conference_tag, "
               "text_value, status, conference_founder) select 'm-' || k, 2000 + k, 1, 1 + k % 2, 1 + k % 2, 0, "
               "'team', 'words ' || hex(randomblob(24)), 3, case when k % 5 = 0 then 0 else 1 end from i;"
               "with recursive i(k) as (select 1 union all select k + 1 from i where k < " + t +
               ") insert into messages (guid, dt, type, author_id, sender_id, subscriber_id, conference_tag, "
               "text_value, status) select 'tmp-' || k, 3000, 1, 3, 3, 0, 'tmp-' || k, 'words', 3 from i;");
    Sqlite(at("storage.db"), "insert into blobs (id, owner_id, scope, object_key, size, state) values ('b-1', 1, "
                             "'user:1', 'objects/b-1', 5, 1)");
    Sqlite(at("records.db"), "insert into recordings (id, job_id, conference_tag, status) values ('r-1', 'j-1', "
                             "'team', 'done')");
    Sqlite(at("stats.db"), "insert into conference_sessions (conference_tag, started_at, ended_at, last_activity_at) "
                           "values ('team', 1000, 2000, 2000)");
    Sqlite(at("security.db"), "insert into bans (dt, address, interface_type, status) values (4102444800, '192.0.2.7', 1, 1)");
    Sqlite(at("integration.db"), "insert into service_accounts (name, client_id, secret_hash, created_at) values "
                                 "('lms', 3, 'plain:s3cret', 1000)");
}

// Each file's dump: its schema version, schema and rows.
inline std::map<std::string, std::string> FolderDumps(const std::filesystem::path& db)
{
    std::map<std::string, std::string> dumps;
    for (const std::string& name : FolderFiles()) {
        const auto r = Run({"sqlite3", (db / name).string(), ".timeout 5000", "pragma user_version", ".dump"});
        EXPECT_EQ(r.exit_code, 0) << name << ": " << r.err;
        dumps[name] = r.out;
    }
    return dumps;
}

// Each file's schema version and a digest of its dump: a start that changed nothing leaves them
// equal.
inline std::map<std::string, std::string> FolderContent(const std::filesystem::path& db)
{
    std::map<std::string, std::string> content;
    for (const auto& [name, dump] : FolderDumps(db))
        content[name] = dump.substr(0, dump.find('\n')) + " " + Common::Sha256Hex(dump);
    return content;
}

// The rows each table of each file holds ("file table" to its count, from the dump).
inline std::map<std::string, int> RowCounts(const std::filesystem::path& db)
{
    std::map<std::string, int> counts;
    for (const auto& [name, dump] : FolderDumps(db)) {
        const std::string insert = "INSERT INTO ";
        for (std::size_t at = dump.find(insert); at != std::string::npos; at = dump.find(insert, at + 1)) {
            if (at != 0 && dump[at - 1] != '\n')
                continue;
            const std::size_t from = at + insert.size();
            std::string table = dump.substr(from, dump.find(' ', from) - from);
            if (table.size() > 1 && table.front() == '"')
                table = table.substr(1, table.size() - 2);
            if (table != "sqlite_sequence")
                ++counts[name + " " + table];
        }
    }
    return counts;
}

// What the folder holds that no release's database is: copies, kept files, journals.
inline std::vector<std::string> UpgradeLeftovers(const std::filesystem::path& db)
{
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(db)) {
        const std::string name = e.path().filename().string();
        for (const char* mark : {".next", ".previous", ".upgrade"})
            if (name.find(mark) != std::string::npos)
                left.push_back(name);
    }
    return left;
}

// In the test's first run: runs it again alone in a mount namespace of its own (where ReadOnlyFile
// can mount), with the environment variable `marker` set; true then (the rerun's result is the
// test's). Bind mounts need root, which CI runs as; without it the test fails.
inline bool RerunInMountNamespaceFirst(const char* marker, std::chrono::milliseconds timeout)
{
    if (std::getenv(marker))
        return false;
    if (::geteuid() != 0) {
        ADD_FAILURE() << "read-only bind mounts need root";
        return true;
    }
    const auto r = RerunAlone({"--mount"}, marker, timeout);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return true;
}

// A file made read-only by a read-only bind mount over it (in the test's own mount namespace: the
// tests run as root, whom file modes do not stop); writable again when the object goes.
class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const std::string& path) : path_(path)
    {
        mounted_ = ::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
        EXPECT_TRUE(mounted_) << path << ": " << std::strerror(errno);
        EXPECT_EQ(::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
            << std::strerror(errno);
    }
    ~ReadOnlyFile()
    {
        if (mounted_)
            ::umount2(path_.c_str(), 0);
    }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

private:
    std::string path_;
    bool mounted_ = false;
};

}  // namespace zvtest
