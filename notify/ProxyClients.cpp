/*
 * Opens a tunnel to a target host through an HTTP or SOCKS5 proxy and leaves the connection ready
 * for the caller's own bytes. ProxyClient picks a tunnel client by the settings' type and forwards
 * to it; both kinds build on ProxyTunnel, whose Open resolves the proxy and connects. Connect
 * comes first and puts its failures in the log alone; ConnectToTarget then finds connected_ unset
 * and reports 408. The SOCKS5 greeting, authentication and connect request must run in that order
 * on one connection, with method_ carrying the proxy's choice from the first to the second. The
 * calls block, and the callback runs on the calling thread before ConnectToTarget returns.
 */
#include "notify/ProxyClients.h"

#include <algorithm>
#include <array>

#include <spdlog/spdlog.h>

#include "foundation/Log.h"
#include "foundation/Text.h"
#include "notify/HttpReply.h"
#include "notify/ProxyProtocol.h"

namespace Transport {

namespace {

// A CONNECT reply is a status line and a few header lines.
constexpr std::size_t kMaxConnectReply = 16 * 1024;

// An empty callback is accepted and the outcome is then dropped here. The message is a view, at
// several call sites of a temporary string, so a callback that keeps the text must copy it.
void Report(const ErrorCallback& cb, int code, std::string_view message)
{
    if (cb)
        cb(code, message);
}

}  // namespace

// ---- ProxyClient ----

ProxyClient::ProxyClient(std::chrono::milliseconds step_timeout) : step_timeout_(step_timeout) {}

ProxyClient::~ProxyClient()
{
    // client_ is null before the first Connect and after a Connect whose type is neither 1 nor 2.
    if (client_)
        client_->Disconnect();
}

void ProxyClient::Connect(const ProxyConfig& proxy)
{
    // The old tunnel goes first, so a Connect with an unknown type leaves no client at all instead
    // of the previous one. A reference got from GetSocket earlier dangles from here on.
    client_.reset();
    if (proxy.type == 2)
        client_ = std::make_unique<SOCKS5Client>(step_timeout_);
    else if (proxy.type == 1)
        client_ = std::make_unique<HTTPProxyClient>(step_timeout_);
    else
        return;
    client_->Connect(proxy);
}

void ProxyClient::ConnectToTarget(std::string_view host, uint16_t port, ErrorCallback on_done)
{
    if (client_)
        client_->ConnectToTarget(host, port, std::move(on_done));
}

Connection& ProxyClient::GetSocket()
{
    // Dereferences client_ without a test: the caller must have run Connect with type 1 or 2
    // before, which IsConnected confirms.
    return client_->GetSocket();
}

bool ProxyClient::IsConnected() const
{
    return client_ && client_->IsConnected();
}

void ProxyClient::Disconnect()
{
    if (client_)
        client_->Disconnect();
}

// ---- what the tunnels share ----

ProxyTunnel::ProxyTunnel(const char* name, std::chrono::milliseconds step_timeout)
    : name_(name),
      step_timeout_(step_timeout),
      conn_(std::make_unique<Connection>(step_timeout)),
      system_(Common::SystemLog()),
      error_(Common::ErrorLog())
{
}

ProxyTunnel::~ProxyTunnel()
{
    // A virtual call in a destructor would reach this class's version anyway; the qualified name
    // makes that plain.
    ProxyTunnel::Disconnect();
}

std::error_code ProxyTunnel::Open(const ProxyConfig& proxy, bool& resolving)
{
    host_ = proxy.host;
    port_ = proxy.port;
    user_ = proxy.user;
    password_ = proxy.password;
    // Each attempt gets a fresh Connection, so the client can be used again after a failure or a
    // close.
    conn_ = std::make_unique<Connection>(step_timeout_);
    // Cleared before the first step that can fail, so that an early return below leaves the tunnel
    // marked as not connected.
    connected_ = false;
    // True during the resolve only: an error returned with it still set came from the name lookup,
    // one returned with it cleared came from the connect.
    resolving = true;
    if (auto ec = conn_->Resolve(host_, std::to_string(port_), TargetRule::Any))
        return ec;
    resolving = false;
    if (auto ec = conn_->Connect())
        return ec;
    connected_ = true;
    system_->trace("{}: Connected to proxy {}:{}", name_, host_, port_);
    return {};
}

bool ProxyTunnel::IsConnected() const
{
    // Both tests are needed. connected_ records that Open went through and stays set when a read
    // time-out closes the connection later; IsOpen notices that. Neither says that a tunnel to the
    // target exists, only that the proxy is reachable on this connection.
    return connected_ && conn_->IsOpen();
}

void ProxyTunnel::Disconnect()
{
    connected_ = false;
    conn_->Close();
}

// ---- HTTP CONNECT ----

HTTPProxyClient::HTTPProxyClient(std::chrono::milliseconds step_timeout) : ProxyTunnel("HTTPProxyClient", step_timeout)
{
}

void HTTPProxyClient::Connect(const ProxyConfig& proxy)
{
    bool resolving = false;
    if (auto ec = Open(proxy, resolving)) {
        if (resolving)
            error_->error("HTTPProxyClient: Failed to resolve proxy host: {}", ec.message());
        else
            error_->error("HTTPProxyClient: Failed to connect to proxy: {}", ec.message());
    }
}

void HTTPProxyClient::ConnectToTarget(std::string_view host, uint16_t port, ErrorCallback on_done)
{
    if (!connected_) {
        Report(on_done, 408, "Not connected to proxy");
        return;
    }
    // The host goes in as given, so an IPv6 literal must arrive in its brackets for the port to be
    // told apart. Host "example.com" and port 443 give "CONNECT example.com:443 HTTP/1.1".
    const std::string authority = std::string(host) + ":" + std::to_string(port);
    std::string request = "CONNECT " + authority + " HTTP/1.1\r\n";
    request += "Host: " + authority + "\r\n";
    request += "Proxy-Connection: Keep-Alive\r\n";
    request += "User-Agent: Zentrovia/1.0\r\n";
    // The user name alone decides: a password without a user name is not sent.
    if (!user_.empty())
        request += "Proxy-Authorization: " + CreateBasicAuthHeader() + "\r\n";
    request += "\r\n";

    // connected_ can still be set although the connection has closed since Connect, so the socket
    // is asked separately before the write.
    if (!conn_->IsOpen()) {
        error_->error("HTTPProxyClient: Socket is not open before sending CONNECT request");
        Report(on_done, 408, "Socket is not open");
        return;
    }
    conn_->KeepAliveAndLinger(std::chrono::seconds(10));
    if (auto ec = conn_->Write(request)) {
        error_->error("HTTPProxyClient: Failed to send CONNECT request: {}", ec.message());
        Report(on_done, 400, "Failed to send CONNECT request: " + ec.message());
        return;
    }

    // Byte by byte, so nothing that follows the reply's header is taken from the tunnel.
    std::string reply;
    // The size test comes first because size() - 4 would wrap around on a shorter reply and
    // compare would throw. For "HTTP/1.1 200 OK" followed by the empty line the loop reads 19
    // bytes and stops; byte 20 already belongs to the tunnel.
    while (reply.size() < 4 || reply.compare(reply.size() - 4, 4, "\r\n\r\n") != 0) {
        // Keeps a proxy that sends no empty line from growing the string without end. A header
        // that is complete at exactly 16384 bytes still passes, because the loop condition is
        // tested before this one.
        if (reply.size() >= kMaxConnectReply) {
            error_->error("HTTPProxyClient: Failed to read response: {}", "reply header too large");
            Report(on_done, 400, "Failed to read response: reply header too large");
            return;
        }
        char c = 0;
        if (auto ec = conn_->ReadExactly(&c, 1)) {
            error_->error("HTTPProxyClient: Failed to read response: {}", ec.message());
            Report(on_done, 400, "Failed to read response: " + ec.message());
            return;
        }
        reply += c;
    }

    // 407 has its own branch so that the caller can tell missing or wrong credentials from other
    // refusals. Any other status except 200 is handed on as the code itself, so a 502 from the
    // proxy reaches the callback as 502. The connection is not closed on a refusal.
    const int status = ReplyStatus(reply);
    if (status == 407) {
        const std::string message = "HTTP proxy requires authentication (407)";
        error_->error("HTTPProxyClient: CONNECT request failed: {}", message);
        Report(on_done, 407, message);
    } else if (status == 200) {
        system_->trace("HTTPProxyClient: CONNECT request successful to {}:{}", host, port);
        Report(on_done, 200, "");
    } else {
        const std::string message = "HTTP proxy returned status: " + std::to_string(status);
        error_->error("HTTPProxyClient: CONNECT request failed: {}", message);
        Report(on_done, status, message);
    }
}

std::string HTTPProxyClient::CreateBasicAuthHeader() const
{
    // The receiver splits at the first colon, so a password may contain one but a user name may
    // not. User "a" with password "b" gives "Basic YTpi".
    return "Basic " + Common::toBase64(user_ + ":" + password_);
}

// ---- SOCKS5 ----

SOCKS5Client::SOCKS5Client(std::chrono::milliseconds step_timeout) : ProxyTunnel("SOCKS5Client", step_timeout) {}

void SOCKS5Client::Connect(const ProxyConfig& proxy)
{
    bool resolving = false;
    if (auto ec = Open(proxy, resolving))
        error_->error("SOCKS5Client: Failed to connect to proxy: {}", (resolving ? "resolve: " : "connect: ") + ec.message());
}

void SOCKS5Client::ConnectToTarget(std::string_view host, uint16_t port, ErrorCallback on_done)
{
    // Each step runs only when those before it succeeded, and exactly one branch reports. The code
    // names the step and not the cause: 407 also covers credentials too long to send and a
    // time-out while waiting for the verdict.
    if (!connected_)
        Report(on_done, 408, "Not connected to proxy");
    else if (!SendGreeting())
        Report(on_done, 408, "Wrong server - not a SOCKS5 proxy");
    else if (!HandleAuthentication())
        Report(on_done, 407, "Authentication failed");
    else if (!SendConnectRequest(host, port))
        Report(on_done, 408, "Failed to send connect request");
    else
        Report(on_done, 200, "");
}

bool SOCKS5Client::SendGreeting()
{
    // Password authentication is offered only with a user name. The CheckMethod call below must be
    // given the same condition, or the proxy's choice would be judged against a different offer.
    if (auto ec = conn_->Write(socks5::Greeting(!user_.empty()))) {
        error_->error("SOCKS5Client: Failed to send greeting: {}", ec.message());
        return false;
    }
    std::array<char, 2> reply{};
    if (!ReadWithTimeout(reply.data(), reply.size(), std::chrono::seconds(5)))
        return false;
    const auto version = static_cast<uint8_t>(reply[0]);
    const auto method = static_cast<uint8_t>(reply[1]);
    switch (socks5::CheckMethod(std::string_view(reply.data(), reply.size()), !user_.empty())) {
    case socks5::Reply::ok:
        break;
    case socks5::Reply::bad_version:
        error_->error("SOCKS5Client: Invalid SOCKS version in greeting response: 0x{:02X}", version);
        return false;
    case socks5::Reply::no_acceptable_method:
        error_->error("SOCKS5Client: No acceptable authentication method");
        return false;
    // Reached for example when the proxy picks method 2 although no user name is set and only
    // method 0 was offered.
    default:
        error_->error("SOCKS5Client: Server chose unexpected method: {}", method);
        return false;
    }
    // Stored only after the check, so it is 0x00 or 0x02 when HandleAuthentication reads it.
    method_ = method;
    system_->trace("SOCKS5Client: Greeting successful, method: {}", method);
    return true;
}

bool SOCKS5Client::HandleAuthentication()
{
    // The proxy may choose this even when credentials were offered; they are then not sent.
    if (method_ == 0x00)
        return true;
    const std::string message = socks5::Authentication(user_, password_);
    // A valid message has at least 3 bytes (version and two lengths), so an empty one can only
    // mean a value that is too long. Nothing has been written at this point.
    if (message.empty()) {
        error_->error("SOCKS5Client: User name or password longer than 255 bytes");
        return false;
    }
    if (auto ec = conn_->Write(message)) {
        error_->error("SOCKS5Client: Failed to send authentication: {}", ec.message());
        return false;
    }
    std::array<char, 2> reply{};
    if (!ReadWithTimeout(reply.data(), reply.size(), std::chrono::seconds(5)))
        return false;
    switch (socks5::CheckAuthentication(std::string_view(reply.data(), reply.size()))) {
    case socks5::Reply::ok:
        break;
    case socks5::Reply::bad_version:
        error_->error("SOCKS5Client: Invalid auth version in response: 0x{:02X}", static_cast<uint8_t>(reply[0]));
        return false;
    default:
        error_->error("SOCKS5Client: Authentication failed with status: 0x{:02X}", static_cast<uint8_t>(reply[1]));
        return false;
    }
    system_->trace("SOCKS5Client: Authentication successful");
    return true;
}

bool SOCKS5Client::SendConnectRequest(std::string_view host, uint16_t port)
{
    const std::string request = socks5::ConnectRequest(host, port);
    // Stops before the write; an empty request would otherwise leave the proxy and this client
    // waiting for each other.
    if (request.empty()) {
        error_->error("SOCKS5Client: Target host name empty or longer than 255 bytes");
        return false;
    }
    if (auto ec = conn_->Write(request)) {
        error_->error("SOCKS5Client: Failed to send connect request: {}", ec.message());
        return false;
    }

    // Version, result code, reserved byte and address type. The length of the rest depends on the
    // type, so it cannot be read in one go. The limit is longer than for the other reads because a
    // proxy usually answers only after trying to reach the target.
    std::array<char, 4> head{};
    if (!ReadWithTimeout(head.data(), head.size(), std::chrono::seconds(10)))
        return false;
    int length = 0, code = 0;
    switch (socks5::CheckConnectHead(std::string_view(head.data(), head.size()), length, code)) {
    case socks5::Reply::ok:
        break;
    case socks5::Reply::bad_version:
        error_->error("SOCKS5Client: Invalid SOCKS version in connect response: 0x{:02X}",
                      static_cast<uint8_t>(head[0]));
        return false;
    case socks5::Reply::bad_reserved:
        error_->error("SOCKS5Client: Invalid reserved field in connect response: 0x{:02X}",
                      static_cast<uint8_t>(head[2]));
        return false;
    // The rest of the reply stays unread, so this connection cannot carry another request.
    case socks5::Reply::refused:
        error_->error("SOCKS5Client: Connect request failed with code: {}", code);
        return false;
    default:
        error_->error("SOCKS5Client: Unsupported address type in response: {}", static_cast<uint8_t>(head[3]));
        return false;
    }
    // The bound address and port are read and not used.
    std::array<char, 255> bound{};
    if (length < 0) {
        char n = 0;
        if (!ReadWithTimeout(&n, 1, std::chrono::seconds(5)))
            return false;
        // The cast through an unsigned byte matters where char is signed: 0xC8 must become 200,
        // not -56. The largest value, 255, just fits the buffer.
        length = static_cast<uint8_t>(n);
    }
    // These bytes must leave the stream, or they would show up as the first data from the target.
    // A name of length 0 has nothing to read here.
    if (length > 0 && !ReadWithTimeout(bound.data(), static_cast<std::size_t>(length), std::chrono::seconds(5)))
        return false;
    // Completes the reply; with an IPv4 address it is 4 + 4 + 2 = 10 bytes.
    std::array<char, 2> bound_port{};
    if (!ReadWithTimeout(bound_port.data(), bound_port.size(), std::chrono::seconds(5)))
        return false;
    system_->trace("SOCKS5Client: Connect request successful");
    return true;
}

bool SOCKS5Client::ReadWithTimeout(char* data, std::size_t size, std::chrono::seconds limit)
{
    // The shorter limit wins: 5 s asked with a step time-out of 3 s gives 3 s. The type is spelled
    // out because the two durations have different units.
    conn_->ExpiresAfter(std::min<std::chrono::milliseconds>(limit, step_timeout_));
    const auto ec = conn_->ReadExactly(data, size);
    // Restored on success and failure alike, before the result is looked at, so this deadline does
    // not reach into the next write or the tunnel's own traffic.
    conn_->ExpiresPerStep();
    if (!ec)
        return true;
    if (IsTimeout(ec))
        error_->error("SOCKS5Client: Read operation timed out");  // the connection is closed now
    else
        error_->error("SOCKS5Client: Read error: {}", ec.message());
    return false;
}

}  // namespace Transport
