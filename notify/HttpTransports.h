#pragma once
// The four transports of the outbound HTTP client. Each constructor makes the whole connection
// (resolution, TCP, the proxy tunnel, TLS) and never throws for network failures: a failure is
// logged, passed to the error callback, and leaves the transport unconnected. Requests then share
// one exchange: a request with Host, User-Agent and Content-Length, one reply read with limits
// (header 8 KiB; body 20 MiB, or 100 MiB with progress), its body returned.
#include <memory>
#include <string>
#include <string_view>

#include "notify/HttpClient.h"

namespace spdlog {
class logger;
}

namespace Transport {

class IProxyClient;

// The request-and-reply exchange common to the four transports.
class TransportBase : public IImpl {
public:
    std::string Request(std::string_view target, std::string_view method, std::string_view body) override;
    std::string RequestWithProgress(std::string_view target, std::string_view method, std::string_view body,
                                    ProgressCallback progress) override;

protected:
    TransportBase(std::string_view url, const char* name, bool tls, ErrorCallback on_error,
                  const OutboundOptions& options);
    // The connection requests use; null while there is none.
    virtual Connection* Stream() = 0;
    // Logs "<name><suffix>" with the error's value and text and passes both to the callback.
    void Fail(std::string_view suffix, int value, const std::string& message);
    void Fail(std::string_view suffix, const std::error_code& ec) { Fail(suffix, ec.value(), ec.message()); }
    // Prepares TLS for host_ on the connection and runs the handshake; false after a failure.
    bool StartTls(Connection& conn);
    std::string BuildRequest(std::string_view target, std::string_view method, std::string_view body) const;
    // Writes the request; the connection to read the reply from, or null (nothing to send on, or
    // the write failed and was reported with `write_failed`).
    Connection* Send(std::string_view target, std::string_view method, std::string_view body,
                     std::string_view write_failed);

    const char* name_;
    bool tls_;
    std::string host_, port_;  // as the URL gave them (port may be empty)
    ErrorCallback on_error_;
    OutboundOptions options_;
    std::shared_ptr<spdlog::logger> system_, error_;
    int last_percent_ = 0;  // of RequestWithProgress, kept across requests
};

class HttpsImplDirect final : public TransportBase {
public:
    HttpsImplDirect(std::string_view url, ErrorCallback on_error, const OutboundOptions& options = {});
    ~HttpsImplDirect() override;
    bool IsConnected() override;
    void Disconnect() override;

private:
    Connection* Stream() override { return &conn_; }
    Connection conn_;
};

class HttpImplDirect final : public TransportBase {
public:
    HttpImplDirect(std::string_view url, ErrorCallback on_error, const OutboundOptions& options = {});
    ~HttpImplDirect() override;
    bool IsConnected() override;
    void Disconnect() override;

private:
    Connection* Stream() override { return &conn_; }
    Connection conn_;
};

// Through the proxy of the settings; the tunnel goes to the URL's host as written (the proxy
// resolves it) and the URL's port, or the scheme's default.
class ProxiedTransport : public TransportBase {
public:
    ~ProxiedTransport() override;
    bool IsConnected() override;
    void Disconnect() override;

protected:
    ProxiedTransport(std::string_view url, const char* name, bool tls, const ProxyConfig& proxy,
                     ErrorCallback on_error, const OutboundOptions& options);
    Connection* Stream() override;

    std::unique_ptr<IProxyClient> proxy_;
    bool tunnel_ready_ = false;
};

class HttpsImplProxy final : public ProxiedTransport {
public:
    HttpsImplProxy(std::string_view url, const ProxyConfig& proxy, ErrorCallback on_error,
                   const OutboundOptions& options = {});
};

class HttpImplProxy final : public ProxiedTransport {
public:
    HttpImplProxy(std::string_view url, const ProxyConfig& proxy, ErrorCallback on_error,
                  const OutboundOptions& options = {});
};

}  // namespace Transport
