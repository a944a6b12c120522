#pragma once
// The result of a chunked-upload step (start, append, complete).
#include <cstdint>
#include <string>

namespace Processor {

// Why a storage step failed; the front end answers each with its own status. DataMissing: the
// bytes an upload had received are gone, and it starts again from 0. LimitReached: the caller
// holds as many open uploads as allowed. NoSpace: the store's disk is too full for new objects.
enum class StorageFailure { None, Invalid, Unauthorized, Forbidden, NotFound, OffsetMismatch, DataMissing,
                            LimitReached, NoSpace };

// An upload's size or offset header that is not a plain decimal number reaches the hub as this
// value, which no upload can have; the hub refuses it.
inline constexpr std::uint64_t kUnreadableUploadNumber = UINT64_MAX;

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
