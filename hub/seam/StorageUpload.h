#pragma once
// The result of a chunked-upload step (start, append, complete).
#include <cstdint>
#include <string>

namespace Processor {

// Why a storage step failed; the front end answers each with its own status.
enum class StorageFailure { None, Invalid, Unauthorized, Forbidden, NotFound, OffsetMismatch };

// The failure of a whole-object write: its kind and the text the client reads.
struct StorageError {
    StorageFailure failure = StorageFailure::None;
    std::string text;
};

struct StorageUpload {
    bool ok = false;
    std::string upload_id;
    std::string blob_id;
    std::uint64_t offset = 0;           // bytes received so far: where the next chunk starts
    std::uint64_t max_chunk_size = 0;
    std::uint64_t max_object_size = 0;
    StorageFailure failure = StorageFailure::None;
    std::string error;  // the failure as the client reads it
};

}  // namespace Processor
