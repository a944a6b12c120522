#pragma once
// The stored-content routes and their helpers.
#include <cstdint>
#include <string>
#include <string_view>

#include "Server/Http/RouterHelpers.h"

namespace Processor {
class IProcessor;
struct StoredContent;
struct StorageUpload;
}  // namespace Processor

enum class storage_route {
    upload_start,   // POST /api/storage/uploads
    upload_step,    // /api/storage/uploads/<id>: PUT a chunk, POST <id>/complete
    object_create,  // POST or PUT /api/storage/blobs: a new object under a new id
    object,         // /api/storage/blobs/<id> or /storage/<id>: read, or store under the id
};
void handle_storage_request(Processor::IProcessor& hub, http_request&& req, response_queue& queue,
                            const request_context& ctx, storage_route route);
std::string storage_upload_json(const Processor::StorageUpload& up);
string_response stored_value(const Processor::StoredContent& sc, const http_request& req, const request_context& ctx);
file_response stored_file_value(const Processor::StoredContent& sc, const http_request& req,
                                const request_context& ctx);
std::string storage_filename_ascii(std::string_view name);
// Whether a browser would run content of this type as a page or a script: judged on the one
// well-formed type it stands for (a list or malformed text is "application/octet-stream").
bool storage_type_is_active(std::string_view content_type);
// An upload's size or offset header: decimal digits between optional white space, 0 when empty;
// anything else (or a number past 64 bits) is Processor::kUnreadableUploadNumber.
std::uint64_t storage_header_number(std::string_view text);
std::string storage_filename_rfc5987(std::string_view name);
