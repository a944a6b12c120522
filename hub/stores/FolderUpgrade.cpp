#include "hub/stores/FolderUpgrade.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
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

// What tells the file at `path` from any other file, and, with `content`, from itself changed: its
// device and inode, and its size and the time of its last change (the rename or link of a file
// changes neither). Empty when there is no file.
std::string Stamp(const std::string& path, bool content)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return {};
    std::string stamp = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    if (content)
        stamp += ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                 std::to_string(st.st_mtim.tv_nsec);
    return stamp;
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

// The file a name stands for: symbolic links followed (also one to a file not made yet), and the
// folders' real names. The upgrade works beside the real file, so that a link stays a link.
std::string RealPath(const std::string& path)
{
    fs::path at = path;
    std::error_code ec;
    for (int hops = 0; hops < 40 && fs::is_symlink(at, ec); ++hops) {
        const fs::path target = fs::read_symlink(at, ec);
        if (ec)
            break;
        at = target.is_absolute() ? target : at.parent_path() / target;
    }
    const fs::path real = fs::weakly_canonical(at, ec);
    return ec ? at.string() : real.string();
}

// A name as the journal stores it: every byte in hex, so that a name in no character set comes
// back as it was.
std::string Hex(const std::string& bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

bool FromHex(const std::string& hex, std::string& bytes)
{
    if (hex.size() % 2 != 0)
        return false;
    const auto value = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    bytes.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = value(hex[i]), lo = value(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes.push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

// The mode, owner and group a file an upgrade puts in place takes: those of the file it replaces,
// or, for one made anew, those of the main database.
struct Attributes {
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    bool known = false;
};

Attributes AttributesOf(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return {};
    return {static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid, true};
}

// Gives the file at `path` the mode, owner and group; false (with the reason) when it cannot take
// them (a server that may not give the file that owner or group).
bool Take(const std::string& path, const Attributes& a, std::string& error)
{
    if (!a.known)
        return true;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = Reason(errno);
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && (st.st_uid != a.owner || st.st_gid != a.group))
        ok = ::fchown(fd, a.owner, a.group) == 0;
    // After the owner: a change of owner may clear the mode's set-id bits.
    ok = ok && ::fchmod(fd, a.mode) == 0 && ::fsync(fd) == 0;
    if (!ok) {
        char octal[16];
        std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(a.mode));
        error = std::string("it cannot take the mode ") + octal + ", owner " + std::to_string(a.owner) + " and group " +
                std::to_string(a.group) + " of the file it replaces: " + Reason(errno);
    }
    ::close(fd);
    return ok;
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

FolderLock::~FolderLock()
{
    ::close(fd_);
}

std::unique_ptr<FolderLock> FolderLock::Take(const std::string& main_path, spdlog::logger& error)
{
    const std::string folder = ff::Folder(ff::RealPath(main_path));
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error.critical("Can't start: the data folder \"{0}\" cannot be opened: {1}", folder, ff::Reason(errno));
        return nullptr;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int saved = errno;
        ::close(fd);
        if (saved == EWOULDBLOCK)
            error.critical("Can't start: another server is using the data folder \"{0}\" (it holds the folder's "
                           "lock); stop it first. Nothing was written",
                           folder);
        else
            error.critical("Can't start: the data folder \"{0}\" cannot be locked: {1}", folder, ff::Reason(saved));
        return nullptr;
    }
    return std::unique_ptr<FolderLock>(new FolderLock(fd));
}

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
        files.push_back({{"kind", f.kind}, {"path_hex", ff::Hex(f.path)}, {"existed", f.existed},
                         {"placed", f.placed}, {"kept", f.kept}});
    const std::string text = nlohmann::json{{"state", state}, {"files", files}}.dump();
    const std::string temporary = journal_ + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = fd >= 0 && ::fsync(fd) == 0 && ok;
    int saved = errno;
    if (fd >= 0)
        ::close(fd);
    if (ok && ::rename(temporary.c_str(), journal_.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (ok && !ff::Sync(ff::Folder(journal_), true)) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        error_->critical("Can't write the journal of the databases' upgrade \"{0}\": {1}", journal_, ff::Reason(saved));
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

bool FolderUpgrade::ReadJournal(std::string& state, std::vector<File>& files) const
{
    const std::string text = [&] {
        std::ifstream in(journal_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    const auto journal = nlohmann::json::parse(text, nullptr, false);
    if (!journal.is_object() || !journal.value("files", nlohmann::json()).is_array())
        return false;
    state = journal.value("state", "");
    for (const auto& f : journal["files"]) {
        if (!f.is_object())
            return false;
        File file{f.value("kind", ""), "", f.value("existed", false), f.value("placed", ""), f.value("kept", "")};
        // A journal of an earlier build names its files as text.
        if (f.contains("path_hex") ? !ff::FromHex(f.value("path_hex", ""), file.path)
                                   : (file.path = f.value("path", "")).empty())
            return false;
        files.push_back(std::move(file));
    }
    return state == "copying" || state == "switching" || state == "switched" || state == "committed";
}

bool FolderUpgrade::Recover(const std::vector<std::string>& written)
{
    // A journal never renamed into place (a kill while it was written) says nothing.
    ff::Remove(journal_ + ".tmp");
    if (!ff::Exists(journal_))
        return true;
    // Only what the journal names is this server's: copies and kept files of other names, or of
    // files it does not name, are left as they are.
    active_ = true;
    std::string state;
    std::vector<File> files;
    const bool read = ReadJournal(state, files);
    if (read && state == "committed") {
        files_ = std::move(files);
        return FinishCommit();
    }
    if (read && state == "switched") {
        // Every copy went in place: the start goes on with them, unless a file is not as the
        // journal left it (put back, replaced or changed by hand, or by the older release started
        // on it), or this start writes a file the journal does not name (an undoing would not
        // reach it).
        bool same = true;
        for (const File& f : files)
            same = same && !f.placed.empty() && !f.kept.empty() && ff::Stamp(f.path, false) == f.placed &&
                   ff::Stamp(KeptPath(f.path), true) == f.kept && !ff::Exists(CopyPath(f.path));
        for (const std::string& path : written) {
            const std::string real = ff::RealPath(path);
            same = same && std::any_of(files.begin(), files.end(), [&](const File& f) { return f.path == real; });
        }
        if (same) {
            files_ = std::move(files);
            system_->info("A start before this one was cut short after the upgraded databases went in place "
                          "(journal: {0}): this start goes on with them; the files they replaced are kept until it "
                          "ends well",
                          journal_);
            return true;
        }
        error_->warn("A start before this one was cut short after the upgraded databases went in place (journal: "
                     "{0}), and the files are no longer as it left them: the upgrade is undone first",
                     journal_);
        return Undo();
    }
    error_->warn("A start before this one was cut short while it upgraded the databases (journal: {0}): the "
                 "upgrade is undone first",
                 journal_);
    return Undo();
}

bool FolderUpgrade::Copy(std::vector<File> files)
{
    files_ = std::move(files);
    // The upgrade works beside each real file: a database named by a symbolic link stays one.
    for (File& f : files_) {
        f.path = ff::RealPath(f.path);
        f.existed = ff::Exists(f.path);
    }
    // The names the upgrade gives its copies and kept files must be free: a file there is the
    // operator's, and is neither replaced nor removed.
    for (const File& f : files_)
        for (const std::string& name : {CopyPath(f.path), KeptPath(f.path), journal_ + ".tmp"})
            if (ff::Exists(name)) {
                error_->critical("Can't start: \"{0}\" is in the way of the upgrade of the databases (it names its "
                                 "copy or the file it keeps of the {1} database); move it elsewhere and start "
                                 "again; nothing was written",
                                 name, f.kind);
                return false;
            }
    // What the copies need on each disk: a copy of each file with its log, and twice as much again
    // for what the migration's transactions grow (the write-ahead log beside the copy holds every
    // page they rewrite and every new index's pages, which the copy takes on too as the log is
    // folded into it), plus a margin for each file (a database made anew, a new table's pages).
    std::map<dev_t, std::pair<std::uint64_t, std::string>> needed;
    for (const File& f : files_) {
        struct stat st {};
        const std::string folder = ff::Folder(f.path);
        if (::stat(folder.c_str(), &st) != 0)
            continue;
        auto& [bytes, where] = needed[st.st_dev];
        if (f.existed)
            bytes += 3 * (ff::SizeOf(f.path) + ff::SizeOf(f.path + "-wal"));
        bytes += kRoomPerFile;
        where = folder;
    }
    for (const auto& [device, need] : needed) {
        const std::uint64_t want = need.first;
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
    // The files made anew take the main database's mode, owner and group.
    for (const File& f : files_)
        if (f.kind == "main" && f.existed)
            made_like_ = ff::AttributesOf(f.path).known ? f.path : std::string();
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
        if (!ff::Copy(f.path, CopyPath(f.path), error) ||
            !ff::Take(CopyPath(f.path), ff::AttributesOf(f.path), error)) {
            error_->critical("Can't start: the {0} database \"{1}\" cannot be copied for its upgrade: {2}", f.kind,
                             f.path, error);
            return false;
        }
        Reached("copied " + f.kind);
    }
    if (!ff::SyncFolders(files_, journal_)) {
        error_->critical("Can't start: the folders of the databases' copies cannot be synced: {0}", ff::Reason(errno));
        return false;
    }
    return true;
}

std::string FolderUpgrade::CopyOf(const std::string& path)
{
    return CopyPath(ff::RealPath(path));
}

bool FolderUpgrade::PutInPlace()
{
    // The start's own connections to the files go: a connection that stays would hold the file it
    // opened, whatever bears its name afterwards.
    db::release_idle_handles();
    const ff::Attributes like = ff::AttributesOf(made_like_);
    for (File& f : files_) {
        const std::string copy = CopyPath(f.path);
        std::string error;
        if (!ff::Exists(copy)) {
            error = "its migrated copy was not made";
        } else if (!ff::Settle(copy, error)) {
            error = "its migrated copy cannot be settled: " + error;
        } else if (f.existed && !ff::Settle(f.path, error)) {
            error = "it cannot be settled: " + error;
        } else if (f.existed && !ff::Take(copy, ff::AttributesOf(f.path), error)) {
            error = "its migrated copy " + error;
        } else if (!f.existed) {
            // An empty database for the copy to replace, and for the undoing to put back.
            const int fd = ::open(f.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
            if (fd < 0 || ::fsync(fd) != 0)
                error = "its place cannot be made: " + ff::Reason(errno);
            if (fd >= 0)
                ::close(fd);
            if (error.empty() && (!ff::Take(f.path, like, error) || !ff::Take(copy, like, error)))
                error = "the file made anew " + error;
        }
        if (!error.empty()) {
            error_->critical("Can't start: the upgraded {0} database cannot go in place of \"{1}\": {2}", f.kind,
                             f.path, error);
            return false;
        }
    }
    if (!ff::SyncFolders(files_, journal_)) {
        error_->critical("Can't start: the folders of the databases' copies cannot be synced: {0}", ff::Reason(errno));
        return false;
    }
    if (!WriteJournal("switching"))
        return false;
    for (const File& f : files_) {
        const std::string kept = KeptPath(f.path);
        // The file stays under its second name; where the file system has no second names, it is
        // renamed (its own name then stays empty until the copy takes it). The name was free as
        // the upgrade began; a file there now is this upgrade's own (a kept file an undoing
        // before put back is gone).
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
    // Noted in place: a start after a kill goes on with the files as they are.
    for (File& f : files_) {
        f.placed = ff::Stamp(f.path, false);
        f.kept = ff::Stamp(KeptPath(f.path), true);
    }
    if (!WriteJournal("switched"))
        return false;
    system_->info("The upgraded databases are in place; the files they replace are kept until the start ends well");
    return true;
}

bool FolderUpgrade::Commit()
{
    if (!active_)
        return true;
    // The journal's word "committed" is the upgrade's end: after it, a start finishes what is left
    // of the commit; before it, the upgrade is undone.
    if (!WriteJournal("committed"))
        return false;
    return FinishCommit();
}

bool FolderUpgrade::FinishCommit()
{
    bool ok = true;
    for (const File& f : files_)
        ok = ff::Remove(KeptPath(f.path)) && ok;
    ok = ff::SyncFolders(files_, journal_) && ok;
    if (!ok) {
        error_->critical("The upgrade of the databases is complete, but the files it replaced cannot all be removed "
                         "({0}); the next start removes them (journal: {1})",
                         ff::Reason(errno), journal_);
        return false;
    }
    if (!RemoveJournal()) {
        error_->critical("The upgrade of the databases is complete; the next start removes its journal \"{0}\"",
                         journal_);
        return false;
    }
    system_->info("The upgrade of the databases is complete");
    return true;
}

bool FolderUpgrade::Undo()
{
    if (!ff::Exists(journal_)) {
        active_ = false;
        return true;
    }
    std::vector<File> files;
    std::string state;
    if (!ReadJournal(state, files)) {
        error_->critical("Can't undo the upgrade of the databases: its journal \"{0}\" cannot be read", journal_);
        return false;
    }
    if (state == "committed") {
        // Too late to undo: the files are this release's. The commit is finished instead.
        files_ = std::move(files);
        error_->critical("The upgrade of the databases was committed before the start stopped: the files are this "
                         "release's");
        FinishCommit();
        return false;
    }
    db::release_idle_handles();
    bool ok = true;
    for (auto f = files.rbegin(); (state == "switching" || state == "switched") && f != files.rend(); ++f) {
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
    if (!RemoveJournal()) {
        error_->critical("The databases are as the release before left them, but the journal of their upgrade "
                         "\"{0}\" stays; the next start removes it",
                         journal_);
        return false;
    }
    error_->warn("The upgrade of the databases was undone: every file is as the release before left it");
    return true;
}

}  // namespace Processor::Stores
