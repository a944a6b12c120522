// The outbound HTTP client talking directly to a real origin (python's http.server, plain and TLS
// with a test CA): what goes on the wire, reply bodies and limits, certificate checks, deadlines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "notify/Connection.h"
#include "notify/HttpClient.h"
#include "notify/HttpReply.h"
#include "notify/HttpTransports.h"
#include "tests/hub/LogCapture.h"
#include "tests/notify/HttpTestSupport.h"
#include "tests/support/Peers.h"

using namespace std::chrono_literals;
using nlohmann::json;
using Transport::HTTPClient;

// Pins how a URL is split, odd input included. Nothing is rejected: text that does not fit the
// pattern ends up in one of the three parts, so callers cannot take a filled host as proof of a
// well-formed URL.
TEST(HttpUri, ParseUriTable)
{
    struct Case {
        std::string url, scheme, host, port;
    } cases[] = {
        {"https://h:8443", "https", "h", "8443"},
        {"https://h", "https", "h", ""},
        {"http://h:", "http", "h", ""},
        {"https://h:84x", "https", "h:84x", ""},
        {"https://[::1]:8443", "https", "[::1]", "8443"},
        {"h", "h", "", ""},
        {"https:h:1", "https", "h", "1"},
        {"https://h:8443/x", "https", "h:8443/x", ""},
        {"https://", "https", "", ""},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        // Filled beforehand to prove that each output is overwritten, even for an empty URL.
        // Otherwise a value from an earlier call could survive.
        std::string scheme = "old", host = "old", port = "old";
        Transport::ParseURI(c.url, scheme, host, port);
        EXPECT_EQ(scheme, c.scheme) << c.url;
        EXPECT_EQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
    }
}

// A port is added unless the text already ends in a numeric one. "h:" therefore becomes "h::443",
// since an empty port does not count, and a bare "::1" first gets brackets so that its own colons
// cannot be read as a port separator. Empty input stays empty.
TEST(HttpUri, EnsurePort443Table)
{
    struct Case {
        std::string in, out;
    } cases[] = {
        {"h", "h:443"},           {"h:8080", "h:8080"},       {"h:", "h::443"},        {"h:x", "h:x:443"},
        {"::1", "[::1]:443"},     {"[::1]:8443", "[::1]:8443"}, {"[::1]", "[::1]:443"}, {"[::1]:", "[::1]::443"},
        {"[::1]x", "[::1]x:443"}, {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Transport::EnsurePort443(c.in), c.out) << c.in;
}

// The URLs have no host, so each case can select a transport without any network traffic. That
// lets the test look at the choice alone.
TEST(HttpClient, PicksTheTransportByProxySettingsAndScheme)
{
    zvtest::LogCapture logs;
    zvtest::ErrorList errors;
    Transport::ProxyConfig proxy = zvtest::Proxy(1, 1);
    struct Case {
        std::string url;
        bool proxied;
        std::string kind;
    } cases[] = {
        {"https://", false, "HttpsImplDirect"}, {"HTTPS://", false, "HttpImplDirect"},
        {"http://", false, "HttpImplDirect"},   {"https://", true, "HttpsImplProxy"},
        {"http://", true, "HttpImplProxy"},     {"", true, "HttpImplProxy"},
    };
    for (const auto& c : cases) {
        HTTPClient client(c.proxied ? proxy : Transport::ProxyConfig{}, errors.Callback());
        // Until `Connect` there is no transport, and a request then returns an empty body instead
        // of failing hard.
        EXPECT_EQ(client.GetTransport(), nullptr);
        EXPECT_EQ(client.Request("/", "GET", ""), "");
        client.Connect(c.url);
        const auto* t = client.GetTransport();
        ASSERT_NE(t, nullptr);
        // Finds the concrete class behind the base pointer. A transport of another kind yields
        // "?", which matches no row and fails the comparison.
        const std::string kind = dynamic_cast<const Transport::HttpsImplDirect*>(t)  ? "HttpsImplDirect"
                                 : dynamic_cast<const Transport::HttpImplDirect*>(t) ? "HttpImplDirect"
                                 : dynamic_cast<const Transport::HttpsImplProxy*>(t) ? "HttpsImplProxy"
                                 : dynamic_cast<const Transport::HttpImplProxy*>(t)  ? "HttpImplProxy"
                                                                                     : "?";
        EXPECT_EQ(kind, c.kind) << c.url;
        // No host: no connection, nothing sent, nothing reported.
        EXPECT_FALSE(client.IsConnected());
        EXPECT_EQ(client.Request("/", "POST", "x"), "");
        client.Disconnect();
        EXPECT_EQ(client.GetTransport(), nullptr);
    }
    // Checked after the loop because both recorders span all six cases: a connect without a host
    // must be silent in the error callback and in the log.
    EXPECT_TRUE(errors.list.empty());
    EXPECT_TRUE(logs.Lines().empty()) << zvtest::Dump(logs.Lines());
}

// Sends the same series to the origin by address and by name, then compares what the origin
// recorded with what should have gone over the wire.
TEST(HttpClient, SendsRequestsToAnHttpsOriginAndReturnsBodies)
{
    zvtest::TestPki pki;
    // Makes the test CA trusted through OpenSSL's default certificate file. It has to be set
    // before the clients connect, or their handshakes would fail.
    zvtest::ScopedEnv trust("SSL_CERT_FILE", pki.ca);
    // Paths without an entry here are answered with "ok"; the entries change the status, the
    // framing or what happens to the connection afterwards.
    zvtest::HttpOrigin origin({{"/missing", {{"status", 404}, {"body", "missing"}}},
                               {"/chunked", {{"chunked", true}, {"size", 250}}},
                               {"/last", {{"close", true}}}},
                              &pki);
    zvtest::ErrorList errors;
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        HTTPClient client({}, errors.Callback());
        client.Connect("https://" + host + ":" + std::to_string(origin.port()));
        ASSERT_TRUE(client.IsConnected());
        EXPECT_EQ(client.Request("/server/install/", "POST", "a=1&b=22"), "ok");
        EXPECT_EQ(client.Request("/q?x=1", "post", "ignored"), "ok");  // anything but "POST" is a GET
        // An error status is not a transport failure: the caller gets the body of the 404, and no
        // error is reported for it.
        EXPECT_EQ(client.Request("/missing", "GET", ""), "missing");
        EXPECT_EQ(client.Request("/chunked", "GET", ""), std::string(250, 'x'));
        EXPECT_EQ(client.Request("/last", "GET", ""), "ok");
        // The origin closed the connection: the next request fails and says so.
        EXPECT_EQ(client.Request("/after", "GET", ""), "");
        // Exactly one error for the whole series, so the five earlier requests reported none.
        EXPECT_EQ(errors.list.size(), 1u);
        // Emptied so that the count for the second host starts from zero.
        errors.list.clear();
    }

    const auto requests = origin.Requests();
    // Five requests per host were answered, which makes ten. "/after" is missing for both hosts
    // because it was sent on a connection the origin had closed.
    ASSERT_EQ(requests.size(), 10u);
    const std::string host = "127.0.0.1:" + std::to_string(origin.port());
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["target"], "/server/install/");
    // The whole header list is compared, order included, so an added, dropped or moved header
    // fails here. The body a=1&b=22 is 8 bytes long.
    EXPECT_EQ(requests[0]["headers"],
              json::parse(R"([["Host",")" + host +
                          R"("],["User-Agent","Zentrovia-HTTPClient/1.0"],["Content-Length","8"]])"));
    EXPECT_EQ(requests[0]["body"], "a=1&b=22");
    EXPECT_EQ(requests[1]["method"], "GET");
    EXPECT_EQ(requests[1]["target"], "/q?x=1");
    // The body is sent along even when the method becomes GET: "ignored" has 7 bytes. Entry 2
    // relies on the header order checked above.
    EXPECT_EQ(requests[1]["headers"][2], json::parse(R"(["Content-Length","7"])"));
    EXPECT_EQ(requests[2]["headers"][2], json::parse(R"(["Content-Length","0"])"));
    // The second host's requests start at index 5. Its Host header carries the name as given in
    // the URL, not the address it resolved to.
    EXPECT_EQ(requests[5]["headers"][0], json::parse(R"(["Host","localhost:)" + std::to_string(origin.port()) + "\"]"));
}

// Checks that an oversized body or header gives an empty result and one error, and that a download
// with progress may be larger than an ordinary reply.
TEST(HttpClient, RepliesOverTheLimitsAreRefused)
{
    zvtest::TestPki pki;
    zvtest::ScopedEnv trust("SSL_CERT_FILE", pki.ca);
    // 20 MiB is 20971520 bytes, so this is 20971521: one byte too many, which also catches a limit
    // that is off by a little.
    const std::size_t over = 20 * 1024 * 1024 + 1;
    const json routes = {{"/big", {{"size", over}}},
                         {"/big-at-once", {{"size", over}, {"one_write", true}}},
                         {"/header", {{"header_size", 9000}}}};
    zvtest::HttpOrigin tls_origin(routes, &pki);
    zvtest::HttpOrigin plain_origin(routes);
    const std::string https = "https://127.0.0.1:" + std::to_string(tls_origin.port());
    const std::string http = "http://127.0.0.1:" + std::to_string(plain_origin.port());

    // The body limit holds on every transport, whether the body follows the header in a write of
    // its own or in the same one.
    struct Case {
        std::string url;
        const char* path;
        const char* transport;
    };
    const Case cases[] = {
        {https, "/big", "HttpsImplDirect"},
        {https, "/big-at-once", "HttpsImplDirect"},
        {http, "/big", "HttpImplDirect"},
        {http, "/big-at-once", "HttpImplDirect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + c.path);
        zvtest::LogCapture logs;
        zvtest::ErrorList errors;
        HTTPClient client({}, errors.Callback());
        client.Connect(c.url);
        // Comparing the size keeps a failure from printing megabytes of body.
        EXPECT_EQ(client.Request(c.path, "GET", "").size(), 0u);
        EXPECT_EQ(errors.list.size(), 1u);
        // The count above does not stop the test, so an empty list has to be handled before entry
        // 0 is read.
        EXPECT_EQ(errors.list.empty() ? "" : errors.list[0].second, "body limit exceeded");
        EXPECT_TRUE(logs.Has(std::string(c.transport) + "::Request :: http::read error: (v: "));
    }
    // A download with progress has a limit of its own.
    for (const auto& [url, path] : {std::pair{https, "/big"}, std::pair{http, "/big-at-once"}}) {
        HTTPClient client({});
        client.Connect(url);
        // The same sizes that were refused above arrive complete here. An empty progress callback
        // is accepted.
        EXPECT_EQ(client.RequestWithProgress(path, "GET", "", {}).size(), over) << url << path;
    }
    zvtest::ErrorList errors;
    HTTPClient client({}, errors.Callback());
    client.Connect(https);
    EXPECT_EQ(client.Request("/header", "GET", ""), "");
    ASSERT_EQ(errors.list.size(), 1u);
    EXPECT_EQ(errors.list[0].second, "header limit exceeded");
}

// A reply is read the same however its bytes arrive: a slow peer's chunked body, the last chunk
// and the blank line that ends it in separate pieces included.
TEST(HttpReply, ReadTheSameInAnyPieces)
{
    // The rows cover the ways a reply can end: by the zero chunk, with or without a trailer, by
    // Content-Length, and by the end of the stream when neither is given. A trailer must not leak
    // into the body.
    struct Case {
        std::string bytes, body;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "hello"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", ""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Trailer: 1\r\n\r\n", "abc"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello"},
        {"HTTP/1.0 200 OK\r\n\r\nuntil the end", "until the end"},
    };
    for (const auto& c : cases) {
        // Small pieces cut through line ends, chunk sizes and the final blank line at different
        // places. The first reply is 62 bytes long, so a piece of 64 can hand it over in a single
        // read.
        for (const std::size_t piece : {1, 2, 3, 4, 5, 64}) {
            std::string_view left = c.bytes;
            // Stands in for the socket: each call hands out the next bytes and reports their
            // number through `received`. Running out is signalled by an end-of-stream error, which
            // the last row needs to finish its body.
            const Transport::ReadSomeBytes read = [&](char* data, std::size_t size, std::size_t& received) {
                // Never more than the reader's buffer, the piece size or what is left. With pieces
                // of 4, the 62 bytes come as fifteen reads of 4 and one of 2, if the buffer allows
                // it.
                received = std::min({size, piece, left.size()});
                if (received == 0)
                    return Transport::EndOfStream();
                std::memcpy(data, left.data(), received);
                left.remove_prefix(received);
                return std::error_code();
            };
            Transport::HttpReply reply;
            // An error code is false when it holds no error, so this expects the read to succeed.
            EXPECT_FALSE(Transport::ReadHttpReply(read, 8192, 65536, reply)) << c.bytes << " in pieces of " << piece;
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.body, c.body) << c.bytes << " in pieces of " << piece;
        }
    }
}

// Checks the values and the order of the progress calls but not their number, since that depends
// on how the bytes are split on the way.
TEST(HttpClient, ProgressIsReportedByWholePercent)
{
    // The body goes out as 300, 300 and 400 bytes with pauses, so the client sees it grow. If each
    // part is read in one go, the calls report 30, 60 and 100 percent.
    zvtest::HttpOrigin origin({{"/steps", {{"size", 1000}, {"steps", {300, 300, 400}}, {"pause", 0.3}}},
                               {"/chunked", {{"chunked", true}, {"size", 1000}}}});
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port());
    std::vector<std::tuple<size_t, size_t, int>> calls;
    auto progress = [&](size_t received, size_t total, int percent) { calls.emplace_back(received, total, percent); };

    HTTPClient client({});
    client.Connect(url);
    EXPECT_EQ(client.RequestWithProgress("/steps", "GET", "", progress), std::string(1000, 'x'));
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), std::make_tuple(size_t{1000}, size_t{1000}, 100));
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(std::get<1>(calls[i]), 1000u);
        // With a total of 1000 the percentage is received / 10, rounded down: 305 bytes would be
        // 30 percent.
        EXPECT_EQ(std::get<2>(calls[i]), static_cast<int>(std::get<0>(calls[i]) / 10));
        if (i > 0) {
            // Strictly greater, so bytes that do not complete another percent must not cause a
            // call.
            EXPECT_GT(std::get<2>(calls[i]), std::get<2>(calls[i - 1]));
        }
    }

    // Without a length the total is unknown: no percentages on a fresh transport.
    calls.clear();
    HTTPClient chunked({});
    chunked.Connect(url);
    EXPECT_EQ(chunked.RequestWithProgress("/chunked", "GET", "", progress), std::string(1000, 'x'));
    EXPECT_TRUE(calls.empty());
}

// Each certificate must be refused during the handshake, before a request can leave the client.
TEST(HttpClient, UntrustedOrMisnamedCertificatesAreRefused)
{
    zvtest::TestPki pki;
    zvtest::TempDir empty;
    // Points OpenSSL's certificate directory at an empty one, so that the machine's own directory
    // cannot affect the outcome.
    zvtest::ScopedEnv no_dir("SSL_CERT_DIR", empty.str());
    struct Case {
        std::string name;
        std::string cert, key;
        // True only for the wrong-name row. There the issuer must be trusted, or the handshake
        // would fail for that reason and the name check would go untested.
        bool trust_ca;
    } cases[] = {
        {"issued by an unknown CA", pki.cert, pki.key, false},
        {"self-signed", pki.self_cert, pki.self_key, false},
        {"issued for another name", pki.other_cert, pki.other_key, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::ScopedEnv trust("SSL_CERT_FILE", c.trust_ca ? std::optional<std::string>(pki.ca) : std::nullopt);
        zvtest::HttpOrigin origin(json::object(), nullptr, c.cert, c.key);
        zvtest::LogCapture logs;
        zvtest::ErrorList errors;
        HTTPClient client({}, errors.Callback());
        client.Connect("https://127.0.0.1:" + std::to_string(origin.port()));
        ASSERT_EQ(errors.list.size(), 1u);
        // Only part of the text is compared. A wrong name gives the same message as an untrusted
        // issuer, because OpenSSL checks the name as part of verification.
        EXPECT_NE(errors.list[0].second.find("certificate verify failed"), std::string::npos) << errors.list[0].second;
        EXPECT_TRUE(logs.Has("HttpsImplDirect :: handshake error: (v: ")) << zvtest::Dump(logs.Lines());
        EXPECT_EQ(client.Request("/", "GET", ""), "");
        // The origin must not have seen the request, even though the client tried to send one
        // after the failed handshake.
        EXPECT_TRUE(origin.Requests().empty());
    }
}

// Shows where a deadline strikes: on plain HTTP the connect succeeds and the read times out, while
// TLS already needs an answer during the handshake.
TEST(HttpClient, SilentPeersEndAtTheDeadline)
{
    zvtest::ScriptedPeer silent(json::array({{{"hold", true}}}));
    const std::string port = std::to_string(silent.port());
    zvtest::LogCapture logs;
    {
        zvtest::ErrorList errors;
        HTTPClient client({}, errors.Callback(), {.timeout = 1s});
        client.Connect("http://127.0.0.1:" + port);
        EXPECT_EQ(client.Request("/", "GET", ""), "");
        ASSERT_EQ(errors.list.size(), 1u);
        EXPECT_EQ(errors.list[0].second, "Connection timed out");
        // 110 is ETIMEDOUT on Linux; the 111 further down is ECONNREFUSED.
        EXPECT_TRUE(logs.Has("HttpImplDirect::Request :: http::read error: (v: 110, m:Connection timed out)"))
            << zvtest::Dump(logs.Lines());
    }
    {
        zvtest::ErrorList errors;
        HTTPClient client({}, errors.Callback(), {.timeout = 1s});
        // No request is needed here: the handshake is part of `Connect`, so the timeout is
        // reported before it returns.
        client.Connect("https://127.0.0.1:" + port);
        ASSERT_EQ(errors.list.size(), 1u);
        EXPECT_EQ(errors.list[0].second, "Connection timed out");
        EXPECT_TRUE(logs.Has("HttpsImplDirect :: handshake error: (v: 110, m:Connection timed out)"));
        EXPECT_FALSE(client.IsConnected());
    }
    {
        // Nothing listens: the connection is refused and reported.
        zvtest::ErrorList errors;
        HTTPClient client({}, errors.Callback());
        // Loopback refuses a port without a listener at once, so this case ends without waiting
        // for a deadline.
        client.Connect("http://127.0.0.1:" + std::to_string(zvtest::FreePort()));
        ASSERT_EQ(errors.list.size(), 1u);
        EXPECT_EQ(errors.list[0].second, "Connection refused");
        EXPECT_TRUE(logs.Has("HttpImplDirect :: connect error: (v: 111, m:Connection refused)"));
    }
}
