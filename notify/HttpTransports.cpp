/*
 * Opens outbound connections and runs HTTP/1.1 exchanges over them, with Boost.Beast parsing the
 * replies. A transport's constructor does all the connecting: a direct one resolves, connects and,
 * for HTTPS, starts TLS; a proxied one first opens a tunnel and runs TLS inside it. Later requests
 * pass through Send, which takes the connection from Stream and writes the text made by
 * BuildRequest; a parser then pulls the reply through ConnectionStream. For proxied transports
 * tunnel_ready_ decides whether Stream yields a connection at all. Network failures go to the
 * error log and the callback, and connecting again takes a new transport.
 */
#include "notify/HttpTransports.h"
#include "notify/HttpReply.h"

#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <spdlog/spdlog.h>

#include "foundation/Log.h"
#include "notify/ProxyClients.h"

namespace Transport {

namespace net = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr std::uint32_t kHeaderLimit = 8192;
constexpr std::uint64_t kBodyLimit = 20ull * 1024 * 1024;
constexpr std::uint64_t kProgressBodyLimit = 100ull * 1024 * 1024;

// A source of bytes (a Connection's ReadSome) as the HTTP library's synchronous read stream. A
// failure of the source itself is kept, so it is reported with its own value and text.
class ConnectionStream {
public:
    explicit ConnectionStream(const ReadSomeBytes& read) : read_(read) {}

    // Reads once, into the first buffer that is not empty, and returns: a short read is allowed,
    // and waiting to fill the other buffers could block. If all buffers are empty it returns 0
    // without an error.
    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec)
    {
        ec = {};
        for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
            net::mutable_buffer b = *it;
            if (b.size() == 0)
                continue;
            std::size_t n = 0;
            if (auto e = read_(static_cast<char*>(b.data()), b.size(), n)) {
                if (IsEndOfStream(e)) {
                    // The parser looks for exactly this value to accept a body that ends with the
                    // stream; another error would fail such a reply.
                    ec = net::error::eof;
                } else {
                    // The source's own error is set aside for Failure; the fault value only makes
                    // the parser stop.
                    failure_ = e;
                    ec = net::error::fault;
                }
            }
            return n;
        }
        return 0;
    }

    // Beast requires a synchronous read stream to have this throwing form as well.
    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers)
    {
        boost::system::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec)
            throw boost::system::system_error(ec);
        return n;
    }

    // The error to report for a failed read.
    std::error_code Failure(const boost::system::error_code& ec) const { return failure_ ? failure_ : ec; }

private:
    // Held by reference, so the source must outlive the stream.
    const ReadSomeBytes& read_;
    std::error_code failure_;
};

// The reader refers to the connection without owning it, so it must not be used after the
// connection is gone.
ReadSomeBytes ReaderOf(Connection& conn)
{
    return [&conn](char* data, std::size_t size, std::size_t& received) { return conn.ReadSome(data, size, received); };
}

std::string_view DefaultPort(bool tls)
{
    return tls ? "443" : "80";
}

}  // namespace

std::error_code ReadHttpReply(Connection& conn, std::size_t header_limit, std::size_t body_limit, HttpReply& reply)
{
    // The temporary reader lives until this whole call has returned, which covers the reference
    // that ConnectionStream keeps.
    return ReadHttpReply(ReaderOf(conn), header_limit, body_limit, reply);
}

std::error_code ReadHttpReply(const ReadSomeBytes& read, std::size_t header_limit, std::size_t body_limit,
                              HttpReply& reply)
{
    ConnectionStream stream(read);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(header_limit));
    parser.body_limit(body_limit);
    boost::system::error_code ec;
    // The header alone first: a parser that goes on into body bytes that came with the header
    // forgets that the announced length is over the limit, and reads the whole body.
    http::read_header(stream, buffer, parser, ec);
    if (!ec)
        http::read(stream, buffer, parser, ec);
    if (ec)
        return stream.Failure(ec);
    auto& res = parser.get();
    reply.status = static_cast<int>(res.result_int());
    reply.reason = std::string(res.reason());
    reply.body = std::move(res.body());
    return {};
}

// The range check comes before the cast to unsigned, so a negative status never reaches the
// library. A code the library does not list, such as 299, yields its "<unknown-status>" text,
// which becomes "".
std::string StandardReason(int status)
{
    if (status < 100 || status > 999)
        return {};
    const auto text = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
    return text == "<unknown-status>" ? std::string() : std::string(text);
}

// ---- the exchange ----

TransportBase::TransportBase(std::string_view url, const char* name, bool tls, ErrorCallback on_error,
                             const OutboundOptions& options)
    : name_(name),
      tls_(tls),
      on_error_(std::move(on_error)),
      options_(options),
      system_(Common::SystemLog()),
      error_(Common::ErrorLog())
{
    std::string scheme;
    ParseURI(url, scheme, host_, port_);
}

// The name and suffix together form the format string, hence the runtime format; neither may
// contain braces other than the placeholders. With value 400 and text "invalid target port 70000"
// the log reads "HttpsImplProxy :: invalid target port: (v: 400, m:invalid target port 70000)".
void TransportBase::Fail(std::string_view suffix, int value, const std::string& message)
{
    error_->error(fmt::runtime(std::string(name_) + std::string(suffix)), value, message);
    if (on_error_)
        on_error_(value, message);
}

bool TransportBase::StartTls(Connection& conn)
{
    // The peer name must be set before the handshake that uses it. This step reports no
    // error_code, so -1 and a fixed text stand in.
    if (conn.PrepareTls({host_, true, {}}) != TlsSetupFailure::none) {
        Fail(" :: SSL_set_tlsext_host_name: (v: {0:d}, m:{1})", -1, "cannot set the server name to verify");
        return false;
    }
    if (auto ec = conn.Handshake()) {
        Fail(" :: handshake error: (v: {0:d}, m:{1})", ec);
        return false;
    }
    return true;
}

// No Connection header is sent, so HTTP/1.1 keeps the connection open by default and later
// requests can reuse it. The target is inserted unchanged and must already be a valid request
// target.
std::string TransportBase::BuildRequest(std::string_view target, std::string_view method,
                                        std::string_view body) const
{
    std::string host = host_;
    // Direct transports fill in the default port and proxied ones leave it empty; both cases give
    // a plain Host. For HTTPS, port 443 is left out and 8443 gives "host:8443".
    if (!port_.empty() && port_ != DefaultPort(tls_))
        host += ":" + port_;
    std::string request = method == "POST" ? "POST " : "GET ";
    request += target;
    request += " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: Zentrovia-HTTPClient/1.0\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n";
    request += body;
    return request;
}

Connection* TransportBase::Send(std::string_view target, std::string_view method, std::string_view body,
                                std::string_view write_failed)
{
    Connection* conn = Stream();
    // A missing or closed connection is not reported to the log or the callback; the caller just
    // gets an empty result.
    if (!conn || !conn->IsOpen())
        return nullptr;
    if (auto ec = conn->Write(BuildRequest(target, method, body))) {
        Fail(write_failed, ec);
        return nullptr;
    }
    return conn;
}

std::string TransportBase::Request(std::string_view target, std::string_view method, std::string_view body)
{
    Connection* conn = Send(target, method, body, "::Request :: http::write error: (v: {0:d}, m:{1})");
    if (!conn)
        return {};
    HttpReply reply;
    if (auto ec = ReadHttpReply(*conn, kHeaderLimit, kBodyLimit, reply)) {
        Fail("::Request :: http::read error: (v: {0:d}, m:{1})", ec);
        return {};
    }
    // The status is dropped here, so an error page comes back like any other body, and an empty
    // body looks the same as a failure.
    return std::move(reply.body);
}

std::string TransportBase::RequestWithProgress(std::string_view target, std::string_view method,
                                               std::string_view body, ProgressCallback progress)
{
    Connection* conn = Send(target, method, body, "::RequestWithProgress :: http::write error: (v: {0:d}, m:{1})");
    if (!conn)
        return {};
    // Kept in a named variable because the stream stores a reference to it; a temporary would be
    // gone before the first read.
    const ReadSomeBytes read = ReaderOf(*conn);
    ConnectionStream stream(read);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kProgressBodyLimit);
    boost::system::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec) {
        Fail("::RequestWithProgress :: http::read_header error: (v: {0:d}, m:{1})", stream.Failure(ec));
        return {};
    }
    // A chunked reply, or one that runs to the end of the stream, announces no length and counts
    // as 0.
    const std::uint64_t total = parser.content_length().value_or(0);
    std::uint64_t received = 0;
    while (!parser.is_done()) {
        received += http::read_some(stream, buffer, parser, ec);
        if (ec) {
            Fail("::RequestWithProgress :: http::read_some error: (v: {0:d}, m:{1})", stream.Failure(ec));
            return {};
        }
        if (progress) {
            // The zero test prevents a division by zero. With 512 of 2048 bytes received, 51200 /
            // 2048 gives 25; the callback runs only when this whole number differs from the last
            // one reported.
            const int percent = total != 0 ? static_cast<int>(received * 100 / total) : 0;
            if (percent != last_percent_) {
                progress(received, total, percent);
                last_percent_ = percent;
            }
        }
        std::this_thread::yield();
    }
    return std::move(parser.get().body());
}

// ---- direct ----

namespace {

// Resolution and TCP connection of a direct transport; false after a logged failure.
template <class Fail>
bool ConnectDirect(Connection& conn, const std::string& host, const std::string& port, TargetRule rule, Fail&& fail)
{
    if (auto ec = conn.Resolve(host, port, rule)) {
        fail(" :: resolver error: (v: {0:d}, m:{1})", ec);
        return false;
    }
    if (auto ec = conn.Connect()) {
        fail(" :: connect error: (v: {0:d}, m:{1})", ec);
        return false;
    }
    return true;
}

}  // namespace

HttpsImplDirect::HttpsImplDirect(std::string_view url, ErrorCallback on_error, const OutboundOptions& options)
    : TransportBase(url, "HttpsImplDirect", true, std::move(on_error), options), conn_(options.timeout)
{
    if (host_.empty())
        return;
    // The port must be filled in before resolving, since ConnectDirect passes it on as it is.
    if (port_.empty())
        port_ = DefaultPort(true);
    // Fail is a protected member, so the free function ConnectDirect reaches it through this
    // lambda.
    auto fail = [this](std::string_view suffix, const std::error_code& ec) { Fail(suffix, ec); };
    if (ConnectDirect(conn_, host_, port_, options_.rule, fail))
        StartTls(conn_);
}

HttpsImplDirect::~HttpsImplDirect()
{
    Disconnect();
}

bool HttpsImplDirect::IsConnected()
{
    return conn_.IsOpen();
}

void HttpsImplDirect::Disconnect()
{
    // TLS is shut down while the socket is still open, because its closing message travels over
    // that socket. The destructor also comes here after a failed connect or an earlier Disconnect,
    // so both calls must cope with a closed connection.
    conn_.ShutdownTls();
    conn_.Close();
}

HttpImplDirect::HttpImplDirect(std::string_view url, ErrorCallback on_error, const OutboundOptions& options)
    : TransportBase(url, "HttpImplDirect", false, std::move(on_error), options), conn_(options.timeout)
{
    if (host_.empty())
        return;
    if (port_.empty())
        port_ = DefaultPort(false);
    auto fail = [this](std::string_view suffix, const std::error_code& ec) { Fail(suffix, ec); };
    ConnectDirect(conn_, host_, port_, options_.rule, fail);
}

HttpImplDirect::~HttpImplDirect()
{
    Disconnect();
}

bool HttpImplDirect::IsConnected()
{
    return conn_.IsOpen();
}

void HttpImplDirect::Disconnect()
{
    conn_.Close();
}

// ---- through a proxy ----

ProxiedTransport::ProxiedTransport(std::string_view url, const char* name, bool tls, const ProxyConfig& proxy,
                                   ErrorCallback on_error, const OutboundOptions& options)
    : TransportBase(url, name, tls, std::move(on_error), options)
{
    // Leaves proxy_ null, so Stream gives null and requests return "" without a report.
    if (host_.empty() || !proxy.enabled)
        return;
    proxy_ = std::make_unique<ProxyClient>(options_.timeout);
    proxy_->Connect(proxy);
    if (!proxy_->IsConnected()) {
        const std::string message = tls_ ? "Failed to connect to the proxy" : "Failed to connect to proxy";
        error_->error("{} :: {}", name_, message);
        if (on_error_)
            on_error_(-1, message);
        return;
    }
    unsigned long target_port = 0;
    const std::string port_text = port_.empty() ? std::string(DefaultPort(tls_)) : port_;
    // The length test runs first and keeps stoul from overflowing on a long run of digits. "70000"
    // passes it but exceeds 65535, and "000443" is refused for its six characters; both are
    // reported with code 400.
    if (port_text.size() > 5 || (target_port = std::stoul(port_text)) > 65535) {
        Fail(" :: invalid target port: (v: {0:d}, m:{1})", 400, "invalid target port " + port_text);
        return;
    }
    // The tunnel counts as open only when the callback gets code 200, whatever the proxy type. The
    // flag is read right after this call, so the callback must have run by the time it returns.
    proxy_->ConnectToTarget(host_, static_cast<uint16_t>(target_port), [this](int code, std::string_view message) {
        if (code == 200) {
            system_->trace("{} :: Connected to target via proxy", name_);
            tunnel_ready_ = true;
            return;
        }
        error_->error("{} :: Proxy connect to target failed: {}, code: {}", name_, message, code);
        if (on_error_)
            on_error_(code, message);
    });
    if (!tunnel_ready_ || !tls_)
        return;
    // The handshake runs over the proxy's socket but checks the name of the target host, so TLS
    // ends at the target and not at the proxy.
    if (!StartTls(proxy_->GetSocket()))
        return;
}

// Defined here because deleting proxy_ needs the complete IProxyClient type, which the header only
// declares.
ProxiedTransport::~ProxiedTransport()
{
    Disconnect();
}

Connection* ProxiedTransport::Stream()
{
    return proxy_ && tunnel_ready_ ? &proxy_->GetSocket() : nullptr;
}

bool ProxiedTransport::IsConnected()
{
    return Stream() && Stream()->IsOpen();
}

void ProxiedTransport::Disconnect()
{
    if (proxy_)
        proxy_->Disconnect();
    // From here on Stream gives null, so the socket of the proxy client is no longer handed out,
    // although the client object stays until destruction.
    tunnel_ready_ = false;
}

HttpsImplProxy::HttpsImplProxy(std::string_view url, const ProxyConfig& proxy, ErrorCallback on_error,
                               const OutboundOptions& options)
    : ProxiedTransport(url, "HttpsImplProxy", true, proxy, std::move(on_error), options)
{
}

HttpImplProxy::HttpImplProxy(std::string_view url, const ProxyConfig& proxy, ErrorCallback on_error,
                             const OutboundOptions& options)
    : ProxiedTransport(url, "HttpImplProxy", false, proxy, std::move(on_error), options)
{
}

}  // namespace Transport
