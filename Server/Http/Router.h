#pragma once
// The HTTP router: one complete request in, exactly one response pushed into the connection's
// response queue. Used by both session kinds through response_queue.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "Server/Http/FrontSettings.h"
#include "Server/Http/RangedFileBody.h"

namespace Processor {
class IProcessor;
struct StoredContent;
struct StorageUpload;
}  // namespace Processor

using http_request = boost::beast::http::request<boost::beast::http::string_body>;
using string_response = boost::beast::http::response<boost::beast::http::string_body>;
using file_response = boost::beast::http::response<ranged_file_body>;

// The responses of one connection, written in the order they were pushed.
class response_queue {
public:
    virtual void operator()(string_response&& res) = 0;
    virtual void operator()(file_response&& res) = 0;

protected:
    ~response_queue() = default;
};

// What the router knows of the connection besides the request.
struct request_context {
    const front_settings& settings;
    std::string peer_address;  // empty when unknown
};

extern const char* const kServerName;  // Common::kServerName

void handle_request(Processor::IProcessor& hub, http_request&& req, response_queue& queue,
                    const request_context& ctx);
// Whether answering the request reaches the hub's files or databases or hashes (then it runs on
// the worker pool); false for the answers made from the request alone or from the hub's memory.
bool request_needs_worker(const Processor::IProcessor& hub, const http_request& req);
// 503 with Retry-After: the worker pool's queue is full.
string_response service_unavailable(const http_request& req, const request_context& ctx);

// Response builders shared by the routes. The first: the given status, Cache-Control "max-age=0";
// the second: status 200 with the given Cache-Control.
string_response value(const std::string& body, boost::beast::http::status status, const char* content_type,
                      const http_request& req, const request_context& ctx);
string_response value(std::string&& body, boost::beast::http::status status, const char* content_type,
                      const http_request& req, const request_context& ctx);
string_response value(const std::string& body, const char* content_type, const char* cache_control,
                      const http_request& req, const request_context& ctx);
// Cross-Origin-Opener/Embedder/Resource-Policy, and Access-Control-Allow-Origin with Vary for an
// Origin the settings allow.
void set_cross_origin(boost::beast::http::fields& f, const http_request& req, const request_context& ctx,
                      const char* resource_policy);
string_response make_cors_preflight(const http_request& req, const request_context& ctx);
string_response bad_request(std::string_view text, const http_request& req);
bool is_legacy_web_control_path(std::string_view path);

// Token sources: "Authorization: Bearer <t>", a cookie by name, and the query parameters
// "t", "token" and "access_token" of a target. Empty when absent.
std::string get_bearer_token(const http_request& req);
// Every X-Forwarded-For field of the request, joined by ",".
std::string forwarded_for(const boost::beast::http::fields& req);
std::string get_bearer_token(std::string_view authorization);
std::string get_cookie(const http_request& req, std::string_view name);
std::string get_query_token(std::string_view target);

// The API category (text after the first "api/", query included) and version flag (1 for "v1" or
// "v1.0" as first segment, else 0).
std::string_view query_api_cat(std::string_view path);
int version_api_cat(std::string_view path);
// Whether Origin names this server (Host, or X-Forwarded-Host from a trusted proxy).
bool is_same_origin_request(const http_request& req, const request_context& ctx);
// The refresh cookie of a browser's slot (16 to 64 letters, digits, "_" or "-"):
// "zv_refresh_<slot>", or "" for any other slot. Its Set-Cookie value, scoped to /api/v1.0,
// HttpOnly, Secure and SameSite=Strict (a negative lifetime is written as 0).
std::string refresh_cookie_name(std::string_view slot);
std::string refresh_cookie_header(std::string_view name, std::string_view value, long long max_age);

// Stored-content routes and their helpers.
enum class storage_route {
    upload_start,   // POST /api/storage/uploads
    upload_step,    // /api/storage/uploads/<id>: PUT a chunk, POST <id>/complete
    object_create,  // POST or PUT /api/storage/blobs: a new object under a new id
    object,         // /api/storage/blobs/<id> or /storage/<id>: read, or store under the id
};
void handle_storage_request(Processor::IProcessor& hub, http_request&& req, response_queue& queue,
                            const request_context& ctx, storage_route route);
void handle_api_request(Processor::IProcessor& hub, http_request&& req, response_queue& queue,
                        const request_context& ctx);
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
