#include "Server/Http/FrontSettings.h"

#include <algorithm>

#include "Server/Http/ClientAddress.h"
#include "foundation/Config.h"

namespace {

std::chrono::seconds Seconds(const char* env, const char* key, int def)
{
    const int v = Common::GetEnvConfigInt(env, "Network", key, def);
    return std::chrono::seconds(v < 0 ? 0 : v);
}

std::vector<std::string> List(const char* env, const char* key)
{
    std::vector<std::string> out;
    const std::string text = Common::GetEnvConfigString(env, "Network", key, "");
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        std::string item = kiv::trim_copy(text.substr(start, end - start));
        if (!item.empty())
            out.push_back(std::move(item));
        start = end + 1;
    }
    return out;
}

}  // namespace

front_settings front_settings::Load()
{
    front_settings s;
    s.detect_timeout = Seconds("ZV_DETECT_TIMEOUT", "DetectTimeout", 30);
    s.handshake_timeout = Seconds("ZV_TLS_HANDSHAKE_TIMEOUT", "TlsHandshakeTimeout", 30);
    s.header_timeout = Seconds("ZV_HEADER_TIMEOUT", "HeaderTimeout", 30);
    s.ws_handshake_timeout = Seconds("ZV_WS_HANDSHAKE_TIMEOUT", "WsHandshakeTimeout", 30);
    s.ws_idle_timeout = Seconds("ZV_WS_IDLE_TIMEOUT", "WsIdleTimeout", 20);
    s.body_timeout = Seconds("ZV_BODY_TIMEOUT", "BodyTimeout", 30);
    s.logon_timeout = Seconds("ZV_LOGON_TIMEOUT", "LogonTimeout", 30);
    const int body_memory = Common::GetEnvConfigInt("ZV_BODY_MEMORY_LIMIT", "Network", "BodyMemoryLimit", 268435456);
    s.body_memory_limit = body_memory < 0 ? 0 : static_cast<std::uint64_t>(body_memory);
    const int logons = Common::GetEnvConfigInt("ZV_LOGONS_PER_ADDRESS", "Network", "LogonsPerAddress", 64);
    s.logons_per_address = logons < 0 ? 0u : static_cast<unsigned>(logons);
    s.limits = std::make_shared<front_limits>(s.body_memory_limit, body_share_of(s.body_memory_limit),
                                              s.logons_per_address);
    s.cors_origins = List("ZV_CORS_ORIGINS", "CorsOrigins");
    s.trusted_proxies = List("ZV_TRUSTED_PROXIES", "TrustedProxies");
    return s;
}

bool front_settings::origin_allowed(std::string_view origin) const
{
    return !origin.empty() && std::find(cors_origins.begin(), cors_origins.end(), origin) != cors_origins.end();
}

bool front_settings::proxy_trusted(std::string_view address) const
{
    return is_trusted_proxy(address, trusted_proxies);
}
