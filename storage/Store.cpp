#include "storage/Store.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Storage {

namespace {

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
        const ssize_t n = offset < 0 ? ::write(fd, data, size) : ::pwrite(fd, data, size, offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        if (offset >= 0)
            offset += n;
    }
    return true;
}

bool WriteObject(const std::string& path, int flags, const std::uint8_t* data, std::size_t size)
{
    const int fd = ::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = WriteAll(fd, data, size);
    return ::close(fd) == 0 && ok;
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
    fs::path existing = folder;
    std::error_code ec;
    while (!existing.empty() && existing != existing.root_path() && !fs::exists(existing, ec))
        existing = existing.parent_path();
    fs::create_directories(folder, ec);
    if (ec)
        return Fail(error, "Can't create object directory: " + ec.message());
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
    if (::close(fd) != 0 || !written)
        return Fail(error, write_failed);
    if (created && !SyncFolder(folder))
        return Fail(error, "Can't sync object directory");
    return true;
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
    const auto dot = key.rfind('.');
    if (dot != std::string_view::npos) {
        const std::string_view ext = key.substr(dot + 1);
        for (const auto& [e, type] : kTypes)
            if (ext == e)
                return std::string(type);
    }
    return "application/octet-stream";
}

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
    root_.clear();
    if (backend_ != "fs")
        return Fail(error, "Unsupported storage backend: " + backend_);
    if (config.root.empty())
        return Fail(error, "Storage root is empty");
    std::error_code ec;
    fs::create_directories(config.root, ec);
    if (ec)
        return Fail(error, "Can't create storage root: " + ec.message());
    const fs::path resolved = fs::weakly_canonical(fs::absolute(config.root, ec), ec);
    if (ec)
        return Fail(error, "Can't resolve storage root: " + ec.message());
    root_ = resolved.lexically_normal().string();
    while (root_.size() > 1 && root_.back() == '/')
        root_.pop_back();
    return true;
}

bool Store::ResolvePath(std::string_view key, std::string& path, std::string* error) const
{
    if (root_.empty())
        return Fail(error, "Storage is not open");
    std::string k(key);
    for (char& c : k)
        if (c == '\\')
            c = '/';
    const auto first = k.find_first_not_of('/');
    if (first == std::string::npos || k.find("..") != std::string::npos || k.find('\0') != std::string::npos)
        return Fail(error, "Invalid storage key");
    k.erase(0, first);
    const fs::path base = fs::path(root_).lexically_normal();
    std::string joined = (base / fs::path(k).lexically_normal()).lexically_normal().string();
    std::string base_text = base.string();
    while (base_text.size() > 1 && base_text.back() == '/')
        base_text.pop_back();
    while (joined.size() > base_text.size() && joined.back() == '/')
        joined.pop_back();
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
    if (!WriteObjectFile(path, O_TRUNC, -1, data, size, "Can't open object for writing", "Can't write object", error))
        return false;
    if (!meta.content_type.empty()) {
        const std::string line = "content-type=" + meta.content_type + "\n";
        WriteObject(path + ".meta", O_TRUNC, reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
    }
    return true;
}

bool Store::Append(std::string_view key, const std::uint8_t* data, std::size_t size, std::string* error)
{
    std::string path;
    if (!ResolvePath(key, path, error))
        return false;
    return WriteObjectFile(path, O_APPEND, -1, data, size, "Can't open object for appending", "Can't append object",
                           error);
}

bool Store::WriteAt(std::string_view key, std::uint64_t offset, const std::uint8_t* data, std::size_t size,
                    std::string* error)
{
    std::string path;
    if (!ResolvePath(key, path, error))
        return false;
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return Fail(error, "Object offset is too large");
    return WriteObjectFile(path, 0, static_cast<off_t>(offset), data, size, "Can't open object for writing",
                           "Can't write object", error);
}

bool Store::Head(std::string_view key, Meta& meta, std::string* error) const
{
    std::string path;
    if (!ResolvePath(key, path, error))
        return false;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return Fail(error, "Object not found");
    const auto size = fs::file_size(path, ec);
    if (ec)
        return Fail(error, "Can't read object size: " + ec.message());
    meta.size = size;
    meta.mtime = 0;
    const auto written = fs::last_write_time(path, ec);
    if (!ec)
        meta.mtime = std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(written));
    meta.content_type = ContentTypeForKey(key);
    std::ifstream side(path + ".meta");
    for (std::string line; side && std::getline(side, line);)
        if (line.rfind("content-type=", 0) == 0)
            meta.content_type = line.substr(std::strlen("content-type="));
    meta.etag = EntityTag(meta.size, meta.mtime);
    return true;
}

bool Store::ReadRange(std::string_view key, Range range, std::vector<std::uint8_t>& out, Meta* meta,
                      std::string* error) const
{
    Meta head;
    if (!Head(key, head, error))
        return false;
    if (head.size != 0 && range.offset >= head.size)
        return Fail(error, "Range offset is outside object");
    std::string path;
    if (!ResolvePath(key, path, error))
        return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Fail(error, "Can't open object for reading");
    const std::uint64_t remaining = range.offset < head.size ? head.size - range.offset : 0;
    const std::uint64_t count = range.length == 0 ? remaining : std::min(range.length, remaining);
    out.assign(count, 0);
    std::uint64_t got = 0;
    bool failed = false;
    while (got < count) {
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
    std::error_code object_ec, side_ec;
    fs::remove(path, object_ec);
    fs::remove(path + ".meta", side_ec);
    if (side_ec)
        return Fail(error, "Can't remove object: " + side_ec.message());
    if (object_ec)
        return Fail(error, "Can't remove object: " + object_ec.message());
    return true;
}

}  // namespace Storage
