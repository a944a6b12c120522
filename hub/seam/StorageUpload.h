#pragma once
// The result of a chunked-upload step (start, append, complete).
#include <cstdint>
#include <string>

namespace Processor {

struct StorageUpload {
    bool ok = false;
    std::string upload_id;
    std::string blob_id;
    std::uint64_t offset = 0;           // bytes received so far: where the next chunk starts
    std::uint64_t max_chunk_size = 0;
    std::uint64_t max_object_size = 0;
    std::string error;
};

}  // namespace Processor
