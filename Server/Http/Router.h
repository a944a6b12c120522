#pragma once
// The HTTP router: one complete request in, exactly one response pushed into the connection's
// response queue. Used by both session kinds through response_queue.
#include <string_view>

#include "Server/Http/RouterHelpers.h"

namespace Processor {
class IProcessor;
}  // namespace Processor

void handle_request(Processor::IProcessor& hub, http_request&& req, response_queue& queue,
                    const request_context& ctx);
// Whether answering the request reaches the hub's files or databases or hashes (then it runs on
// the worker pool); false for the answers made from the request alone or from the hub's memory.
bool request_needs_worker(const Processor::IProcessor& hub, const http_request& req);
bool is_legacy_web_control_path(std::string_view path);
