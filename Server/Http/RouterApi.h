#pragma once
// The "/api" route and its refresh cookie.
#include <string>
#include <string_view>

#include "Server/Http/RouterHelpers.h"

namespace Processor {
class IProcessor;
}  // namespace Processor

void handle_api_request(Processor::IProcessor& hub, http_request&& req, response_queue& queue,
                        const request_context& ctx);
// The refresh cookie of a browser's slot (16 to 64 letters, digits, "_" or "-"):
// "zv_refresh_<slot>", or "" for any other slot. Its Set-Cookie value, scoped to /api/v1.0,
// HttpOnly, Secure and SameSite=Strict (a negative lifetime is written as 0).
std::string refresh_cookie_name(std::string_view slot);
std::string refresh_cookie_header(std::string_view name, std::string_view value, long long max_age);
