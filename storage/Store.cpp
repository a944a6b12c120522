/*
 * Maps object keys to files under one root and moves bytes in and out of them with explicit syncs.
 * The methods that take a key first go through ResolvePath, which refuses until Open has set the
 * root. Put writes a new file beside the object and renames it into place, Append and WriteAt
 * share WriteObjectFile and change the file itself, and Continue changes it but never creates it.
 * Head, OpenObject and ReadRange build their description in Describe from the file's status and
 * its side file. RemoveUnfinishedWrites recognises leftovers by the name OpenNewFile builds, so
 * the two must agree on it.
 */
#include "storage/Store.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Storage {

namespace {

// Returns false in every case, so a caller can record the reason and leave in one statement; a
// null error just drops the text.
bool Fail(std::string* error, std::string text)
{
    if (error)
        *error = std::move(text);
    return false;
}

// Writes all bytes to an open descriptor, at `offset` or (when negative) at the file position,
// going on after short writes and signals.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t size, off_t offset = -1)
{
    while (size > 0) {
        // A negative offset selects write, which appending relies on: with O_APPEND the kernel
        // picks the end of the file for each call.
        const ssize_t n = offset < 0 ? ::write(fd, data, size) : ::pwrite(fd, data, size, offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // After a short write the rest goes out from where it stopped: of 10 bytes at offset 100
        // with 4 written, 6 remain for offset 104. A negative offset stays as it is, since the
        // file position moves by itself.
        data += n;
        size -= static_cast<std::size_t>(n);
        if (offset >= 0)
            offset += n;
    }
    return true;
}

// Syncs a folder, so that the entries just made in it survive a crash.
bool SyncFolder(const fs::path& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Makes the folder with its missing parents; each new one is synced into its parent.
bool MakeFolders(const fs::path& folder, std::string* error)
{
    // Finds the deepest folder already there before anything is made, because afterwards the new
    // folders can't be told from the old ones. The empty path and the root path end the climb.
    fs::path existing = folder;
    std::error_code ec;
    while (!existing.empty() && existing != existing.root_path() && !fs::exists(existing, ec))
        existing = existing.parent_path();
    fs::create_directories(folder, ec);
    if (ec)
        return Fail(error, "Can't create object directory: " + ec.message());
    // A new folder's entry lives in its parent, so the parent is what gets synced. With /srv/store
    // present and /srv/store/a/b asked for, this syncs /srv/store/a, then /srv/store, and stops.
    // When the folder existed already, nothing is synced.
    for (fs::path made = folder; made != existing && made.has_parent_path(); made = made.parent_path())
        if (!SyncFolder(made.parent_path()))
            return Fail(error, "Can't sync object directory");
    return true;
}

// Writes data into the object's file (at `offset`, or where the flags put it when negative) and
// syncs it to disk, creating the file (and its folder) when
// missing; a new file is synced into its folder too, so that what returns true survives a crash.
// The texts name what failed.
bool WriteObjectFile(const std::string& path, int flags, off_t offset, const std::uint8_t* data, std::size_t size,
                     const char* open_failed, const char* write_failed, std::string* error)
{
    // The first open goes without O_CREAT so that ENOENT tells whether the file is new; only then
    // are folders made and the folder synced at the end.
    int fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC);
    const bool created = fd < 0 && errno == ENOENT;
    const fs::path folder = fs::path(path).parent_path();
    if (created) {
        if (!MakeFolders(folder, error))
            return false;
        fd = ::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    }
    if (fd < 0)
        return Fail(error, open_failed);
    const bool written = WriteAll(fd, data, size, offset) && ::fdatasync(fd) == 0;
    // close stands first in the condition so that it runs even after a failed write; the other way
    // round, the descriptor would leak. Its own error counts as a failed write too.
    if (::close(fd) != 0 || !written)
        return Fail(error, write_failed);
    if (created && !SyncFolder(folder))
        return Fail(error, "Can't sync object directory");
    return true;
}

// New files of whole-object writes are named after their object followed by this mark and 16 hex
// digits. A key never holds "..", so no object or side file can bear the mark.
constexpr std::string_view kNewFileMark = "..new-";
constexpr std::size_t kNewFileDigits = 16;

// Accepts a name only when exactly 16 lowercase hex digits follow the last mark and end it. In
// "a.jpg..new-0123456789abcdef" the mark is at 5 and the name has 27 characters, so 27 - 5 - 6 =
// 16 passes.
bool IsUnfinishedWrite(std::string_view name)
{
    const auto at = name.rfind(kNewFileMark);
    if (at == std::string_view::npos || name.size() - at - kNewFileMark.size() != kNewFileDigits)
        return false;
    return name.find_first_not_of("0123456789abcdef", at + kNewFileMark.size()) == std::string_view::npos;
}

// Makes a new file next to `path`, open for writing: its descriptor, or -1.
int OpenNewFile(const std::string& path, std::string& made)
{
    // One generator per thread, so concurrent writers need no lock here. Uniqueness doesn't rest
    // on the random number but on O_EXCL below.
    thread_local std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 8; ++attempt) {
        char suffix[kNewFileDigits + 1];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
        made = path;
        made += kNewFileMark;
        made += suffix;
        const int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        // Only a name already in use is worth another try, up to 8 in all; any other error would
        // come back with the next name as well and is returned at once.
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// The bytes in a new file next to `path`, synced to disk; false (and no file) on failure.
bool WriteNewFile(const std::string& path, const std::uint8_t* data, std::size_t size, std::string& made,
                  const char*& failure)
{
    const int fd = OpenNewFile(path, made);
    if (fd < 0) {
        failure = "Can't open object for writing";
        return false;
    }
    // The data must be on disk before the caller renames the file, or a crash could leave the
    // object's name on incomplete bytes. The new name itself isn't synced here: Put syncs the
    // folder after its renames.
    const bool written = WriteAll(fd, data, size) && ::fdatasync(fd) == 0;
    if (::close(fd) != 0 || !written) {
        ::unlink(made.c_str());
        failure = "Can't write object";
        return false;
    }
    return true;
}

// Describes the regular file of an object from its status.
void Describe(std::string_view key, const std::string& path, const struct stat& st, Meta& meta)
{
    meta.size = static_cast<std::uint64_t>(st.st_size);
    meta.mtime = st.st_mtim.tv_sec;
    // The extension gives the type first, then a content-type line in the side file overrides it;
    // if there are several such lines the last one wins. A missing side file simply leaves the
    // loop unentered.
    meta.content_type = ContentTypeForKey(key);
    std::ifstream side(path + ".meta");
    for (std::string line; side && std::getline(side, line);)
        if (line.rfind("content-type=", 0) == 0)
            meta.content_type = line.substr(std::strlen("content-type="));
    meta.etag = EntityTag(meta.size, meta.mtime);
}

}  // namespace

std::string ContentTypeForKey(std::string_view key)
{
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"jpeg", "image/jpeg"}, {"jpg", "image/jpeg"},        {"png", "image/png"},
        {"webp", "image/webp"}, {"gif", "image/gif"},         {"webm", "video/webm"},
        {"mp4", "video/mp4"},   {"mp3", "audio/mpeg"},        {"wav", "audio/wav"},
        {"ogg", "audio/ogg"},   {"json", "application/json"}, {"pdf", "application/pdf"},
        {"txt", "text/plain; charset=utf-8"},
    };
    // The last dot of the whole key counts, also one in a folder name: "v1.2/readme" yields
    // "2/readme", which matches no entry and falls through to the default. The comparison is
    // exact, including letter case.
    const auto dot = key.rfind('.');
    if (dot != std::string_view::npos) {
        const std::string_view ext = key.substr(dot + 1);
        for (const auto& [e, type] : kTypes)
            if (ext == e)
                return std::string(type);
    }
    return "application/octet-stream";
}

// Both numbers are printed in hex and the double quotes are part of the result: size 255 and mtime
// 4096 give "ff-1000" with its quotes. The longest result is 35 characters, well within the
// buffer.
std::string EntityTag(std::uint64_t size, std::time_t mtime)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "\"%llx-%llx\"", static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(mtime));
    return buf;
}

bool Store::Open(const Config& config, std::string* error)
{
    backend_ = config.backend.empty() ? "fs" : config.backend;
    // Cleared before any check, so an Open that fails leaves the store closed, even if it was open
    // before.
    root_.clear();
    if (backend_ != "fs")
        return Fail(error, "Unsupported storage backend: " + backend_);
    if (config.root.empty())
        return Fail(error, "Storage root is empty");
    std::error_code ec;
    fs::create_directories(config.root, ec);
    if (ec)
        return Fail(error, "Can't create storage root: " + ec.message());
    // Resolved only after the folder has been made, so that symbolic links in the whole path can
    // be followed. ResolvePath later compares paths as text against this form.
    const fs::path resolved = fs::weakly_canonical(fs::absolute(config.root, ec), ec);
    if (ec)
        return Fail(error, "Can't resolve storage root: " + ec.message());
    root_ = resolved.lexically_normal().string();
    // Trailing slashes go, but a root of "/" keeps its single one.
    while (root_.size() > 1 && root_.back() == '/')
        root_.pop_back();
    return true;
}

bool Store::ResolvePath(std::string_view key, std::string& path, std::string* error) const
{
    if (root_.empty())
        return Fail(error, "Storage is not open");
    std::string k(key);
    // Backslashes become slashes before the checks below, so both spellings of a key name the same
    // file.
    for (char& c : k)
        if (c == '\\')
            c = '/';
    const auto first = k.find_first_not_of('/');
    // A key of nothing but slashes, or an empty one, has no first character and is refused. Two
    // dots in a row are refused anywhere, even inside a name such as "a..b", which also keeps
    // object names apart from the mark of new files.
    if (first == std::string::npos || k.find("..") != std::string::npos || k.find('\0') != std::string::npos)
        return Fail(error, "Invalid storage key");
    // Leading slashes must go: joining the root with an absolute path would give that path alone
    // and drop the root. With root /srv/store, the key "/a/b.png" becomes /srv/store/a/b.png.
    k.erase(0, first);
    const fs::path base = fs::path(root_).lexically_normal();
    std::string joined = (base / fs::path(k).lexically_normal()).lexically_normal().string();
    std::string base_text = base.string();
    while (base_text.size() > 1 && base_text.back() == '/')
        base_text.pop_back();
    while (joined.size() > base_text.size() && joined.back() == '/')
        joined.pop_back();
    // A common prefix isn't enough: /srv/store2/x begins with /srv/store but has "2" where a slash
    // must follow. A root of "/" is excepted because its slash is already part of the prefix.
    const bool inside = joined == base_text ||
                        (joined.size() > base_text.size() && joined.compare(0, base_text.size(), base_text) == 0 &&
                         (joined[base_text.size()] == '/' || base_text == "/"));
    if (!inside)
        return Fail(error, "Storage key escapes root");
    path = std::move(joined);
    return true;
}

bool Store::Put(std::string_view key, const std::uint8_t* data, std::size_t size, const Meta& meta, std::string* error)
{
    std::string path;
    if (!ResolvePath(key, path, error))
        return false;
    const fs::path folder = fs::path(path).parent_path();
    if (!MakeFolders(folder, error))
        return false;
    std::string object_file;
    const char* failure = nullptr;
    // WriteNewFile removes its own file when it fails, so there is nothing to clean up here, and
    // the old object hasn't been touched yet.
    if (!WriteNewFile(path, data, size, object_file, failure))
        return Fail(error, failure);
    // The side file is written the same way; its failure only leaves the old type in place.
    std::string side_file;
    const std::string line = meta.content_type.empty() ? "" : "content-type=" + meta.content_type + "\n";
    // Both new files are complete before either is renamed. The side flag records whether there is
    // one to rename or remove later.
    const bool side = !line.empty() &&
                      WriteNewFile(path + ".meta", reinterpret_cast<const std::uint8_t*>(line.data()), line.size(),
                                   side_file, failure);
    // The rename swaps the name from the old file to the new one in a single step, so a reader
    // opening the object finds one or the other. It works because both are in the same folder,
    // hence on one file system.
    if (::rename(object_file.c_str(), path.c_str()) != 0) {
        ::unlink(object_file.c_str());
        if (side)
            ::unlink(side_file.c_str());
        return Fail(error, "Can't write object");
    }
    if (side && ::rename(side_file.c_str(), (path + ".meta").c_str()) != 0)
        ::unlink(side_file.c_str());
    // Makes the renames themselves durable; one sync covers the object and its side file, as they
    // share the folder.
    if (!SyncFolder(folder))
        return Fail(error, "Can't sync object directory");
    return true;
}

bool Store::Append(std::string_view key, const std::uint8_t* data, std::size_t size, std::string* error)
{
    std::string path;
    if (!ResolvePath(key, path, error))
        return false;
    // The offset of -1 goes with O_APPEND: it makes WriteAll use write instead of pwrite.
    return WriteObjectFile(path, O_APPEND, -1, data, size, "Can't open object for appending", "Can't append object",
                           error);
}

bool Store::WriteAt(std::string_view key, std::uint64_t offset, const std::uint8_t* data, std::size_t size,
                    std::string* error)
{
    std::string path;
    if (!ResolvePath(key, path, error))
        return false;
    // off_t is signed, so a larger value would turn negative in the cast, and WriteAll would take
    // it for "at the file position".
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return Fail(error, "Object offset is too large");
    // No O_TRUNC among the flags, so bytes past the written part stay: 3 bytes at offset 4 of a
    // 10-byte object leave it 10 bytes long. An offset past the end leaves a gap that reads as
    // zeros.
    return WriteObjectFile(path, 0, static_cast<off_t>(offset), data, size, "Can't open object for writing",
                           "Can't write object", error);
}

Store::Continued Store::Continue(std::string_view key, std::uint64_t offset, const std::uint8_t* data,
                                 std::size_t size, std::string* error)
{
    std::string path;
    if (!ResolvePath(key, path, error))
        return Continued::failed;
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        Fail(error, "Object offset is too large");
        return Continued::failed;
    }
    // Opened without O_CREAT, so a removed object is reported instead of coming back with only its
    // later bytes. ENOTDIR counts as gone too: a parent in the path is no longer a folder.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        const bool gone = errno == ENOENT || errno == ENOTDIR;
        Fail(error, gone ? "Object not found" : "Can't open object for writing");
        return gone ? Continued::missing : Continued::failed;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        Fail(error, "Can't open object for writing");
        return Continued::failed;
    }
    // An offset equal to the size is the normal continuation: with 10 bytes stored, offset 10 goes
    // on at the end, while 11 would leave a gap and answers missing.
    if (static_cast<std::uint64_t>(st.st_size) < offset) {
        ::close(fd);
        Fail(error, "Object is shorter than the offset");
        return Continued::missing;
    }
    const bool written = WriteAll(fd, data, size, static_cast<off_t>(offset)) && ::fdatasync(fd) == 0;
    // A file unlinked meanwhile took the bytes with it.
    const bool unlinked = written && ::fstat(fd, &st) == 0 && st.st_nlink == 0;
    if (::close(fd) != 0 || !written) {
        Fail(error, "Can't write object");
        return Continued::failed;
    }
    if (unlinked) {
        Fail(error, "Object not found");
        return Continued::missing;
    }
    return Continued::written;
}

bool Store::Head(std::string_view key, Meta& meta, std::string* error) const
{
    std::string path;
    if (!ResolvePath(key, path, error))
        return false;
    struct stat st {};
    // A folder at the path counts as not found, since only regular files are objects; any failure
    // of stat gives the same answer.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return Fail(error, "Object not found");
    Describe(key, path, st, meta);
    return true;
}

bool Store::OpenObject(std::string_view key, Meta& meta, int& fd, std::string* error) const
{
    std::string path;
    if (!ResolvePath(key, path, error))
        return false;
    const int opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (opened < 0)
        return Fail(error, errno == ENOENT || errno == ENOTDIR ? "Object not found" : "Can't open object for reading");
    struct stat st {};
    if (::fstat(opened, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(opened);
        return Fail(error, "Object not found");
    }
    Describe(key, path, st, meta);
    // Set only once nothing can fail any more, so on failure the caller has no descriptor to
    // close.
    fd = opened;
    return true;
}

bool Store::ReadRange(std::string_view key, Range range, std::vector<std::uint8_t>& out, Meta* meta,
                      std::string* error) const
{
    // The description and the bytes come from one open file, replaced or not.
    Meta head;
    int fd = -1;
    if (!OpenObject(key, head, fd, error))
        return false;
    // An empty object is exempt, so reading it whole succeeds with no bytes instead of failing on
    // offset 0.
    if (head.size != 0 && range.offset >= head.size) {
        ::close(fd);
        return Fail(error, "Range offset is outside object");
    }
    const std::uint64_t remaining = range.offset < head.size ? head.size - range.offset : 0;
    // The length is cut to what is there: for 100 bytes and offset 90, a length of 50 or of 0 both
    // give 10.
    const std::uint64_t count = range.length == 0 ? remaining : std::min(range.length, remaining);
    out.assign(count, 0);
    std::uint64_t got = 0;
    bool failed = false;
    while (got < count) {
        // pread may return fewer bytes than asked for, so each round goes on at the range's offset
        // plus what has arrived.
        const ssize_t n = ::pread(fd, out.data() + got, count - got, static_cast<off_t>(range.offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            failed = true;
        if (n <= 0)
            break;  // a file that shrank leaves zero bytes at the tail
        got += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    if (failed)
        return Fail(error, "Can't read object");
    if (meta)
        *meta = head;
    return true;
}

bool Store::Remove(std::string_view key, std::string* error)
{
    std::string path;
    if (!ResolvePath(key, path, error))
        return false;
    // Both removals are tried before either error is looked at, so a failure on one file doesn't
    // keep the other. Removing a missing file sets no error code.
    std::error_code object_ec, side_ec;
    fs::remove(path, object_ec);
    fs::remove(path + ".meta", side_ec);
    if (side_ec)
        return Fail(error, "Can't remove object: " + side_ec.message());
    if (object_ec)
        return Fail(error, "Can't remove object: " + object_ec.message());
    return true;
}

bool Store::RemoveUnfinishedWrites(std::size_t& removed, std::string* error)
{
    removed = 0;
    if (root_.empty())
        return Fail(error, "Storage is not open");
    std::error_code ec;
    // Files are gathered first and deleted after the walk, so the folders don't change under the
    // iterator. An error during the walk therefore ends the call with nothing deleted.
    std::vector<fs::path> found;
    for (fs::recursive_directory_iterator it(root_, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec))
        if (IsUnfinishedWrite(it->path().filename().native()) && it->is_regular_file(ec))
            found.push_back(it->path());
    if (ec)
        return Fail(error, "Can't list storage root: " + ec.message());
    for (const auto& file : found) {
        // A false result with no error code means the file had already gone, which isn't treated
        // as a failure.
        if (!fs::remove(file, ec) && ec)
            return Fail(error, "Can't remove unfinished write: " + ec.message());
        ++removed;
    }
    return true;
}

bool Store::FreeSpace(std::uint64_t& bytes, std::string* error) const
{
    if (root_.empty())
        return Fail(error, "Storage is not open");
    // Climbs only while the path is missing: without /srv/store, /srv is asked next. Any other
    // error ends the search, as does reaching the top, whose parent is itself.
    for (fs::path at = root_;; at = at.parent_path()) {
        struct statvfs st {};
        if (::statvfs(at.c_str(), &st) == 0) {
            // f_bavail counts the blocks open to unprivileged processes, in units of f_frsize:
            // 1000 blocks of 4096 give 4096000 bytes. Both are widened first so that the product
            // is formed in 64 bits.
            bytes = static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
            return true;
        }
        if ((errno != ENOENT && errno != ENOTDIR) || at == at.parent_path() || at.empty())
            return Fail(error, std::string("Can't read free space: ") + std::strerror(errno));
    }
}

}  // namespace Storage
