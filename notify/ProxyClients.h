#pragma once
// Tunnels through a proxy for the outbound HTTP client: HTTP CONNECT (with Basic authentication)
// and SOCKS5 (with or without user name and password). A tunnel client connects to the proxy,
// asks it for a tunnel to the target and reports the outcome once through a callback: 200 and ""
// on success, otherwise a code and a text. The tunnel is then the client's connection. What they
// send and how they read the proxy's answers is notify/ProxyProtocol.h.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "notify/Connection.h"
#include "notify/HttpClient.h"

namespace spdlog {
class logger;
}

namespace Transport {

class IProxyClient {
public:
    // Resolves the proxy and opens a TCP connection to it.
    virtual void Connect(const ProxyConfig& proxy) = 0;
    virtual void ConnectToTarget(std::string_view host, uint16_t port, ErrorCallback on_done) = 0;
    // The connection that carries the tunnel.
    virtual Connection& GetSocket() = 0;
    virtual bool IsConnected() const = 0;
    virtual void Disconnect() = 0;
    virtual ~IProxyClient() = default;
};

// Creates the tunnel client the proxy settings' type asks for and forwards to it.
class ProxyClient final : public IProxyClient {
public:
    explicit ProxyClient(std::chrono::milliseconds step_timeout = kDefaultStepTimeout);
    ~ProxyClient() override;
    void Connect(const ProxyConfig& proxy) override;
    // Without a tunnel client (type other than 1 or 2) nothing happens, the callback included.
    void ConnectToTarget(std::string_view host, uint16_t port, ErrorCallback on_done) override;
    Connection& GetSocket() override;  // only with a tunnel client
    bool IsConnected() const override;
    void Disconnect() override;

private:
    std::chrono::milliseconds step_timeout_;
    std::unique_ptr<IProxyClient> client_;
};

// What the two tunnel clients share: the connection to the proxy and the proxy's settings.
class ProxyTunnel : public IProxyClient {
public:
    ~ProxyTunnel() override;
    Connection& GetSocket() override { return *conn_; }
    bool IsConnected() const override;
    void Disconnect() override;

protected:
    ProxyTunnel(const char* name, std::chrono::milliseconds step_timeout);
    // Keeps the settings and connects to the proxy on a new connection; `resolving` tells which
    // step failed.
    std::error_code Open(const ProxyConfig& proxy, bool& resolving);

    const char* name_;
    std::chrono::milliseconds step_timeout_;
    std::unique_ptr<Connection> conn_;
    std::string host_, user_, password_;
    uint16_t port_ = 0;
    std::atomic<bool> connected_{false};
    std::shared_ptr<spdlog::logger> system_, error_;
};

// HTTP CONNECT. Codes: 200; 407 "HTTP proxy requires authentication (407)"; another status with
// "HTTP proxy returned status: N" (0 when the reply had none); 400 when the request could not be
// sent or the reply read; 408 without a proxy connection.
class HTTPProxyClient final : public ProxyTunnel {
public:
    explicit HTTPProxyClient(std::chrono::milliseconds step_timeout = kDefaultStepTimeout);
    void Connect(const ProxyConfig& proxy) override;
    void ConnectToTarget(std::string_view host, uint16_t port, ErrorCallback on_done) override;
    // "Basic " and the Base64 of "user:password".
    std::string CreateBasicAuthHeader() const;
};

// SOCKS5 (RFC 1928) with user name and password authentication (RFC 1929). Codes: 200; 408
// "Not connected to proxy", "Wrong server - not a SOCKS5 proxy" (method negotiation failed) or
// "Failed to send connect request"; 407 "Authentication failed". Reads from the proxy are bounded
// (5 s, the CONNECT reply 10 s, never more than the step time-out).
class SOCKS5Client final : public ProxyTunnel {
public:
    explicit SOCKS5Client(std::chrono::milliseconds step_timeout = kDefaultStepTimeout);
    void Connect(const ProxyConfig& proxy) override;
    void ConnectToTarget(std::string_view host, uint16_t port, ErrorCallback on_done) override;

private:
    bool SendGreeting();
    bool HandleAuthentication();
    bool SendConnectRequest(std::string_view host, uint16_t port);
    bool ReadWithTimeout(char* data, std::size_t size, std::chrono::seconds limit);

    uint8_t method_ = 0;
};

}  // namespace Transport
