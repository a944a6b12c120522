#pragma once
// Settings of the front end, read once per service pass and shared by its sessions.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Server/Http/ClientAddress.h"
#include "Server/Http/FrontLimits.h"
#include "Server/Http/InitialStates.h"

class work_line;

namespace Common {
class WorkerPool;
struct ServerConfig;
}

// Where a piece of a session's work runs: on its network thread (quick, in-memory work), on the
// worker pool (database and file work) or on the credential pool (password hashes, single-sign-on
// steps).
enum class work_place { io_thread, pool, credentials };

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
    // Bytes all request bodies still arriving may hold together (0: no ceiling), the bodies of one
    // address its share of them (body_share_of); a body is given memory as its bytes arrive, and
    // one past either is answered 503. What all addresses may hold together (0: no bound),
    // shared out among those that ask (front_limits): WebSocket connections not yet logged on (one
    // refused is answered 503 at the upgrade), control sessions logged on, by account first (a
    // logon refused is answered busy); and the media and blob channels of one control session (by
    // the token they present).
    std::uint64_t body_memory_limit = 268435456;
    front_limits::key_limits key_limits{4096, 0, 4};
    // The counters behind the limits, shared by every session of the listener.
    std::shared_ptr<front_limits> limits =
        std::make_shared<front_limits>(body_memory_limit, body_share_of(body_memory_limit), key_limits);
    // Bytes the lists of logons' initial states and the catch-ups that sessions have yet to write
    // may hold together (0: no ceiling), each text held once however many sessions it goes to, and
    // within the shares of each address and account (initial_states: the sessions holding the most
    // are refused first). A session that takes none of what it holds for the logon limit is closed.
    std::uint64_t initial_state_memory_limit = 268435456;
    std::shared_ptr<initial_states> initial = std::make_shared<initial_states>(initial_state_memory_limit);
    // Origins that get Access-Control-Allow-Origin (exact match); empty: same origin only.
    std::vector<std::string> cors_origins;
    // Peer addresses whose X-Forwarded-Host and client header are believed, and the one header
    // they name the client in (the other is never read: a proxy passes it through as it came).
    std::vector<std::string> trusted_proxies;
    proxy_header client_header = proxy_header::x_forwarded_for;

    // Where blocking work runs, owned by the service pass (null: on the network threads):
    // database and file work (hub commands, HTTP routes that reach the hub), and credential checks
    // (password hashes, single-sign-on steps) on a pool of their own, so that a burst of password
    // logons never delays the rest.
    Common::WorkerPool* workers = nullptr;
    Common::WorkerPool* credential_workers = nullptr;
    // The lines in front of the pools, whose places and threads are shared out among the addresses
    // and accounts that wait (null: straight to the pool): the credential checks' in front of
    // credential_workers; the client commands' and HTTP requests' in front of workers.
    work_line* checks = nullptr;
    work_line* worker_line = nullptr;

    Common::WorkerPool* pool_for(work_place place) const
    {
        switch (place) {
        case work_place::pool:
            return workers;
        case work_place::credentials:
            return credential_workers ? credential_workers : workers;
        case work_place::io_thread:
            break;
        }
        return nullptr;
    }

    // The line in front of the place's pool (null: none, or straight to the pool).
    work_line* line_for(work_place place) const
    {
        switch (place) {
        case work_place::pool:
            return worker_line;
        case work_place::credentials:
            return credential_workers ? checks : worker_line;
        case work_place::io_thread:
            break;
        }
        return nullptr;
    }

    // From the settings record's [Network] DetectTimeout, TlsHandshakeTimeout, HeaderTimeout,
    // WsHandshakeTimeout, WsIdleTimeout, BodyTimeout, LogonTimeout (seconds; below zero is none),
    // BodyMemoryLimit, InitialStateMemoryLimit, InitialStateMemoryPerAddress and
    // InitialStateMemoryPerUser (bytes), PendingLogons, ControlSessions (0: control_sessions_for of
    // the process's open-file limit), ChannelsPerSession, CorsOrigins and TrustedProxies
    // (comma-separated) and TrustedProxyHeader (one the service checked: see parse_proxy_header).
    static front_settings Load(const Common::ServerConfig& config);

    // The control sessions all addresses may hold together when the setting leaves it to the
    // open-file limit: a quarter of the descriptors (a session, its media and blob channels and the
    // media channel's relay socket), at least 256.
    static unsigned control_sessions_for(std::uint64_t open_files);

    bool origin_allowed(std::string_view origin) const;
    bool proxy_trusted(std::string_view address) const;
};
