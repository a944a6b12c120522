#pragma once
// The outbound HTTP/1.1 client: a synchronous facade over one connection to one origin, directly
// or through an HTTP CONNECT or SOCKS5 proxy. Connect opens the connection for a URL made of
// scheme and authority ("https://host[:port]"); Request sends one request over it and returns the
// reply's body, whatever its status. Failures never throw: they are written to the "Error" log and
// passed to the error callback (code, message), and the request's result is then empty.
//
// HTTPS peers are always verified (system trust store, host name or address). Every network step
// has a deadline (OutboundOptions::timeout, 30 s by default). A client belongs to one thread at a
// time and starts no thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "notify/Connection.h"

namespace Transport {

struct ProxyConfig {
    int32_t type = 0;  // 1 HTTP proxy (CONNECT), 2 SOCKS5; anything else: no tunnel
    std::string host;
    uint16_t port = 0;
    std::string user;  // empty: no proxy authentication
    std::string password;
    bool enabled = false;
};

struct OutboundOptions {
    std::chrono::milliseconds timeout = kDefaultStepTimeout;  // of each network step
    TargetRule rule = TargetRule::Any;                        // for the origin when reached directly
};

// (code, message): the networking or TLS library's error value and text, or a proxy code
// (-1 proxy unreachable, 400, 407, 408, or the HTTP status a proxy answered).
using ErrorCallback = std::function<void(int, std::string_view)>;
// (bytes received, total announced by the reply or 0, whole percentage)
using ProgressCallback = std::function<void(std::size_t, std::size_t, int)>;

// One transport: direct or proxied, plain or TLS (see HttpTransports.h).
class IImpl {
public:
    virtual std::string Request(std::string_view target, std::string_view method, std::string_view body) = 0;
    virtual std::string RequestWithProgress(std::string_view target, std::string_view method, std::string_view body,
                                            ProgressCallback progress) = 0;
    virtual bool IsConnected() = 0;
    virtual void Disconnect() = 0;
    virtual ~IImpl() = default;
};

class HTTPClient {
public:
    explicit HTTPClient(const ProxyConfig& proxy, ErrorCallback on_error = {}, OutboundOptions options = {});
    ~HTTPClient();
    HTTPClient(const HTTPClient&) = delete;
    HTTPClient& operator=(const HTTPClient&) = delete;

    // Makes a new transport for the URL (proxied when the proxy settings are enabled; TLS when the
    // scheme is exactly "https") and then drops the old one.
    void Connect(std::string_view url);
    // Method "POST" sends a POST, anything else a GET. The body of the reply, or "" after a failure
    // or without a connection.
    std::string Request(std::string_view target, std::string_view method, std::string_view body);
    std::string RequestWithProgress(std::string_view target, std::string_view method, std::string_view body,
                                    ProgressCallback progress);
    bool IsConnected();
    void Disconnect();

    // The current transport (none before Connect and after Disconnect).
    const IImpl* GetTransport() const { return impl_.get(); }

private:
    std::unique_ptr<IImpl> impl_;
    ErrorCallback on_error_;
    ProxyConfig proxy_;
    OutboundOptions options_;
};

// Splits "scheme://host[:port]": the scheme is what stands before the first ':', the host what
// follows it after any '/' characters; a port is split off at the host's last ':' when only digits
// follow it. No other syntax is known (a path stays in the host).
void ParseURI(std::string_view url, std::string& scheme, std::string& host, std::string& port);

// The host with ":443" added when it names no port; a bare IPv6 address is bracketed first.
std::string EnsurePort443(std::string_view host);

}  // namespace Transport
