#pragma once
// Settings of the front end, read once per service pass and shared by its sessions.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

struct front_settings {
    // Time limits of a connection's quiet phases; zero means none. Detection of TLS or plain,
    // the TLS handshake (and shutdown) and the wait for a request's header block.
    std::chrono::seconds detect_timeout{30};
    std::chrono::seconds handshake_timeout{30};
    std::chrono::seconds header_timeout{30};
    // WebSocket opening/closing handshake and idle limit (a ping goes out after half of it).
    std::chrono::seconds ws_handshake_timeout{30};
    std::chrono::seconds ws_idle_timeout{20};
    // Origins that get Access-Control-Allow-Origin (exact match); empty: same origin only.
    std::vector<std::string> cors_origins;
    // Peer addresses whose X-Forwarded-Host and X-Forwarded-For are believed.
    std::vector<std::string> trusted_proxies;

    // [Network] DetectTimeout, TlsHandshakeTimeout, HeaderTimeout, WsHandshakeTimeout, WsIdleTimeout
    // (seconds), CorsOrigins and TrustedProxies (comma-separated), each with its ZV_ override.
    static front_settings Load();

    bool origin_allowed(std::string_view origin) const;
    bool proxy_trusted(std::string_view address) const;
};
