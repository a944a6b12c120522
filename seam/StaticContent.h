#pragma once
// A file of the web client as the hub hands it to the HTTP router (which picks the status).
#include <string>

namespace Processor {

struct StaticContent {
    std::string body;
    std::string content_type = "text/html;charset=utf-8";
    std::string cache_control = "no-store, no-cache, must-revalidate";
};

}  // namespace Processor
