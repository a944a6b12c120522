#pragma once
// One stored object (or the reason it cannot be read) as the hub hands it to the HTTP router.
#include <cstdint>
#include <memory>
#include <string>

#include <unistd.h>

namespace Processor {

// An open file descriptor, closed with its last holder.
class OpenFile {
public:
    explicit OpenFile(int fd) noexcept : fd_(fd) {}
    ~OpenFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

struct StoredContent {
    bool ok = false;
    int status = 404;                 // HTTP status to answer with
    std::string body;                 // the bytes, when they are held in memory
    std::string content_type = "application/octet-stream";
    std::string cache_control = "private, max-age=300";
    std::string etag;
    std::string content_range;
    std::string filename;
    std::string file_path;            // the file holding the bytes, when they are not in body
    std::uint64_t offset = 0;         // first byte to send
    std::uint64_t length = 0;         // bytes to send
    std::uint64_t size = 0;           // the object's whole size
    std::string error;                // failure text, sent as the body when not ok
    // The file holding the bytes, opened when the answer was made: what is sent matches size and
    // tag even when the object is replaced before it goes out. Without it the file at file_path is
    // opened.
    std::shared_ptr<const OpenFile> file;
};

}  // namespace Processor
