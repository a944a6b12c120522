#include "hub/stores/FolderUpgrade.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include "foundation/Db.h"

namespace Processor::Stores {

// Named, not anonymous: the library is built in batches of sources, whose unnamed namespaces meet.
namespace folder_files {

namespace fs = std::filesystem;

bool Exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::uint64_t SizeOf(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool SameFile(const std::string& a, const std::string& b)
{
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

std::string Folder(const std::string& path)
{
    const fs::path parent = fs::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

std::string Reason(int error)
{
    return std::strerror(error);
}

// Writes what reached the file (or the folder's entries) to the disk.
bool Sync(const std::string& path, bool folder)
{
    const int fd = ::open(path.c_str(), O_RDONLY | (folder ? O_DIRECTORY : 0) | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool SyncFolders(const std::vector<FolderUpgrade::File>& files, const std::string& journal)
{
    std::set<std::string> folders{Folder(journal)};
    for (const auto& f : files)
        folders.insert(Folder(f.path));
    bool ok = true;
    for (const auto& folder : folders)
        ok = Sync(folder, true) && ok;
    return ok;
}

// Removes a file; one that is not there (nor its folder) is removed already.
bool Remove(const std::string& path)
{
    return ::unlink(path.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR;
}

// The database's files beside it: its write-ahead log, that log's index and a rollback journal.
bool RemoveBeside(const std::string& path)
{
    bool ok = true;
    for (const char* suffix : {"-wal", "-shm", "-journal"})
        ok = Remove(path + suffix) && ok;
    return ok;
}

bool RemoveWithBeside(const std::string& path)
{
    const bool beside = RemoveBeside(path);
    return Remove(path) && beside;
}

// A connection of SQLite's own, outside the process's pool: the upgrade must know when it closes.
class Handle {
public:
    Handle(const std::string& path, int flags)
    {
        rc_ = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
        if (db_ != nullptr)
            sqlite3_busy_timeout(db_, 5000);
    }
    ~Handle() { Close(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    bool ok() const { return rc_ == SQLITE_OK; }
    sqlite3* get() const { return db_; }
    std::string error() const { return db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc_); }
    // Closing the last connection of a file in write-ahead-log mode folds the log into it.
    bool Close()
    {
        const int rc = db_ != nullptr ? sqlite3_close(db_) : SQLITE_OK;
        db_ = nullptr;
        return rc == SQLITE_OK;
    }

private:
    sqlite3* db_ = nullptr;
    int rc_ = SQLITE_OK;
};

// A consistent copy of the database at `from` (what its write-ahead log holds included) made at
// `to`, synced to the disk.
bool Copy(const std::string& from, const std::string& to, std::string& error)
{
    Handle source(from, SQLITE_OPEN_READWRITE);
    Handle copy(to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!source.ok() || !copy.ok()) {
        error = !source.ok() ? source.error() : copy.error();
        return false;
    }
    sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", source.get(), "main");
    if (backup == nullptr) {
        error = copy.error();
        return false;
    }
    const int step = sqlite3_backup_step(backup, -1);
    const int finish = sqlite3_backup_finish(backup);
    if (step != SQLITE_DONE || finish != SQLITE_OK) {
        error = step != SQLITE_DONE && step != SQLITE_OK ? sqlite3_errstr(step) : copy.error();
        return false;
    }
    if (!copy.Close() || !Sync(to, false)) {
        error = "it cannot be closed and synced";
        return false;
    }
    return true;
}

// Folds the database's write-ahead log into it and syncs it, so that the file alone holds the
// database and can change its name: a log left beside a name would be read into whatever file then
// bears it. False (with the reason) when a log or a rollback journal with content stays.
bool Settle(const std::string& path, std::string& error)
{
    {
        Handle db(path, SQLITE_OPEN_READWRITE);
        if (!db.ok()) {
            error = db.error();
            return false;
        }
        // A read opens the log; the checkpoint then empties it, and the close removes it.
        if (sqlite3_exec(db.get(), "select count(*) from sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK ||
            sqlite3_wal_checkpoint_v2(db.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK) {
            error = db.error();
            return false;
        }
        if (!db.Close()) {
            error = "it cannot be closed";
            return false;
        }
    }
    if (SizeOf(path + "-wal") > 0 || SizeOf(path + "-journal") > 0) {
        error = "its write-ahead log or rollback journal could not be folded into it";
        return false;
    }
    if (!RemoveBeside(path) || !Sync(path, false)) {
        error = "it cannot be synced";
        return false;
    }
    return true;
}

}  // namespace folder_files

namespace ff = folder_files;

FolderUpgrade::FolderUpgrade(std::string journal, std::shared_ptr<spdlog::logger> system,
                             std::shared_ptr<spdlog::logger> error, Observer observer)
    : journal_(std::move(journal)), system_(std::move(system)), error_(std::move(error)), observer_(std::move(observer))
{
}

FolderUpgrade::~FolderUpgrade()
{
    if (active_)
        Undo();
}

std::string FolderUpgrade::CopyPath(const std::string& path)
{
    return path + ".next";
}

std::string FolderUpgrade::KeptPath(const std::string& path)
{
    return path + ".previous";
}

std::string FolderUpgrade::JournalPath(const std::string& main_path)
{
    return main_path + ".upgrade";
}

void FolderUpgrade::Reached(const std::string& step)
{
    if (observer_)
        observer_(step);
}

bool FolderUpgrade::WriteJournal(const std::string& state)
{
    nlohmann::json files = nlohmann::json::array();
    for (const File& f : files_)
        files.push_back({{"kind", f.kind}, {"path", f.path}, {"existed", f.existed}});
    const std::string text = nlohmann::json{{"state", state}, {"files", files}}.dump();
    const std::string temporary = journal_ + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = fd >= 0 && ::fsync(fd) == 0 && ok;
    const int saved = errno;
    if (fd >= 0)
        ::close(fd);
    ok = ok && ::rename(temporary.c_str(), journal_.c_str()) == 0 && ff::Sync(ff::Folder(journal_), true);
    if (!ok) {
        error_->critical("Can't write the journal of the databases' upgrade \"{0}\": {1}", journal_,
                         ff::Reason(errno ? errno : saved));
        ff::Remove(temporary);
        return false;
    }
    Reached("journal " + state);
    return true;
}

bool FolderUpgrade::RemoveJournal()
{
    if (!ff::Remove(journal_) || !ff::Sync(ff::Folder(journal_), true)) {
        error_->critical("Can't remove the journal of the databases' upgrade \"{0}\": {1}", journal_,
                         ff::Reason(errno));
        return false;
    }
    active_ = false;
    Reached("journal removed");
    return true;
}

bool FolderUpgrade::Recover(const std::vector<std::string>& paths)
{
    // A journal never renamed into place (a kill while it was written) says nothing.
    ff::Remove(journal_ + ".tmp");
    if (ff::Exists(journal_)) {
        error_->warn("A start before this one was cut short while it upgraded the databases (journal: {0}): the "
                     "upgrade is undone first",
                     journal_);
        active_ = true;
        return Undo();
    }
    // Left by a kill between the end of an upgrade (or of its undoing) and the removal of its files.
    bool ok = true;
    for (const std::string& path : paths) {
        if (path.empty())
            continue;
        ok = ff::RemoveWithBeside(CopyPath(path)) && ok;
        ok = ff::Remove(KeptPath(path)) && ok;
    }
    if (!ok)
        error_->critical("Can't remove what an upgrade of the databases left beside them (journal: {0})", journal_);
    return ok;
}

bool FolderUpgrade::Copy(std::vector<File> files)
{
    files_ = std::move(files);
    // The room each disk needs for the copies: the files' bytes with their logs, and a quarter
    // more for what the migration adds.
    std::map<dev_t, std::pair<std::uint64_t, std::string>> needed;
    for (File& f : files_) {
        f.existed = ff::Exists(f.path);
        if (!f.existed)
            continue;
        struct stat st {};
        const std::string folder = ff::Folder(f.path);
        if (::stat(folder.c_str(), &st) != 0)
            continue;
        auto& [bytes, where] = needed[st.st_dev];
        bytes += ff::SizeOf(f.path) + ff::SizeOf(f.path + "-wal");
        where = folder;
    }
    for (const auto& [device, need] : needed) {
        const std::uint64_t want = need.first + need.first / 4;
        struct statvfs vfs {};
        if (::statvfs(need.second.c_str(), &vfs) != 0)
            continue;
        const std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
        if (free < want) {
            error_->critical("Can't start: the upgrade of the databases needs {0} KiB free on the disk of \"{1}\" "
                             "for copies of the files it migrates, and {2} KiB are free; nothing was written",
                             (want + 1023) / 1024, need.second, free / 1024);
            return false;
        }
    }
    for (const File& f : files_)
        ff::RemoveWithBeside(CopyPath(f.path));
    if (!WriteJournal("copying"))
        return false;
    active_ = true;
    std::string kinds;
    for (const File& f : files_)
        kinds += (kinds.empty() ? "" : ", ") + f.kind;
    system_->info("Upgrading the databases an older release wrote ({0}): each is migrated as a copy beside it, and "
                  "the copies go in place together",
                  kinds);
    for (const File& f : files_) {
        if (!f.existed)
            continue;
        std::string error;
        if (!ff::Copy(f.path, CopyPath(f.path), error)) {
            error_->critical("Can't start: the {0} database \"{1}\" cannot be copied for its upgrade: {2}", f.kind,
                             f.path, error);
            return false;
        }
        Reached("copied " + f.kind);
    }
    ff::SyncFolders(files_, journal_);
    return true;
}

bool FolderUpgrade::PutInPlace()
{
    // The start's own connections to the files go: a connection that stays would hold the file it
    // opened, whatever bears its name afterwards.
    db::release_idle_handles();
    for (File& f : files_) {
        const std::string copy = CopyPath(f.path);
        std::string error;
        if (!ff::Exists(copy)) {
            error = "its migrated copy was not made";
        } else if (!ff::Settle(copy, error)) {
            error = "its migrated copy cannot be settled: " + error;
        } else if (f.existed && !ff::Settle(f.path, error)) {
            error = "it cannot be settled: " + error;
        } else if (!f.existed) {
            // An empty database for the copy to replace, and for the undoing to put back.
            const int fd = ::open(f.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
            if (fd < 0 || ::fsync(fd) != 0)
                error = "its place cannot be made: " + ff::Reason(errno);
            if (fd >= 0)
                ::close(fd);
        }
        if (!error.empty()) {
            error_->critical("Can't start: the upgraded {0} database cannot go in place of \"{1}\": {2}", f.kind,
                             f.path, error);
            return false;
        }
    }
    ff::SyncFolders(files_, journal_);
    if (!WriteJournal("switching"))
        return false;
    for (const File& f : files_) {
        const std::string kept = KeptPath(f.path);
        // The file stays under its second name; where the file system has no second names, it is
        // renamed (its own name then stays empty until the copy takes it).
        bool ok = ff::Remove(kept) &&
                  (::link(f.path.c_str(), kept.c_str()) == 0 || ::rename(f.path.c_str(), kept.c_str()) == 0) &&
                  ff::Sync(ff::Folder(f.path), true);
        if (ok)
            Reached("kept " + f.kind);
        ok = ok && ::rename(CopyPath(f.path).c_str(), f.path.c_str()) == 0 && ff::Sync(ff::Folder(f.path), true);
        if (!ok) {
            error_->critical("Can't start: the upgraded {0} database cannot go in place of \"{1}\": {2}", f.kind,
                             f.path, ff::Reason(errno));
            return false;
        }
        Reached("in place " + f.kind);
    }
    system_->info("The upgraded databases are in place; the files they replace are kept until the start ends well");
    return true;
}

bool FolderUpgrade::Commit()
{
    if (!active_)
        return true;
    if (!RemoveJournal())
        return false;
    for (const File& f : files_)
        ff::Remove(KeptPath(f.path));
    ff::SyncFolders(files_, journal_);
    system_->info("The upgrade of the databases is complete");
    return true;
}

bool FolderUpgrade::Undo()
{
    if (!ff::Exists(journal_)) {
        active_ = false;
        return true;
    }
    const std::string text = [&] {
        std::ifstream in(journal_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    const auto journal = nlohmann::json::parse(text, nullptr, false);
    std::vector<File> files;
    std::string state;
    if (journal.is_object() && journal.value("files", nlohmann::json()).is_array()) {
        state = journal.value("state", "");
        for (const auto& f : journal["files"])
            if (f.is_object())
                files.push_back({f.value("kind", ""), f.value("path", ""), f.value("existed", false)});
    }
    if (state != "copying" && state != "switching") {
        error_->critical("Can't undo the upgrade of the databases: its journal \"{0}\" cannot be read", journal_);
        return false;
    }
    db::release_idle_handles();
    bool ok = true;
    for (auto f = files.rbegin(); state == "switching" && f != files.rend(); ++f) {
        const std::string kept = KeptPath(f->path);
        if (!ff::Exists(kept))
            continue;  // never replaced, or put back already
        // Kept under both names (replaced not yet): the second name goes. Else the file in its
        // place is the upgrade's, whose log and index go with it.
        const bool same = ff::SameFile(kept, f->path);
        const bool back = same ? ff::Remove(kept)
                               : ff::RemoveBeside(f->path) && ::rename(kept.c_str(), f->path.c_str()) == 0;
        if (!back)
            error_->critical("Can't put the {0} database \"{1}\" back: {2}", f->kind, f->path, ff::Reason(errno));
        ok = back && ok;
        if (back)
            Reached("put back " + f->kind);
    }
    for (const File& f : files)
        ok = ff::RemoveWithBeside(CopyPath(f.path)) && ok;
    ok = ff::SyncFolders(files, journal_) && ok;
    if (!ok) {
        error_->critical("The databases' upgrade could not be undone whole; the next start takes it up again "
                         "(journal: {0})",
                         journal_);
        return false;
    }
    if (!RemoveJournal())
        return false;
    error_->warn("The upgrade of the databases was undone: every file is as the release before left it");
    return true;
}

}  // namespace Processor::Stores
