#pragma once
// The upgrade of the data folder's databases from an older release's schemas, made so that a start
// that fails, or is killed, leaves the folder as the release before reads it.
//
// Each file to migrate is copied beside itself ("<file>.next", with SQLite's backup API: a
// consistent copy of the live file and its write-ahead log), and the copies are migrated; a file
// the start makes anew is made there too. Only once every copy is migrated do they go in place, each
// by a rename over its file, and the file each replaces stays under a second name ("<file>.previous",
// the same file linked twice) until the start has ended well. Until then the files the older release
// reads are never written (only their write-ahead logs folded in); afterwards each can be put back
// by a rename, which needs no room on the disk.
//
// Each file is worked on beside its real file (a database named by a symbolic link stays one), and
// each copy takes the mode, owner and group of the file it replaces (a file made anew those of the
// main database) before it goes in place. The names of the copies and kept files must be free as
// the upgrade begins: a file there is the operator's, and the upgrade refuses to begin.
//
// A journal beside main.db ("<main.db>.upgrade", written to a temporary file, synced and renamed)
// names the files (their bytes in hex: a name in no character set survives) and how far the
// upgrade went, so that a start after a kill -9 or a power cut undoes
// what the one before left before it reads any file: copies not yet in place are dropped, files put in
// place give way to those they replaced. A file the start makes anew gets an empty file in its place
// first (as an empty database, what either release finds where none was), so that every file put
// in place has one to go back to. Undoing is a row of renames and removals that can each be
// made again, so a kill during it leaves the journal for the next start to take up. The start that
// ends well notes the upgrade committed in the journal, then the kept files go, then the journal; a
// start after a kill in between finishes that. Nothing but what the journal names is removed.
//
// One thread (the start's) uses an object; no connection may be open on a file while the copies go
// in place or the upgrade is undone.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace Processor::Stores {

// The lock a server holds on its data folder (the main database's real folder) for its life: an
// advisory lock (flock) on the folder itself, so that it writes nothing. A second server on the
// folder cannot take it and is refused before it reads or writes a file.
class FolderLock {
public:
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // Null (logged critical, with the reason) when the folder is another server's or cannot be
    // locked.
    static std::unique_ptr<FolderLock> Take(const std::string& main_path, spdlog::logger& error);

private:
    explicit FolderLock(int fd) : fd_(fd) {}
    int fd_;
};

class FolderUpgrade {
public:
    struct File {
        std::string kind;  // "main", "storage", ...: the log lines name the database by it
        std::string path;      // the real file's (set by Copy)
        bool existed = false;  // it existed as the upgrade began (set by Copy)
        // Once the copies are in place: the file in place (device and inode), and the file it
        // replaced, kept under its second name (device, inode, size and time of its last change).
        std::string placed{}, kept{};
    };
    // Called after each step of the upgrade or of its undoing that reached the disk, with its name:
    // tests stop the process there.
    using Observer = std::function<void(const std::string& step)>;

    FolderUpgrade(std::string journal, std::shared_ptr<spdlog::logger> system, std::shared_ptr<spdlog::logger> error,
                  Observer observer = {});
    // An upgrade begun and neither committed nor undone is undone here: the hub keeps its upgrade
    // longest, so that every connection of the start is gone by then.
    ~FolderUpgrade();
    FolderUpgrade(const FolderUpgrade&) = delete;
    FolderUpgrade& operator=(const FolderUpgrade&) = delete;

    static std::string CopyPath(const std::string& path);          // "<path>.next"
    static std::string KeptPath(const std::string& path);          // "<path>.previous"
    static std::string JournalPath(const std::string& main_path);  // "<main path>.upgrade"
    // Where the copy of the database named `path` is made: beside its real file.
    static std::string CopyOf(const std::string& path);

    // Room each disk must have free for an upgrade, beyond three times the bytes of the files on it
    // (their copies, and what the migration grows: its write-ahead logs and new pages): per file.
    static constexpr std::uint64_t kRoomPerFile = 64 * 1024;

    // Before any file is read: undoes the upgrade a start before left unfinished (its journal), or
    // finishes one it committed. An upgrade whose copies all went in place goes on instead (the
    // start then takes up the steps after the upgrade, the one-time passes from their
    // checkpoints), when the folder is as the journal left it (each file in place and each kept
    // file the same, unchanged) and the journal names every file in `written` (those this start
    // writes): the older release's files are still kept, and an undoing still puts them back.
    // False (logged critical) when the folder cannot be put back.
    bool Recover(const std::vector<std::string>& written = {});

    // Begins the upgrade of `files` (every file the start writes, and those it makes anew): checks
    // that each disk holds room for the copies (three times the files' bytes and kRoomPerFile each), notes the files in the journal and
    // copies each that exists to its CopyOf. The caller then migrates each copy, making it where
    // its file does not exist. False (logged critical) when there is no room, a copy's or kept
    // file's name is taken, or a copy cannot be made; nothing is written into the files then.
    bool Copy(std::vector<File> files);
    // Puts every migrated copy in place, keeping the file it replaces. False (logged critical) when
    // a copy or a file cannot be settled on its disk or a rename fails.
    bool PutInPlace();
    // The start ended well: the journal notes the upgrade committed, then the kept files go, then
    // the journal. False (logged critical) when the journal cannot note it (the upgrade is then
    // undone), or what follows fails (the next start finishes it).
    bool Commit();
    // Drops the copies and puts back every file replaced, as the journal says; true when the folder
    // is as it was before the upgrade began (or no upgrade was under way).
    bool Undo();

    // An upgrade is under way (begun, neither committed nor undone).
    bool active() const { return active_; }
    const std::vector<File>& files() const { return files_; }

private:
    bool WriteJournal(const std::string& state);
    bool ReadJournal(std::string& state, std::vector<File>& files) const;
    bool FinishCommit();
    // The journal goes (synced): the upgrade is over, committed or undone.
    bool RemoveJournal();
    void Reached(const std::string& step);

    std::string journal_;
    std::shared_ptr<spdlog::logger> system_;
    std::shared_ptr<spdlog::logger> error_;
    Observer observer_;
    std::vector<File> files_;
    std::string made_like_;  // the file whose mode, owner and group the files made anew take
    bool active_ = false;
};

}  // namespace Processor::Stores
