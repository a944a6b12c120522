/*
 * Turns Boost.Asio's asynchronous socket and TLS operations into blocking calls bounded by a
 * deadline. The steps build on one another: Resolve looks the name up on a helper thread, checks
 * the addresses and stores them, Connect tries the stored ones, PrepareTls moves the socket into a
 * TLS stream, and Handshake starts the session. Reads and writes then pick the TLS stream or the
 * bare socket. The network steps after the lookup go through Impl::Run, which closes the socket
 * when time runs out, so a timeout there also ends the connection. The range tables decide which
 * addresses count as public.
 */
#include "notify/Connection.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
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

// Gives a view into the caller's text, so the result must not outlive it. "[::1]" becomes "::1"; a
// bracket on one side only is left in place.
std::string_view StripBrackets(std::string_view host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

// Parses without throwing: a host name, or any other text that is no address, gives nullopt.
std::optional<net::ip::address> ParseAddress(std::string_view text)
{
    boost::system::error_code ec;
    auto a = net::ip::make_address(std::string(StripBrackets(text)), ec);
    if (ec)
        return std::nullopt;
    return a;
}

// How far an address reaches as a destination, by the special-purpose address registries.
enum class Reach {
    local,          // not globally reachable: refused
    global,         // globally reachable (an exception inside a local range)
    via_low_ipv4,   // reaches the IPv4 address in its last 32 bits, and is judged as that address
    via_6to4_ipv4,  // reaches the IPv4 address in bits 16 to 47 (6to4), and is judged as that
};

// One table row as text. ParseRanges turns it into bytes, so the tables can stay constexpr and
// readable.
struct Range {
    std::string_view prefix;
    unsigned bits;
    Reach reach;
};

// The ranges the IPv4 special-purpose address registry marks as not globally reachable, the
// globally reachable exceptions inside them, and multicast. The longest matching prefix decides;
// an address in no range is public.
constexpr Range kIpv4Ranges[] = {
    {"0.0.0.0", 8, Reach::local},           // "this network", "this host"
    {"10.0.0.0", 8, Reach::local},          // private use
    {"100.64.0.0", 10, Reach::local},       // shared address space
    {"127.0.0.0", 8, Reach::local},         // loopback
    {"169.254.0.0", 16, Reach::local},      // link-local
    {"172.16.0.0", 12, Reach::local},       // private use
    {"192.0.0.0", 24, Reach::local},        // protocol assignments (service continuity, dummy, NAT64 discovery)
    {"192.0.0.9", 32, Reach::global},       //   port control protocol anycast
    {"192.0.0.10", 32, Reach::global},      //   relay traversal anycast
    {"192.0.2.0", 24, Reach::local},        // documentation
    {"192.168.0.0", 16, Reach::local},      // private use
    {"198.18.0.0", 15, Reach::local},       // benchmarking
    {"198.51.100.0", 24, Reach::local},     // documentation
    {"203.0.113.0", 24, Reach::local},      // documentation
    {"224.0.0.0", 4, Reach::local},         // multicast
    {"240.0.0.0", 4, Reach::local},         // reserved
    {"255.255.255.255", 32, Reach::local},  // limited broadcast
};

// The same for IPv6, with the forms that carry an IPv4 address and are judged by it.
constexpr Range kIpv6Ranges[] = {
    {"::", 128, Reach::local},               // unspecified
    {"::1", 128, Reach::local},              // loopback
    {"::", 96, Reach::via_low_ipv4},         // IPv4-compatible (deprecated)
    {"::ffff:0:0", 96, Reach::local},        // IPv4-mapped: names an IPv4 peer inside a host, never a target
    {"64:ff9b::", 96, Reach::via_low_ipv4},  // NAT64 well-known prefix
    {"64:ff9b:1::", 48, Reach::local},       // local-use IPv4/IPv6 translation
    {"100::", 64, Reach::local},             // discard-only
    {"100:0:0:1::", 64, Reach::local},       // dummy prefix
    {"2001::", 23, Reach::local},            // protocol assignments (Teredo 2001::/32 among them)
    {"2001:1::1", 128, Reach::global},       //   port control protocol anycast
    {"2001:1::2", 128, Reach::global},       //   relay traversal anycast
    {"2001:1::3", 128, Reach::global},       //   service registration anycast
    {"2001:3::", 32, Reach::global},         //   automatic multicast tunneling
    {"2001:4:112::", 48, Reach::global},     //   AS112
    {"2001:20::", 28, Reach::global},        //   ORCHIDv2
    {"2001:30::", 28, Reach::global},        //   drone remote ID entity tags
    {"2001:db8::", 32, Reach::local},        // documentation
    {"2002::", 16, Reach::via_6to4_ipv4},    // 6to4: relayed to the IPv4 address it carries
    {"3fff::", 20, Reach::local},            // documentation
    {"5f00::", 16, Reach::local},            // segment routing identifiers
    {"fc00::", 7, Reach::local},             // unique local
    {"fe80::", 10, Reach::local},            // link-local
    {"fec0::", 10, Reach::local},            // site-local (deprecated)
    {"ff00::", 8, Reach::local},             // multicast
};

// A range in network byte order, N being 4 for IPv4 and 16 for IPv6, so one matching routine
// serves both.
template <std::size_t N>
struct ParsedRange {
    std::array<unsigned char, N> prefix;
    unsigned bits;
    Reach reach;
};

// The parser passed in must yield addresses of N bytes. It throws on malformed text, so a typing
// error in a table shows up as an exception the first time that table is used.
template <std::size_t N, std::size_t M, class Parse>
std::array<ParsedRange<N>, M> ParseRanges(const Range (&ranges)[M], Parse parse)
{
    std::array<ParsedRange<N>, M> out{};
    for (std::size_t i = 0; i < M; ++i)
        out[i] = {parse(std::string(ranges[i].prefix)).to_bytes(), ranges[i].bits, ranges[i].reach};
    return out;
}

template <std::size_t N>
bool InPrefix(const std::array<unsigned char, N>& a, const ParsedRange<N>& r)
{
    const unsigned whole = r.bits / 8, rest = r.bits % 8;
    if (!std::equal(a.begin(), a.begin() + whole, r.prefix.begin()))
        return false;
    const auto mask = static_cast<unsigned char>(0xFF00u >> rest);
    // The rest == 0 test must come first: for a full-length prefix such as /32, whole equals N and
    // a[whole] would lie past the end of the array.
    return rest == 0 || (a[whole] & mask) == (r.prefix[whole] & mask);
}

// The reach of the longest matching range; global when none matches.
template <std::size_t N, std::size_t M>
Reach ReachOf(const std::array<unsigned char, N>& a, const std::array<ParsedRange<N>, M>& ranges)
{
    const ParsedRange<N>* best = nullptr;
    for (const auto& r : ranges)
        if (InPrefix(a, r) && (!best || r.bits > best->bits))
            best = &r;
    return best ? best->reach : Reach::global;
}

bool IsNonPublicV4(const net::ip::address_v4& a)
{
    // Parsed once, on first use; the language makes this initialisation thread-safe.
    static const auto ranges =
        ParseRanges<4>(kIpv4Ranges, [](const std::string& s) { return net::ip::make_address_v4(s); });
    return ReachOf(a.to_bytes(), ranges) != Reach::global;
}

// Reads four consecutive bytes as an IPv4 address; the caller must keep at + 3 within the 16
// bytes.
net::ip::address_v4 V4At(const net::ip::address_v6::bytes_type& b, std::size_t at)
{
    return net::ip::address_v4({b[at], b[at + 1], b[at + 2], b[at + 3]});
}

bool IsNonPublic(const net::ip::address& a)
{
    if (a.is_v4())
        return IsNonPublicV4(a.to_v4());
    static const auto ranges =
        ParseRanges<16>(kIpv6Ranges, [](const std::string& s) { return net::ip::make_address_v6(s); });
    // Only the address bytes are compared; a scope id such as the one in fe80::1%eth0 plays no
    // part.
    const auto b = a.to_v6().to_bytes();
    switch (ReachOf(b, ranges)) {
    case Reach::local:
        return true;
    case Reach::global:
        return false;
    case Reach::via_low_ipv4:
        return IsNonPublicV4(V4At(b, 12));
    case Reach::via_6to4_ipv4:
        return IsNonPublicV4(V4At(b, 2));
    }
    // Reached only by a Reach value without a case above; the answer is then the refusing one.
    return true;
}

bool IsRefused(const net::ip::address& a, TargetRule rule)
{
    return rule != TargetRule::Any && IsNonPublic(a);
}

// Gives OutboundError values a category of their own, so that their numbers cannot be confused
// with system or library codes in a std::error_code. The enum starts at 1 because 0 means success
// there.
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

// A name lookup of the system's resolver cannot be cancelled and knows no deadline of its
// caller's: it runs on a thread of its own, which the caller leaves waiting once its deadline has
// passed. The lookups left so are few (each ends on the resolver's own time-outs), and a bounded
// number of them may run at once.
constexpr int kMaxLookupsAtOnce = 32;
// Counts running lookups of the whole process, including those whose caller has already given up.
std::atomic<int> lookups_running{0};

// Shared by the waiting caller and the lookup thread. Each holds a shared_ptr, so whichever
// finishes last frees it. The mutex guards the other fields.
struct Lookup {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    boost::system::error_code ec;
    std::vector<tcp::endpoint> endpoints;
};

// Waits for the lookup until the deadline and fills out only on success. A full set of running
// lookups, or a thread that cannot be started, is reported as resource_unavailable_try_again
// without waiting.
std::error_code LookUpBefore(std::string host, std::string port, Clock::time_point until,
                             std::vector<tcp::endpoint>& out)
{
    // fetch_add returns the count before this call: with 32 running it returns 32, and the
    // newcomer gives its slot back and is refused. Adding first and checking afterwards keeps two
    // callers from both taking the last slot.
    if (lookups_running.fetch_add(1) >= kMaxLookupsAtOnce) {
        lookups_running.fetch_sub(1);
        return std::make_error_code(std::errc::resource_unavailable_try_again);
    }
    auto lookup = std::make_shared<Lookup>();
    try {
        // The thread may outlive the caller and its Connection, so it owns copies of host and
        // port, shares the Lookup and uses an I/O context of its own. Capturing references here
        // would leave them dangling after a timeout.
        std::thread([lookup, host = std::move(host), port = std::move(port)] {
            net::io_context ioc{1};
            tcp::resolver resolver(ioc);
            boost::system::error_code ec;
            std::vector<tcp::endpoint> endpoints;
            auto results = resolver.resolve(host, port, ec);
            if (!ec)
                for (const auto& entry : results)
                    endpoints.push_back(entry.endpoint());
            {
                // Results and flag are set under the mutex, so the waiter cannot miss the wake-up
                // between testing done and going to sleep, and sees complete results once done is
                // true.
                std::lock_guard lock(lookup->mutex);
                lookup->ec = ec;
                lookup->endpoints = std::move(endpoints);
                lookup->done = true;
            }
            lookup->done_cv.notify_all();
            // The slot is freed when the lookup ends, not when its caller stops waiting; this is
            // what bounds the abandoned threads.
            lookups_running.fetch_sub(1);
        }).detach();
    } catch (const std::system_error&) {
        // No thread was started, so nothing else would give this slot back.
        lookups_running.fetch_sub(1);
        return std::make_error_code(std::errc::resource_unavailable_try_again);
    }
    std::unique_lock lock(lookup->mutex);
    // The predicate guards against spurious wake-ups and also covers a lookup that finished before
    // the wait began.
    if (!lookup->done_cv.wait_until(lock, until, [&] { return lookup->done; }))
        return std::make_error_code(std::errc::timed_out);
    if (lookup->ec)
        return lookup->ec;
    out = std::move(lookup->endpoints);
    return {};
}

}  // namespace

// Text that does not parse counts as not public, so a host name always gives true here.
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

// Both sides go through the same conversion from Boost to std error codes, which keeps their
// categories comparable.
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

// Compares with a portable error condition, so it matches the timeouts made by Run and
// LookUpBefore as well as a connection timeout reported by the operating system.
bool IsTimeout(const std::error_code& ec)
{
    return ec == std::errc::timed_out;
}

// The member order matters for destruction: the TLS stream goes before its context, and the I/O
// context, declared first, goes last because the sockets refer to it.
struct Connection::Impl {
    net::io_context ioc{1};
    tcp::socket socket{ioc};  // moved into the TLS stream by PrepareTls
    std::optional<ssl::context> tls_context;
    std::unique_ptr<ssl::stream<tcp::socket>> tls;
    bool handshake_failed = false;
    std::vector<tcp::endpoint> endpoints;
    std::optional<Clock::time_point> deadline;

    // Once PrepareTls has run, the live socket is the stream's lower layer and the socket member
    // is moved-from. Code that needs the current socket must therefore ask here.
    tcp::socket& Socket() { return tls ? tls->next_layer() : socket; }
    const tcp::socket& Socket() const { return tls ? tls->next_layer() : socket; }

    // An overall deadline replaces the step time-out instead of combining with it. After
    // ExpiresAfter(10s), a lookup that takes 4 s leaves 6 s for all that follows.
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
        // The handler writes to locals of this call by reference, so Run must not return while the
        // operation is still pending.
        initiate([&](const boost::system::error_code& ec) {
            result = ec;
            done = true;
        });
        // A context that ran out of work stays stopped, and without restart the next run would
        // return at once, doing nothing.
        ioc.restart();
        ioc.run_until(until);
        if (!done) {
            boost::system::error_code ignored;
            // Closing the socket makes the pending operation complete with an error. The second
            // run then delivers that handler while done, result and the caller's buffers still
            // exist.
            Socket().close(ignored);
            ioc.restart();
            ioc.run();
            return std::make_error_code(std::errc::timed_out);
        }
        return result;
    }

    // op is a generic lambda, called with either the TLS stream or the plain socket, so each read
    // or write is written once. A closed socket or a failed handshake is reported before anything
    // is started.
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

// Fixes one point in time now; later steps share what remains of it and do not start afresh.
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
    // Cleared first, so that after a failed Resolve a Connect finds no address instead of using
    // those of an earlier target.
    impl_->endpoints.clear();
    std::vector<tcp::endpoint> endpoints;
    if (auto ec = LookUpBefore(std::string(StripBrackets(host)), std::string(port),
                               impl_->StepDeadline(step_timeout_), endpoints))
        return ec;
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

// All addresses are tried under one deadline, so a slow first address uses up time of the later
// ones.
std::error_code Connection::Connect()
{
    if (impl_->endpoints.empty())
        return make_error_code(OutboundError::no_address);
    auto& socket = impl_->Socket();
    return impl_->Run(impl_->StepDeadline(step_timeout_), [&](auto done) {
        // done is copied into the completion handler because this lambda's parameter is gone by
        // the time the operation completes.
        net::async_connect(socket, impl_->endpoints,
                           [done](const boost::system::error_code& ec, const tcp::endpoint&) { done(ec); });
    });
}

TlsSetupFailure Connection::PrepareTls(const TlsOptions& options)
{
    // The verify mode is set on the context before the stream is created, since a new SSL handle
    // takes its mode from the context.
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
    // A literal skips server name indication and is checked against the certificate's IP
    // addresses; a name is checked against its host names.
    const bool literal = IsAddressLiteral(name);
    // Server name indication carries host names only, never address literals.
    if (!name.empty() && !literal && SSL_set_tlsext_host_name(ssl_handle, name.c_str()) != 1)
        return TlsSetupFailure::server_name;
    if (options.verify) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
        // Stays 0 when server_name is empty, so asking for verification without a name fails with
        // verify_name instead of accepting a certificate for any host.
        int ok = 0;
        if (literal) {
            ok = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
        } else if (!name.empty()) {
            // Wildcards must fill a whole label: "*.example.com" can match, "w*.example.com"
            // cannot.
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            ok = X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
        }
        if (ok != 1)
            return TlsSetupFailure::verify_name;
    }
    if (!options.alpn.empty() && options.alpn.size() < 256) {
        // The ALPN wire format puts a length byte before each protocol, hence the limit of 255:
        // "http/1.1" becomes the byte 8 followed by its 8 characters.
        std::string wire(1, static_cast<char>(options.alpn.size()));
        wire += options.alpn;
        // Unlike the other OpenSSL setters used here, this one returns 0 on success.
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
    // Also set after a timeout. It blocks later reads, writes and the TLS shutdown, and PrepareTls
    // clears it.
    impl_->handshake_failed = static_cast<bool>(ec);
    return ec;
}

// Having nothing to shut down counts as success.
std::error_code Connection::ShutdownTls()
{
    if (!impl_->tls || impl_->handshake_failed || !impl_->Socket().is_open())
        return {};
    // The peer may never answer the close notification: wait a little only.
    const auto until = std::min(impl_->StepDeadline(step_timeout_), Clock::now() + std::chrono::seconds(3));
    return impl_->Run(until, [&](auto done) { impl_->tls->async_shutdown(done); });
}

// Returns once all bytes are handed over or an error occurs; bytes must stay valid until then.
// Empty input succeeds even on a closed connection.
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
    // Reset first, so a call that fails before reading starts does not leave an old count behind.
    received = 0;
    return impl_->OnStream(impl_->StepDeadline(step_timeout_), [&](auto& stream, auto done) {
        stream.async_read_some(net::buffer(data, size),
                               [done, &received](const boost::system::error_code& ec, std::size_t n) {
                                   received = n;
                                   done(ec);
                               });
    });
}

// If the peer closes before size bytes have arrived, the result is an end-of-stream error, and the
// buffer may already be partly filled.
std::error_code Connection::ReadExactly(char* data, std::size_t size)
{
    return impl_->OnStream(impl_->StepDeadline(step_timeout_), [&](auto& stream, auto done) {
        net::async_read(stream, net::buffer(data, size),
                        [done](const boost::system::error_code& ec, std::size_t) { done(ec); });
    });
}

// Call it after Connect: the options belong to an open socket, and on a closed one setting them
// fails silently. A linger of 0 makes close drop unsent bytes and reset the connection.
void Connection::KeepAliveAndLinger(std::chrono::seconds linger)
{
    boost::system::error_code ignored;
    auto& socket = impl_->Socket();
    socket.set_option(net::socket_base::keep_alive(true), ignored);
    socket.set_option(net::socket_base::linger(true, static_cast<int>(linger.count())), ignored);
}

// Sends no TLS close notification, so ShutdownTls has to come first where the peer expects one.
// Repeated calls do nothing more.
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
    // IPv6 needs brackets to set the port apart, as in "[2001:db8::1]:443".
    if (e.address().is_v6())
        a = "[" + a + "]";
    return a + ":" + std::to_string(e.port());
}

}  // namespace Transport
