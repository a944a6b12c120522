/*
 * Turns the configured network numbers and comma-separated lists into a ready front_settings. Load
 * converts the plain limits first, since the shared counters it then builds are constructed from
 * them. The two lookups at the end compare a request's origin or a peer's address with the lists
 * that Load filled.
 */
#include "Server/Http/FrontSettings.h"

#include <algorithm>

#include <sys/resource.h>

#include "Server/Http/ClientAddress.h"
#include "foundation/Config.h"
#include "foundation/ServerConfig.h"

namespace {

std::chrono::seconds Seconds(int v)
{
    return std::chrono::seconds(v < 0 ? 0 : v);
}

// A count limit as configured; below zero is none (0).
unsigned Count(int v)
{
    return v < 0 ? 0u : static_cast<unsigned>(v);
}

// A byte limit as configured; below zero is none (0).
std::uint64_t Bytes(int v)
{
    return v < 0 ? 0u : static_cast<std::uint64_t>(v);
}

// Splits at commas and trims each item, dropping empty ones: "a, ,b," gives "a" and "b", and an
// empty text gives an empty list.
std::vector<std::string> List(const std::string& text)
{
    std::vector<std::string> out;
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

front_settings front_settings::Load(const Common::ServerConfig& config)
{
    const auto& n = config.network;
    front_settings s;
    s.detect_timeout = Seconds(n.detect_timeout);
    s.handshake_timeout = Seconds(n.tls_handshake_timeout);
    s.header_timeout = Seconds(n.header_timeout);
    s.ws_handshake_timeout = Seconds(n.ws_handshake_timeout);
    s.ws_idle_timeout = Seconds(n.ws_idle_timeout);
    s.body_timeout = Seconds(n.body_timeout);
    s.logon_timeout = Seconds(n.logon_timeout);
    s.body_memory_limit = n.body_memory_limit < 0 ? 0 : static_cast<std::uint64_t>(n.body_memory_limit);
    unsigned sessions = Count(n.control_sessions);
    // Exactly zero derives the limit from the open-file limit; a negative setting stays at Count's
    // 0, which means no bound. If getrlimit fails, 1024 is assumed, giving 256 sessions.
    if (n.control_sessions == 0) {
        rlimit files{};
        sessions = control_sessions_for(::getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 1024);
    }
    s.key_limits = {Count(n.pending_logons), sessions, Count(n.channels_per_session)};
    s.initial_state_memory_limit =
        n.initial_state_memory_limit < 0 ? 0 : static_cast<std::uint64_t>(n.initial_state_memory_limit);
    s.initial = std::make_shared<initial_states>(s.initial_state_memory_limit, Bytes(n.initial_state_memory_per_address),
                                                 Bytes(n.initial_state_memory_per_user));
    // Replaces the counters that the default member initializers built with default limits, so it
    // must follow the assignments of body_memory_limit and key_limits.
    s.limits = std::make_shared<front_limits>(s.body_memory_limit, body_share_of(s.body_memory_limit), s.key_limits);
    s.cors_origins = List(n.cors_origins);
    s.trusted_proxies = List(n.trusted_proxies);
    s.client_header = parse_proxy_header(n.trusted_proxy_header).value_or(proxy_header::x_forwarded_for);
    return s;
}

unsigned front_settings::control_sessions_for(std::uint64_t open_files)
{
    // Unlimited counts as 1048576 descriptors, so the result is 262144 sessions rather than the
    // upper clamp.
    if (open_files == RLIM_INFINITY)
        open_files = 1u << 20;
    // For example, 65536 files give 16384 sessions. The upper clamp keeps the narrowing to
    // unsigned lossless.
    return static_cast<unsigned>(std::clamp<std::uint64_t>(open_files / 4, 256, 1u << 24));
}

bool front_settings::origin_allowed(std::string_view origin) const
{
    return !origin.empty() && std::find(cors_origins.begin(), cors_origins.end(), origin) != cors_origins.end();
}

bool front_settings::proxy_trusted(std::string_view address) const
{
    return is_trusted_proxy(address, trusted_proxies);
}
