#pragma once
// Settings of the front end, read once per service pass and shared by its sessions.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Server/Http/FrontLimits.h"

struct front_settings {
    // Time limits of a connection's quiet phases; zero means none. Detection of TLS or plain,
    // the TLS handshake (and shutdown) and the wait for a request's header block.
    std::chrono::seconds detect_timeout{30};
    std::chrono::seconds handshake_timeout{30};
    std::chrono::seconds header_timeout{30};
    // WebSocket opening/closing handshake and idle limit (a ping goes out after half of it).
    std::chrono::seconds ws_handshake_timeout{30};
    std::chrono::seconds ws_idle_timeout{20};
    // A request body must have arrived this long after its header; zero means no limit.
    std::chrono::seconds body_timeout{30};
    // A WebSocket peer that has not logged on this long after the handshake is closed.
    std::chrono::seconds logon_timeout{30};
    // Bytes all request bodies still arriving may hold together (0: no ceiling); a body past it is
    // answered 503. WebSocket connections of one address not yet logged on (0: no limit).
    std::uint64_t body_memory_limit = 268435456;
    unsigned logons_per_address = 64;
    // The counters behind the two limits, shared by every session of the listener.
    std::shared_ptr<front_limits> limits = std::make_shared<front_limits>(body_memory_limit, logons_per_address);
    // Origins that get Access-Control-Allow-Origin (exact match); empty: same origin only.
    std::vector<std::string> cors_origins;
    // Peer addresses whose X-Forwarded-Host and X-Forwarded-For are believed.
    std::vector<std::string> trusted_proxies;

    // [Network] DetectTimeout, TlsHandshakeTimeout, HeaderTimeout, WsHandshakeTimeout, WsIdleTimeout,
    // BodyTimeout, LogonTimeout (seconds), BodyMemoryLimit (bytes), LogonsPerAddress, CorsOrigins
    // and TrustedProxies (comma-separated), each with its ZV_ override.
    static front_settings Load();

    bool origin_allowed(std::string_view origin) const;
    bool proxy_trusted(std::string_view address) const;
};
