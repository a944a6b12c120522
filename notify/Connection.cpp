#include "notify/Connection.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "foundation/SettingKeys.h"

namespace Transport {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

bool AllowPrivateTargets()
{
    return Common::Setting::Get(Common::Setting::kNetworkAllowPrivateTargets) == 1;
}

namespace {

std::string_view StripBrackets(std::string_view host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

std::optional<net::ip::address> ParseAddress(std::string_view text)
{
    boost::system::error_code ec;
    auto a = net::ip::make_address(std::string(StripBrackets(text)), ec);
    if (ec)
        return std::nullopt;
    return a;
}

bool IsNonPublicV4(const net::ip::address_v4& a)
{
    const auto b = a.to_bytes();
    return b[0] == 0                                  // unspecified, "this network"
           || b[0] == 127                             // loopback
           || b[0] == 10                              // private
           || (b[0] == 172 && (b[1] & 0xF0) == 16)    // private
           || (b[0] == 192 && b[1] == 168)            // private
           || (b[0] == 169 && b[1] == 254)            // link-local
           || (b[0] == 100 && (b[1] & 0xC0) == 64)    // shared address space
           || (b[0] == 198 && (b[1] & 0xFE) == 18)    // benchmarking
           || (b[0] & 0xF0) == 224;                   // multicast
}

net::ip::address_v4 V4At(const net::ip::address_v6::bytes_type& b, std::size_t at)
{
    return net::ip::address_v4({b[at], b[at + 1], b[at + 2], b[at + 3]});
}

bool IsNonPublic(const net::ip::address& a)
{
    if (a.is_v4())
        return IsNonPublicV4(a.to_v4());
    const auto b = a.to_v6().to_bytes();
    const auto zero = [](unsigned char c) { return c == 0; };
    // "::", "::1", the old IPv4-compatible form ::a.b.c.d and the IPv4-mapped ::ffff:a.b.c.d
    if (std::all_of(b.begin(), b.begin() + 10, zero) &&
        ((b[10] == 0 && b[11] == 0) || (b[10] == 0xFF && b[11] == 0xFF)))
        return IsNonPublicV4(V4At(b, 12));
    // NAT64's well-known prefix 64:ff9b::/96 reaches the IPv4 address in its last 32 bits.
    if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B &&
        std::all_of(b.begin() + 4, b.begin() + 12, zero))
        return IsNonPublicV4(V4At(b, 12));
    // 6to4 2002:a.b.c.d::/48 is relayed to the IPv4 address a.b.c.d.
    if (b[0] == 0x20 && b[1] == 0x02)
        return IsNonPublicV4(V4At(b, 2));
    return (b[0] & 0xFE) == 0xFC                        // unique local fc00::/7
           || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80)   // link-local fe80::/10
           || (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0)   // site-local fec0::/10
           || b[0] == 0xFF;                             // multicast ff00::/8
}

bool IsRefused(const net::ip::address& a, TargetRule rule)
{
    return rule != TargetRule::Any && IsNonPublic(a);
}

class OutboundCategoryImpl final : public std::error_category {
public:
    const char* name() const noexcept override { return "outbound"; }
    std::string message(int e) const override
    {
        switch (static_cast<OutboundError>(e)) {
        case OutboundError::target_not_allowed:
            return "target address is loopback, private, link-local or unspecified";
        case OutboundError::not_connected:
            return "not connected";
        case OutboundError::no_address:
            return "host name resolved to no address";
        }
        return "unknown outbound error";
    }
};

}  // namespace

bool IsNonPublicAddress(std::string_view address)
{
    auto a = ParseAddress(address);
    return !a || IsNonPublic(*a);
}

bool IsRefusedAddress(std::string_view address, TargetRule rule)
{
    auto a = ParseAddress(address);
    if (!a)
        return rule != TargetRule::Any;
    return IsRefused(*a, rule);
}

bool IsAddressLiteral(std::string_view host)
{
    return ParseAddress(host).has_value();
}

const std::error_category& OutboundCategory()
{
    static const OutboundCategoryImpl category;
    return category;
}

std::error_code make_error_code(OutboundError e)
{
    return {static_cast<int>(e), OutboundCategory()};
}

bool IsEndOfStream(const std::error_code& ec)
{
    return ec == std::error_code(boost::system::error_code(net::error::eof));
}

std::error_code EndOfStream()
{
    return boost::system::error_code(net::error::eof);
}

bool IsTlsTruncated(const std::error_code& ec)
{
    return ec == std::error_code(boost::system::error_code(ssl::error::stream_truncated));
}

bool IsTimeout(const std::error_code& ec)
{
    return ec == std::errc::timed_out;
}

struct Connection::Impl {
    net::io_context ioc{1};
    tcp::socket socket{ioc};  // moved into the TLS stream by PrepareTls
    std::optional<ssl::context> tls_context;
    std::unique_ptr<ssl::stream<tcp::socket>> tls;
    bool handshake_failed = false;
    std::vector<tcp::endpoint> endpoints;
    std::optional<Clock::time_point> deadline;

    tcp::socket& Socket() { return tls ? tls->next_layer() : socket; }
    const tcp::socket& Socket() const { return tls ? tls->next_layer() : socket; }

    Clock::time_point StepDeadline(std::chrono::milliseconds step) const
    {
        return deadline ? *deadline : Clock::now() + step;
    }

    // Runs one asynchronous operation to its end or to the deadline; on the deadline the socket is
    // closed, the operation ends aborted, and the result is "timed out".
    template <class Initiate>
    std::error_code Run(Clock::time_point until, Initiate&& initiate)
    {
        bool done = false;
        boost::system::error_code result;
        initiate([&](const boost::system::error_code& ec) {
            result = ec;
            done = true;
        });
        ioc.restart();
        ioc.run_until(until);
        if (!done) {
            boost::system::error_code ignored;
            Socket().close(ignored);
            ioc.restart();
            ioc.run();
            return std::make_error_code(std::errc::timed_out);
        }
        return result;
    }

    template <class Operation>
    std::error_code OnStream(Clock::time_point until, Operation&& op)
    {
        if (!Socket().is_open() || handshake_failed)
            return make_error_code(OutboundError::not_connected);
        if (tls)
            return Run(until, [&](auto done) { op(*tls, std::move(done)); });
        return Run(until, [&](auto done) { op(socket, std::move(done)); });
    }
};

Connection::Connection(std::chrono::milliseconds step_timeout)
    : impl_(std::make_unique<Impl>()), step_timeout_(step_timeout)
{
}

Connection::~Connection()
{
    Close();
}

void Connection::ExpiresAfter(std::chrono::milliseconds d)
{
    impl_->deadline = Clock::now() + d;
}

void Connection::ExpiresPerStep()
{
    impl_->deadline.reset();
}

std::error_code Connection::Resolve(std::string_view host, std::string_view port, TargetRule rule)
{
    impl_->endpoints.clear();
    tcp::resolver resolver(impl_->ioc);
    boost::system::error_code ec;
    auto results = resolver.resolve(std::string(StripBrackets(host)), std::string(port), ec);
    if (ec)
        return ec;
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results)
        endpoints.push_back(entry.endpoint());
    if (endpoints.empty())
        return make_error_code(OutboundError::no_address);
    if (rule != TargetRule::Any && !AllowPrivateTargets()) {
        for (const auto& e : endpoints)
            if (IsRefused(e.address(), rule))
                return make_error_code(OutboundError::target_not_allowed);
    }
    impl_->endpoints = std::move(endpoints);
    return {};
}

std::error_code Connection::Connect()
{
    if (impl_->endpoints.empty())
        return make_error_code(OutboundError::no_address);
    auto& socket = impl_->Socket();
    return impl_->Run(impl_->StepDeadline(step_timeout_), [&](auto done) {
        net::async_connect(socket, impl_->endpoints,
                           [done](const boost::system::error_code& ec, const tcp::endpoint&) { done(ec); });
    });
}

TlsSetupFailure Connection::PrepareTls(const TlsOptions& options)
{
    auto& ctx = impl_->tls_context.emplace(ssl::context::tls_client);
    if (options.verify) {
        boost::system::error_code ignored;
        ctx.set_default_verify_paths(ignored);  // honours SSL_CERT_FILE and SSL_CERT_DIR
        ctx.set_verify_mode(ssl::verify_peer, ignored);
    } else {
        boost::system::error_code ignored;
        ctx.set_verify_mode(ssl::verify_none, ignored);
    }
    impl_->tls = std::make_unique<ssl::stream<tcp::socket>>(std::move(impl_->socket), ctx);
    impl_->handshake_failed = false;
    SSL* ssl_handle = impl_->tls->native_handle();

    const std::string name(StripBrackets(options.server_name));
    const bool literal = IsAddressLiteral(name);
    // Server name indication carries host names only, never address literals.
    if (!name.empty() && !literal && SSL_set_tlsext_host_name(ssl_handle, name.c_str()) != 1)
        return TlsSetupFailure::server_name;
    if (options.verify) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
        int ok = 0;
        if (literal) {
            ok = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
        } else if (!name.empty()) {
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            ok = X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
        }
        if (ok != 1)
            return TlsSetupFailure::verify_name;
    }
    if (!options.alpn.empty() && options.alpn.size() < 256) {
        std::string wire(1, static_cast<char>(options.alpn.size()));
        wire += options.alpn;
        if (SSL_set_alpn_protos(ssl_handle, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0)
            return TlsSetupFailure::server_name;
    }
    return TlsSetupFailure::none;
}

std::error_code Connection::Handshake()
{
    if (!impl_->tls || !impl_->Socket().is_open())
        return make_error_code(OutboundError::not_connected);
    auto ec = impl_->Run(impl_->StepDeadline(step_timeout_), [&](auto done) {
        impl_->tls->async_handshake(ssl::stream_base::client, done);
    });
    impl_->handshake_failed = static_cast<bool>(ec);
    return ec;
}

std::error_code Connection::ShutdownTls()
{
    if (!impl_->tls || impl_->handshake_failed || !impl_->Socket().is_open())
        return {};
    // The peer may never answer the close notification: wait a little only.
    const auto until = std::min(impl_->StepDeadline(step_timeout_), Clock::now() + std::chrono::seconds(3));
    return impl_->Run(until, [&](auto done) { impl_->tls->async_shutdown(done); });
}

std::error_code Connection::Write(std::string_view bytes)
{
    if (bytes.empty())
        return {};
    return impl_->OnStream(impl_->StepDeadline(step_timeout_), [&](auto& stream, auto done) {
        net::async_write(stream, net::buffer(bytes.data(), bytes.size()),
                         [done](const boost::system::error_code& ec, std::size_t) { done(ec); });
    });
}

std::error_code Connection::ReadSome(char* data, std::size_t size, std::size_t& received)
{
    received = 0;
    return impl_->OnStream(impl_->StepDeadline(step_timeout_), [&](auto& stream, auto done) {
        stream.async_read_some(net::buffer(data, size),
                               [done, &received](const boost::system::error_code& ec, std::size_t n) {
                                   received = n;
                                   done(ec);
                               });
    });
}

std::error_code Connection::ReadExactly(char* data, std::size_t size)
{
    return impl_->OnStream(impl_->StepDeadline(step_timeout_), [&](auto& stream, auto done) {
        net::async_read(stream, net::buffer(data, size),
                        [done](const boost::system::error_code& ec, std::size_t) { done(ec); });
    });
}

void Connection::KeepAliveAndLinger(std::chrono::seconds linger)
{
    boost::system::error_code ignored;
    auto& socket = impl_->Socket();
    socket.set_option(net::socket_base::keep_alive(true), ignored);
    socket.set_option(net::socket_base::linger(true, static_cast<int>(linger.count())), ignored);
}

void Connection::Close()
{
    boost::system::error_code ignored;
    auto& socket = impl_->Socket();
    if (socket.is_open()) {
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }
}

bool Connection::IsOpen() const
{
    return impl_->Socket().is_open();
}

std::string Connection::RemoteEndpoint() const
{
    boost::system::error_code ec;
    auto e = impl_->Socket().remote_endpoint(ec);
    if (ec)
        return {};
    std::string a = e.address().to_string();
    if (e.address().is_v6())
        a = "[" + a + "]";
    return a + ":" + std::to_string(e.port());
}

}  // namespace Transport
