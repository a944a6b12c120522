#pragma once
// The object store on the file system: the bytes of every stored object as a plain file under one
// root folder, named by a relative key. A key that could leave the root is refused. A content type
// given at write time is kept in a side file ("<object>.meta"); without one the type follows the
// key's extension. A write that returns true is on disk (data synced, a new file synced into its
// folder): it survives a crash. A whole-object write never changes the file in place: readers, and
// a crash, see the old object or the new one whole. The store holds no lock and no open file
// between calls: concurrent writers of one key are the caller's to coordinate.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace Storage {

struct Config {
    std::string backend;  // empty means "fs", the only backend
    std::string root;     // root folder
};

struct Meta {
    std::string content_type;
    std::uint64_t size = 0;
    std::string etag;         // "<size hex>-<mtime hex>" in double quotes
    std::time_t mtime = 0;    // Unix seconds; 0 when unknown
};

struct Range {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;  // 0: up to the end
};

// The type a key's extension stands for ("application/octet-stream" when none is known).
std::string ContentTypeForKey(std::string_view key);
// The entity tag of an object of this size and modification time.
std::string EntityTag(std::uint64_t size, std::time_t mtime);

class Store {
public:
    Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Every operation answers true on success; on failure false with the reason in *error (when
    // given), which is left alone on success.

    // Creates the root with its parents and keeps its canonical absolute form.
    bool Open(const Config& config, std::string* error);
    bool IsOpen() const { return !root_.empty(); }
    const std::string& backend() const { return backend_; }
    const std::string& root() const { return root_; }

    // The absolute file path of a key inside the root.
    bool ResolvePath(std::string_view key, std::string& path, std::string* error) const;
    bool FilePath(std::string_view key, std::string& path, std::string* error) const
    {
        return ResolvePath(key, path, error);
    }

    // Creates or replaces the object; a non-empty meta.content_type is written to the side file.
    // The bytes go to a new file in the object's folder that takes the object's name once it is on
    // disk: a descriptor open on the old file goes on reading the old bytes, and a failed write
    // leaves the old object as it was and no new file behind.
    bool Put(std::string_view key, const std::uint8_t* data, std::size_t size, const Meta& meta, std::string* error);
    // Appends to the object, creating it when missing.
    bool Append(std::string_view key, const std::uint8_t* data, std::size_t size, std::string* error);
    // Writes the bytes at the offset, creating the object when missing; what lies past them stays.
    bool WriteAt(std::string_view key, std::uint64_t offset, const std::uint8_t* data, std::size_t size,
                 std::string* error);
    // Writes the bytes at the offset of an object whose bytes before the offset are there: never
    // creates the object. `missing` when the object (or its folder) is gone, shorter than the
    // offset, or removed while the bytes went in; `failed` when the write itself failed.
    enum class Continued { written, missing, failed };
    Continued Continue(std::string_view key, std::uint64_t offset, const std::uint8_t* data, std::size_t size,
                       std::string* error);
    bool Head(std::string_view key, Meta& meta, std::string* error) const;
    // Opens the object for reading (*fd, the caller's to close) and describes that very file, so
    // that what is read through it matches the description even when the object is replaced.
    bool OpenObject(std::string_view key, Meta& meta, int& fd, std::string* error) const;
    // Reads a byte range into memory (for small objects; downloads stream the file instead).
    bool ReadRange(std::string_view key, Range range, std::vector<std::uint8_t>& out, Meta* meta,
                   std::string* error) const;
    bool Get(std::string_view key, std::vector<std::uint8_t>& out, std::string* error) const
    {
        return ReadRange(key, Range{}, out, nullptr, error);
    }
    // Deletes the object and its side file; missing files are no failure.
    bool Remove(std::string_view key, std::string* error);
    // Removes the new files of whole-object writes that a crash cut short, anywhere under the
    // root; *removed counts them. Only while no write runs (at start).
    bool RemoveUnfinishedWrites(std::size_t& removed, std::string* error);
    // The bytes that the file system holding the root has free for this process (for the nearest
    // folder that exists, when the root itself is gone).
    bool FreeSpace(std::uint64_t& bytes, std::string* error) const;

private:
    std::string backend_ = "fs";
    std::string root_;  // empty until opened
};

}  // namespace Storage
