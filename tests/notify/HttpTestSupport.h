#pragma once
// Small helpers of the outbound HTTP tests.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "notify/HttpClient.h"

namespace zvtest {

// Collects what an error callback receives.
struct ErrorList {
    std::vector<std::pair<int, std::string>> list;
    Transport::ErrorCallback Callback()
    {
        return [this](int code, std::string_view message) { list.emplace_back(code, std::string(message)); };
    }
};

inline Transport::ProxyConfig Proxy(int type, int port, std::string user = {}, std::string password = {})
{
    Transport::ProxyConfig p;
    p.type = type;
    p.host = "127.0.0.1";
    p.port = static_cast<uint16_t>(port);
    p.user = std::move(user);
    p.password = std::move(password);
    p.enabled = true;
    return p;
}

}  // namespace zvtest
