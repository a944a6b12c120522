/*
 * Builds error replies, random credentials, link addresses and the database path from the
 * arguments alone, with no state kept between calls. The URL helpers work as a pair: the base that
 * PublicBaseUrl returns is what AbsolutePublicUrl puts before a path.
 */
#include "integration/IntegrationText.h"

#include <chrono>
#include <ctime>
#include <filesystem>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "foundation/ServerConfig.h"
#include "foundation/Db.h"
#include "foundation/Text.h"

namespace Integration {

std::string JsonError(int code, std::string_view message)
{
    return nlohmann::json{{"message", message}, {"result", code}}.dump();
}

void ApplyBusyTimeout(db::connection& con)
{
    con.set_busy_timeout(std::chrono::seconds(5));
}

std::string RandomBytes(std::size_t n, bool hex)
{
    std::string bytes(n, '\0');
    // Any result but 1 returns an empty string, so the zero-filled buffer is never encoded as a
    // credential. A length of 0 also gives an empty string.
    if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1)
        return {};
    return hex ? Common::toHex(bytes) : Common::toBase64Url(bytes);
}

namespace {

std::string TrimTrailingSlashes(std::string s)
{
    // A lone "/" is kept, so a non-empty input never becomes empty.
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

}  // namespace

std::string PublicBaseUrl(const Common::ServerConfig& config)
{
    if (!config.integration.public_url.empty())
        return TrimTrailingSlashes(config.integration.public_url);
    std::string address = config.network.address;
    const int port = config.network.port;
    if ((address.size() > 6 && address.starts_with("http://")) ||
        (address.size() > 7 && address.starts_with("https://")))
        return TrimTrailingSlashes(std::move(address));
    std::string out = "https://" + address;
    if (port != 443)
        out += ":" + std::to_string(port);
    return out;
}

std::string AbsolutePublicUrl(std::string url, std::string_view base)
{
    if (!url.empty() && url.front() == '/')
        return std::string(base) + url;
    return url;
}

std::string ResolveIntegrationDbPath(std::string_view value, std::string_view main_db_path)
{
    namespace fs = std::filesystem;
    const fs::path p{std::string(value)};
    if (p.has_root_directory())
        return p.lexically_normal().string();
    // "hooks.db" beside "/data/main.db" becomes "/data/hooks.db"; beside a bare "main.db" it stays
    // relative to the working directory.
    const fs::path dir = fs::path(std::string(main_db_path)).parent_path();
    if (!dir.empty())
        return (dir / p).lexically_normal().string();
    return p.lexically_normal().string();
}

std::int64_t NowSeconds()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace Integration
