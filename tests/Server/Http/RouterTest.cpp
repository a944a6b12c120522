// The HTTP router as a table: method and target in, status, headers and body out, against a hub
// whose answers name what was asked of it.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "Server/Http/ClientAddress.h"
#include "Server/Http/Router.h"
#include "foundation/AddressKey.h"
#include "foundation/LogText.h"
#include "tests/Server/Http/NullProcessor.h"

namespace http = boost::beast::http;

namespace {

// Each answer is built from the name the router asked for, so a single comparison of the response
// body shows both which hub method was chosen and which argument it was given.
// "bin:win_portable.zip", for instance, can only come from GetBinFile called with that name.
struct FakeHub : zvtest::NullProcessor {
    // Clearing this makes GetPkiRootCA return an empty string, which is how the tests express a
    // certificate that does not exist.
    std::string root_ca = "CERT";
    bool have_zip = true;
    // Mutable because the const getters append to it. Only the static, bin and API calls are
    // recorded, in the order they arrive, and it is not reset between requests, so tests that send
    // several look at back().
    mutable std::vector<std::string> calls;

    StaticContent GetStaticContent(std::string_view path) const override
    {
        calls.push_back("static " + std::string(path));
        // The second and third values are ones no real route would use. Seeing "t/static" and
        // "c-static" in the response headers shows that the router copied the hub's type and cache
        // policy instead of choosing its own.
        return {"static:" + std::string(path), "t/static", "c-static"};
    }
    std::string GetBinFile(std::string_view name) const override
    {
        calls.push_back("bin " + std::string(name));
        // && binds tighter than ?:, so the empty string is returned only when the name is
        // win_portable.zip and have_zip is false; other names are answered whatever the flag says.
        return name == "win_portable.zip" && !have_zip ? "" : "bin:" + std::string(name);
    }
    std::string GetDocFile(std::string_view name) const override { return "doc:" + std::string(name); }
    std::string GetPkiPage() const override { return "pki-page"; }
    std::string GetPkiRootCA() const override { return root_ca; }
    std::string HandleAPI(std::string_view token, int method, int version, std::string_view category,
                          std::string_view body, std::string_view, int* status) override
    {
        calls.push_back("api token=" + std::string(token) + " method=" + std::to_string(method) +
                        " version=" + std::to_string(version) + " cat=" + std::string(category) +
                        " body=" + std::string(body));
        *status = 202;
        return R"({"api":1})";
    }
};

// Stands in for the session's queue: handle_request hands its response to one of the two
// overloads, and the response is kept for inspection instead of being written to a socket. Both
// take ownership by move.
struct Capture final : response_queue {
    std::vector<string_response> strings;
    std::vector<file_response> files;
    void operator()(string_response&& r) override { strings.push_back(std::move(r)); }
    void operator()(file_response&& r) override { files.push_back(std::move(r)); }
};

// Plain copy of a response that outlives the queue it came from. The map makes lookups by name
// easy but sorts its keys and holds one value per name, which is why the written order is kept
// separately. Keys are case-sensitive, so tests must spell a header as the router does.
struct Sent {
    unsigned status = 0;
    std::map<std::string, std::string> headers;
    std::vector<std::string> order;  // header names in the order written
    std::string body;
};

// Runs one request through the router without a socket and unpacks the answer. The version is in
// Beast's form, 11 for HTTP/1.1 and 10 for HTTP/1.0. By default there are no extra headers, no
// configured origins or proxies beyond what front_settings starts with, and no body.
Sent Route(FakeHub& hub, http::verb method, std::string target,
           const std::map<std::string, std::string>& headers = {}, const front_settings& settings = {},
           unsigned version = 11, std::string body = {})
{
    http_request req{method, target, version};
    for (const auto& [k, v] : headers)
        req.set(k, v);
    req.body() = std::move(body);
    // Derives the request's Content-Length from the body, so it has to come after the body is
    // assigned.
    req.prepare_payload();
    Capture q;
    // Both addresses are the fixed 10.0.0.9. A test that wants the request to come through a known
    // proxy must put exactly this address in trusted_proxies.
    handle_request(hub, std::move(req), q, request_context{settings, "10.0.0.9", "10.0.0.9"});
    // Exactly one string response is expected. The check is not fatal, so the empty case still
    // needs the return below, because front() on an empty vector is undefined; the caller then
    // gets a Sent with status 0. A file response would also end up there.
    EXPECT_EQ(q.strings.size(), 1u) << target;
    Sent s;
    if (q.strings.empty())
        return s;
    const auto& r = q.strings.front();
    s.status = r.result_int();
    for (const auto& f : r) {
        // Should a header be written twice, the map keeps the last value while order lists the
        // name both times.
        s.headers[std::string(f.name_string())] = std::string(f.value());
        s.order.emplace_back(f.name_string());
    }
    s.body = r.body();
    return s;
}

// One request and what must come back. An empty type or cache means that the header is absent or
// empty, since the lookup in the test cannot tell these apart.
struct Row {
    http::verb method;
    std::string target;
    unsigned status;
    std::string type;
    std::string cache;
    std::string body;
};

}  // namespace

TEST(Router, RouteTable)
{
    const std::string html = "text/html; charset=utf-8", nostore = "no-store, no-cache, must-revalidate";
    const std::string plain = "text/plain; charset=utf-8";
    // Several rows are pairs that pin a boundary. GET /some/route yields the index page but POST
    // to the same path is a 400; /main is retired but /main/settings and /Main are not; /login
    // falls back to the index page but /favicon.svg, with its extension, does not. When changing a
    // route, look for its neighbour here.
    const std::vector<Row> rows = {
        // Method and target errors.
        {http::verb::delete_, "/x", 400, "text/html", "", "Unknown HTTP-method"},
        {http::verb::trace, "/x", 400, "text/html", "", "Unknown HTTP-method"},
        {http::verb::get, "/a/../b", 400, "text/html", "", "Illegal request-target"},
        {http::verb::get, "/..%2f", 400, "text/html", "", "Illegal request-target"},
        {http::verb::get, "*", 400, "text/html", "", "Illegal request-target"},
        // Retired control pages: exact names only.
        {http::verb::get, "/main", 410, plain, "max-age=0", "Legacy HTML control endpoint removed"},
        {http::verb::get, "/main/", 410, plain, "max-age=0", "Legacy HTML control endpoint removed"},
        {http::verb::get, "/main?x=1", 410, plain, "max-age=0", "Legacy HTML control endpoint removed"},
        {http::verb::post, "/edituser", 410, plain, "max-age=0", "Legacy HTML control endpoint removed"},
        {http::verb::get, "/main/settings", 200, "t/static", "c-static", "static:/index.html"},
        {http::verb::get, "/x/main", 200, "t/static", "c-static", "static:/index.html"},
        {http::verb::get, "/Main", 200, "t/static", "c-static", "static:/index.html"},
        // Network test.
        {http::verb::get, "/x/nettest/output?t=1", 200, "application/text", "max-age=86400", "ok"},
        // Root CA.
        {http::verb::get, "/pki", 200, html, nostore, "pki-page"},
        {http::verb::get, "/pki/", 200, html, nostore, "pki-page"},
        {http::verb::get, "/pki/rootCA.crt", 200, "application/x-x509-ca-cert", "max-age=300", "CERT"},
        {http::verb::get, "/pki/rootCA.crt/", 200, "application/x-x509-ca-cert", "max-age=300", "CERT"},
        // Named static files and folders: the route path as given, query included.
        {http::verb::get, "/sw.js", 200, "t/static", "c-static", "static:/sw.js"},
        {http::verb::post, "/robots.txt", 200, "t/static", "c-static", "static:/robots.txt"},
        {http::verb::get, "/assets/app.js?v=3", 200, "t/static", "c-static", "static:/assets/app.js?v=3"},
        {http::verb::get, "/icons/a.png", 200, "t/static", "c-static", "static:/icons/a.png"},
        {http::verb::get, "/audio/ring.mp3", 200, "t/static", "c-static", "static:/audio/ring.mp3"},
        // Percent-encoding is not decoded: the escaped dots stay a file name.
        {http::verb::get, "/assets/%2e%2e/%2e%2e/etc/passwd", 200, "t/static", "c-static",
         "static:/assets/%2e%2e/%2e%2e/etc/passwd"},
        // Downloads and manuals.
        {http::verb::get, "/download/win_portable.zip", 200, "application/zip", "max-age=300", "bin:win_portable.zip"},
        {http::verb::get, "/download/ZentroviaClient-Installer.exe", 200, "application/zip", "max-age=300",
         "bin:win_portable.zip"},
        {http::verb::get, "/ZentroviaClient-Portable.zip", 200, "application/zip", "max-age=300",
         "bin:win_portable.zip"},
        {http::verb::get, "/ZentroviaClient-Distr.tar.bz2", 200, "application/gzip", "max-age=300",
         "bin:lin_distr.tar.bz2"},
        {http::verb::get, "/update/x64/ZentroviaClient.exe", 200, "application/exe", "max-age=300",
         "bin:ZentroviaClientX64.exe"},
        {http::verb::get, "/update/ZentroviaClient", 200, "application/exe", "max-age=300", "bin:ZentroviaClient"},
        {http::verb::get, "/update/ZentroviaClient.exe", 200, "application/exe", "max-age=300",
         "bin:ZentroviaClient.exe"},
        {http::verb::get, "/update/x64/ZentroviaClient", 200, "application/exe", "max-age=300",
         "bin:ZentroviaClientX64"},
        {http::verb::get, "/doc/client_manual_eng.pdf", 200, "application/pdf", "max-age=300",
         "doc:client_man_eng.pdf"},
        // The web client's fallbacks.
        {http::verb::get, "/", 200, "t/static", "c-static", "static:/index.html"},
        {http::verb::get, "//", 200, "t/static", "c-static", "static:/index.html"},
        {http::verb::get, "/login", 200, "t/static", "c-static", "static:/index.html"},
        {http::verb::get, "/conferences/42", 200, "t/static", "c-static", "static:/index.html"},
        {http::verb::get, "/some/route", 200, "t/static", "c-static", "static:/index.html"},
        // Nothing matches: the target itself, escaped.
        {http::verb::post, "/some/route", 400, "text/html", "", "/some/route"},
        {http::verb::get, "/favicon.svg", 400, "text/html", "", "/favicon.svg"},
        {http::verb::get, "/index.html?v=2", 400, "text/html", "", "/index.html?v=2"},
        {http::verb::get, "/x.<script>", 400, "text/html", "", "/x.&lt;script&gt;"},
    };
    FakeHub hub;
    for (const auto& row : rows) {
        // Not const, because operator[] on the header map inserts an empty string for a missing
        // name. That is what lets a row with an empty cache value match a response without
        // Cache-Control.
        Sent s = Route(hub, row.method, row.target);
        SCOPED_TRACE(std::string(http::to_string(row.method)) + " " + row.target);
        EXPECT_EQ(s.status, row.status);
        EXPECT_EQ(s.headers["Content-Type"], row.type);
        EXPECT_EQ(s.headers["Cache-Control"], row.cache);
        EXPECT_EQ(s.body, row.body);
        // The length must be that of the body as sent. For /x.<script> the target has 11
        // characters but the escaped body has 17, so a length taken before escaping would fail
        // here.
        EXPECT_EQ(s.headers["Content-Length"], std::to_string(row.body.size()));
        // The 400 answers carry a different set of headers from the 200 and 410 ones: another
        // Server value and none of the cross-origin isolation headers.
        if (row.status == 400) {
            EXPECT_EQ(s.headers["Server"], "Boost.Beast/359");
            // Uses count and not operator[], which would add the very key whose absence is being
            // checked.
            EXPECT_EQ(s.headers.count("Cross-Origin-Opener-Policy"), 0u);
        } else {
            EXPECT_EQ(s.headers["Server"], "Zentrovia.Server/3.0.260806");
            EXPECT_EQ(s.headers["Cross-Origin-Opener-Policy"], "same-origin");
            EXPECT_EQ(s.headers["Cross-Origin-Embedder-Policy"], "credentialless");
            EXPECT_EQ(s.headers["Cross-Origin-Resource-Policy"], "same-origin");
        }
    }
}

// An empty string from the hub must become a 404 with a readable message, not a 200 with an empty
// body. Both conditions are set up before the first request, and each request depends on only one
// of them.
TEST(Router, MissingDownloadsAndRootCa)
{
    FakeHub hub;
    hub.root_ca.clear();
    hub.have_zip = false;
    Sent s = Route(hub, http::verb::get, "/pki/rootCA.crt");
    EXPECT_EQ(s.status, 404u);
    EXPECT_EQ(s.body, "Zentrovia Root CA is not available");
    EXPECT_EQ(s.headers["Cache-Control"], "max-age=0");
    s = Route(hub, http::verb::get, "/win_portable.zip");
    EXPECT_EQ(s.status, 404u);
    EXPECT_EQ(s.body, "Windows portable package is not available");
}

// The GET answer serves as the reference for the HEAD one. Its body is "static:/index.html", 18
// characters, so HEAD has to announce a Content-Length of 18 while sending nothing.
TEST(Router, HeadKeepsHeadersWithoutBody)
{
    FakeHub hub;
    Sent get = Route(hub, http::verb::get, "/index.html");
    Sent head = Route(hub, http::verb::head, "/index.html");
    EXPECT_EQ(head.status, 200u);
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(head.headers["Content-Length"], get.headers["Content-Length"]);
    EXPECT_EQ(head.headers["Content-Type"], get.headers["Content-Type"]);
    // The error path needs its own check, because a GET for this target puts the target itself in
    // the body.
    Sent bad = Route(hub, http::verb::head, "/favicon.svg");
    EXPECT_EQ(bad.status, 400u);
    EXPECT_TRUE(bad.body.empty());
}

// Compares the whole list, so an added, missing or moved header fails the test. The Origin header
// and the matching setting are there to bring the Access-Control-Allow-Origin and Vary entries
// into the answer.
TEST(Router, HeaderOrderOfValueAnswers)
{
    FakeHub hub;
    front_settings settings;
    settings.cors_origins = {"https://app.example"};
    Sent s = Route(hub, http::verb::get, "/login", {{"Origin", "https://app.example"}}, settings);
    const std::vector<std::string> expected = {"Server",
                                               "Content-Type",
                                               "Cache-Control",
                                               "Cross-Origin-Opener-Policy",
                                               "Cross-Origin-Embedder-Policy",
                                               "Cross-Origin-Resource-Policy",
                                               "Access-Control-Allow-Origin",
                                               "Vary",
                                               "Content-Length"};
    EXPECT_EQ(s.order, expected);
}

// Origins are compared as exact text: the same name in capitals is refused. A refusal does not
// change the status or block the page; the permission header is simply left out, and the browser
// enforces the rest.
TEST(Router, CrossOriginOnlyForConfiguredOrigins)
{
    FakeHub hub;
    front_settings settings;
    settings.cors_origins = {"https://app.example"};
    struct Case {
        std::string origin;
        bool allowed;
    };
    for (const Case& c : {Case{"https://app.example", true}, Case{"https://evil.example", false},
                          Case{"https://APP.example", false}}) {
        SCOPED_TRACE(c.origin);
        Sent s = Route(hub, http::verb::get, "/login", {{"Origin", c.origin}}, settings);
        EXPECT_EQ(s.headers.count("Access-Control-Allow-Origin"), c.allowed ? 1u : 0u);
        if (c.allowed) {
            EXPECT_EQ(s.headers["Access-Control-Allow-Origin"], c.origin);
        }
        // Expected for refused origins too. The answer depends on Origin in either case, and
        // without Vary a shared cache could hand the copy made for one origin to another.
        EXPECT_EQ(s.headers["Vary"], "Origin");
    }
    // No origin allowed by default; no Access-Control-Allow-Credentials ever.
    Sent none = Route(hub, http::verb::get, "/login", {{"Origin", "https://app.example"}});
    EXPECT_EQ(none.headers.count("Access-Control-Allow-Origin"), 0u);
    EXPECT_EQ(none.headers.count("Access-Control-Allow-Credentials"), 0u);
    // The bad-request answer carries no cross-origin headers at all.
    Sent bad = Route(hub, http::verb::delete_, "/x", {{"Origin", "https://app.example"}}, settings);
    // The origin used here is a configured one, so the missing header is due to the 400 answer and
    // not to the origin.
    EXPECT_EQ(bad.headers.count("Access-Control-Allow-Origin"), 0u);
}

// The first two targets are answered with 400 when sent with GET, yet succeed here, which fixes
// the order of the checks: OPTIONS has to be handled before the target is validated. "*" is a
// legal target for OPTIONS in HTTP.
TEST(Router, CorsPreflight)
{
    FakeHub hub;
    front_settings settings;
    settings.cors_origins = {"https://app.example"};
    for (const std::string target : {"*", "/a/../b", "/api/x"}) {
        SCOPED_TRACE(target);
        Sent s = Route(hub, http::verb::options, target, {{"Origin", "https://app.example"}}, settings);
        EXPECT_EQ(s.status, 200u);
        EXPECT_EQ(s.body, "CORS preflight successful");
        EXPECT_EQ(s.headers["Access-Control-Allow-Methods"], "GET, POST, PUT, DELETE, OPTIONS");
        EXPECT_EQ(s.headers["Access-Control-Allow-Headers"], "Content-Type, Authorization, X-Requested-With");
        EXPECT_EQ(s.headers["Access-Control-Max-Age"], "86400");
        EXPECT_EQ(s.headers["Access-Control-Allow-Origin"], "https://app.example");
        EXPECT_EQ(s.headers.count("Server"), 0u);
        EXPECT_EQ(s.headers.count("Content-Type"), 0u);
        EXPECT_EQ(s.headers.count("Cache-Control"), 0u);
    }
    // When the client names the headers it wants to send, that list is echoed in place of the
    // default one. No Origin is sent, so the echo does not depend on one.
    Sent asked = Route(hub, http::verb::options, "/x", {{"Access-Control-Request-Headers", "X-Custom"}});
    EXPECT_EQ(asked.headers["Access-Control-Allow-Headers"], "X-Custom");
}

// The body is 100 * 1024 = 102400 bytes, made of 102399 letters or digits and a closing zero byte
// that counts towards the length.
TEST(Router, NetworkTestBody)
{
    FakeHub hub;
    Sent s = Route(hub, http::verb::get, "/nettest/input");
    // Fatal on a mismatch, because back() on an empty string below would be undefined.
    ASSERT_EQ(s.body.size(), 102400u);
    EXPECT_EQ(s.body.back(), '\0');
    for (size_t i = 0; i + 1 < s.body.size(); ++i)
        ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(s.body[i]))) << i;
    EXPECT_EQ(s.headers["Content-Type"], "application/text");
}

// HTTP/1.0 closes by default and HTTP/1.1 stays open, so the header appears when the connection
// departs from the default: keep-alive for version 10, close for version 11. A plain 1.0 request
// gets no Connection header at all.
TEST(Router, KeepAliveFollowsTheRequest)
{
    FakeHub hub;
    EXPECT_EQ(Route(hub, http::verb::get, "/login", {}, {}, 10).headers.count("Connection"), 0u);
    EXPECT_EQ(Route(hub, http::verb::get, "/login", {{"Connection", "keep-alive"}}, {}, 10).headers["Connection"],
              "keep-alive");
    EXPECT_EQ(Route(hub, http::verb::get, "/login", {{"Connection", "close"}}).headers["Connection"], "close");
}

TEST(Router, ApiRoute)
{
    FakeHub hub;
    Sent s = Route(hub, http::verb::get, "/api/v1.0/admin_users?page=2", {{"Authorization", "Bearer T1"}});
    EXPECT_EQ(s.status, 202u);
    EXPECT_EQ(s.headers["Content-Type"], "text/json; charset=utf-8");
    EXPECT_EQ(s.headers["Cache-Control"], "max-age=0");
    EXPECT_EQ(s.body, R"({"api":1})");
    // The method is passed as Beast's verb number, 2 for GET and 4 for POST, so the hub's API
    // depends on that enumeration. The category is what follows /api/, with the query still
    // attached.
    EXPECT_EQ(hub.calls.back(), "api token=T1 method=2 version=1 cat=v1.0/admin_users?page=2 body=");
    // With no Authorization header the token is taken from the cookie named t, and the spaces
    // around its name and value are dropped. The response is ignored; the recorded call is what
    // matters. The version comes out as 0 for v2, against 1 for v1.0 above.
    Route(hub, http::verb::post, "/api/v2/x", {{"Cookie", "a=1; t = C2 ;b=2"}}, {}, 11, "{}");
    EXPECT_EQ(hub.calls.back(), "api token=C2 method=4 version=0 cat=v2/x body={}");
    // "contains /api" wins over the static folders.
    Route(hub, http::verb::get, "/assets/api/x.js");
    // The category starts after /api/ wherever that stands in the path, so /assets/api/x.js gives
    // x.js. With neither header nor cookie the token is empty, and the call still reaches the hub.
    EXPECT_EQ(hub.calls.back(), "api token= method=2 version=0 cat=x.js body=");
}

// The host in Origin has to match the host the request was addressed to, ignoring case. A request
// without Origin passes, while the literal "null" is refused. A status of 202 means the call got
// through to FakeHub; 403 comes from the router.
TEST(Router, TokenEndpointsOnlyFromTheServersOwnPages)
{
    FakeHub hub;
    front_settings settings;
    // Matches the peer address that Route supplies, so using these settings makes the request look
    // as if it came through a listed proxy.
    settings.trusted_proxies = {"10.0.0.9"};
    struct Case {
        std::map<std::string, std::string> headers;
        bool trusted_proxy;
        unsigned status;
    };
    // The last two rows differ in whether the proxy is listed. If it is, the first name in
    // X-Forwarded-Host replaces Host, so "pub.example, x" is read as pub.example and matches the
    // origin. If not, the header is ignored and internal:8443 does not match.
    const std::vector<Case> cases = {
        {{}, false, 202},
        {{{"Origin", "https://srv.example"}, {"Host", "srv.example"}}, false, 202},
        {{{"Origin", "https://SRV.example"}, {"Host", "srv.example"}}, false, 202},
        {{{"Origin", "https://evil.example"}, {"Host", "srv.example"}}, false, 403},
        {{{"Origin", "null"}, {"Host", "srv.example"}}, false, 403},
        {{{"Origin", "https://pub.example"}, {"Host", "internal:8443"}, {"X-Forwarded-Host", "pub.example, x"}},
         true,
         202},
        {{{"Origin", "https://pub.example"}, {"Host", "internal:8443"}, {"X-Forwarded-Host", "pub.example"}},
         false,
         403},
    };
    for (const auto& c : cases) {
        Sent s = Route(hub, http::verb::post, "/api/v1.0/auth_refresh", c.headers,
                             c.trusted_proxy ? settings : front_settings{});
        EXPECT_EQ(s.status, c.status);
        if (c.status == 403) {
            EXPECT_EQ(s.body, R"({"result":403,"message":"Forbidden origin"})");
        }
    }
}

// Pins the small parsers that find a token or an API category in a request. Where they find
// nothing usable they return an empty string, or 0 for a version.
TEST(Router, TokenSources)
{
    EXPECT_EQ(get_bearer_token("Bearer abc"), "abc");
    EXPECT_EQ(get_bearer_token("bearer abc"), "");
    EXPECT_EQ(get_bearer_token("Bearer"), "");
    EXPECT_EQ(get_bearer_token("Basic abc"), "");
    // Exactly one space may separate the scheme from the token. A second one makes the token
    // empty, and in the next line the token ends at the following space.
    EXPECT_EQ(get_bearer_token("Bearer  abc"), "");
    EXPECT_EQ(get_bearer_token("Bearer abc def"), "abc");

    http_request req;
    // The name occurs twice and the first one counts.
    req.set(http::field::cookie, "x=1; t = tok ; t=second");
    EXPECT_EQ(get_cookie(req, "t"), "tok");
    // set replaces the earlier Cookie header. A value that itself contains "=" is rejected as a
    // whole, giving an empty string, but it does not stop the next cookie from being read.
    req.set(http::field::cookie, "t=a=b; u=2");
    EXPECT_EQ(get_cookie(req, "t"), "");
    EXPECT_EQ(get_cookie(req, "u"), "2");

    // Query values are percent-decoded, unlike the paths in the route table: %20 becomes a space.
    EXPECT_EQ(get_query_token("/x?a=1&token=q%20r"), "q r");
    EXPECT_EQ(get_query_token("/x?access_token=z&t=y"), "z");
    EXPECT_EQ(get_query_token("/x?t"), "");
    EXPECT_EQ(get_query_token("/x?"), "");

    EXPECT_EQ(query_api_cat("/api/v1.0/auth_refresh?x=1"), "v1.0/auth_refresh?x=1");
    EXPECT_EQ(version_api_cat("/api/v1?x"), 1);
    // Only some spellings give version 1: v1.0 and a bare v1 do, v1.1 does not and yields 0.
    EXPECT_EQ(version_api_cat("/api/v1.1/x"), 0);
    EXPECT_EQ(version_api_cat("/api"), 0);

    // The values of token, access_token and t are masked for logging, while other parameters and
    // the order stay as they were, so a log line still shows which request it was.
    EXPECT_EQ(Common::RedactTarget("/can?token=abc&x=1&access_token=q&t=z"), "/can?token=***&x=1&access_token=***&t=***");
    EXPECT_EQ(Common::RedactTarget("/plain"), "/plain");
}

// One leading slash and one trailing slash are optional, but otherwise the name must match
// completely and in the same case. "/main/" is therefore a retired page, while "/main//" and
// "/mainx" are not.
TEST(Router, LegacyPaths)
{
    for (std::string_view p : {"/main", "/main/", "main", "/bannedadminaccess", "/my.js"})
        EXPECT_TRUE(is_legacy_web_control_path(p)) << p;
    for (std::string_view p : {"", "/", "/x/main", "/main//", "/MAIN", "/mainx"})
        EXPECT_FALSE(is_legacy_web_control_path(p)) << p;
}

TEST(ClientAddress, ForwardedForIsBelievedOnlyFromTrustedProxies)
{
    const std::vector<std::string> trusted = {"10.0.0.1", "::1", "10.0.0.2"};
    struct Case {
        const char* peer;
        const char* forwarded_for;
        const char* client;
    } cases[] = {
        {"10.0.0.1", "203.0.113.7", "203.0.113.7"},
        {"198.51.100.1", "203.0.113.7", "198.51.100.1"},                // an untrusted peer's header is ignored
        {"10.0.0.1", "", "10.0.0.1"},                                   // no header: the proxy itself
        {"10.0.0.1", "192.0.2.9, 203.0.113.7", "203.0.113.7"},          // what the client wrote comes first
        {"10.0.0.1", "203.0.113.7, 10.0.0.2", "203.0.113.7"},           // a chain of trusted proxies
        {"10.0.0.1", "10.0.0.2", "10.0.0.1"},                           // forged: only proxies named
        {"10.0.0.1", "203.0.113.7, not-an-address", "10.0.0.1"},        // unreadable: nobody
        {"10.0.0.1", " 2001:db8::5 , ", "2001:db8::5"},
        {"10.0.0.1", "[2001:DB8::5]", "2001:db8::5"},
        {"10.0.0.1", "::ffff:203.0.113.7", "203.0.113.7"},
        {"::1", "203.0.113.7", "203.0.113.7"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(client_address(c.peer, c.forwarded_for, trusted), c.client) << c.peer << " / " << c.forwarded_for;
    EXPECT_EQ(Common::CanonicalAddress("::ffff:127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(Common::CanonicalAddress("0:0:0:0:0:0:0:1"), "::1");
    EXPECT_EQ(Common::CanonicalAddress("localhost"), "");
    EXPECT_TRUE(is_trusted_proxy("::ffff:10.0.0.1", trusted));
    EXPECT_FALSE(is_trusted_proxy("", trusted));
}

// Behind a proxy that sets X-Real-IP its one address is the client; more than one (a field the
// proxy did not replace) or one that is no address names nobody.
TEST(ClientAddress, RealIpIsOneAddressFromATrustedProxy)
{
    const std::vector<std::string> trusted = {"10.0.0.1"};
    struct Case {
        const char* peer;
        const char* real_ip;
        const char* client;
    } cases[] = {
        {"10.0.0.1", "203.0.113.7", "203.0.113.7"},
        {"10.0.0.1", " 2001:DB8::5 ", "2001:db8::5"},
        {"10.0.0.1", "::ffff:203.0.113.7", "203.0.113.7"},
        {"198.51.100.1", "203.0.113.7", "198.51.100.1"},  // an untrusted peer's header is ignored
        {"10.0.0.1", "", "10.0.0.1"},                     // no header: the proxy itself
        {"10.0.0.1", "192.0.2.9,203.0.113.7", "10.0.0.1"},
        {"10.0.0.1", "not-an-address", "10.0.0.1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(client_address(c.peer, c.real_ip, trusted, proxy_header::x_real_ip), c.client)
            << c.peer << " / " << c.real_ip;

    // Header names from the settings are matched without regard to case or surrounding spaces.
    for (const char* name : {"X-Real-IP", "x-real-ip", " X-REAL-IP "})
        EXPECT_EQ(parse_proxy_header(name), proxy_header::x_real_ip) << name;
    for (const char* name : {"X-Forwarded-For", "x-forwarded-for"})
        EXPECT_EQ(parse_proxy_header(name), proxy_header::x_forwarded_for) << name;
    // Anything but one of the two known names gives no value, including both names together, so
    // the caller has to handle an absent result.
    for (const char* name : {"", "Forwarded", "X-Forwarded-For, X-Real-IP", "X-Client-IP"})
        EXPECT_FALSE(parse_proxy_header(name).has_value()) << name;
}

// Only the header the proxy is set to write is read: the other passes through the proxy as the
// client sent it.
TEST(ClientAddress, OnlyTheConfiguredHeaderIsRead)
{
    front_settings settings;
    settings.trusted_proxies = {"10.0.0.1"};
    http::request<http::string_body> req;
    req.set("X-Forwarded-For", "10.1.2.3");
    req.insert("X-Forwarded-For", "203.0.113.8");
    req.set("X-Real-IP", "203.0.113.7");
    EXPECT_EQ(request_client("10.0.0.1", req, settings), "203.0.113.8");
    settings.client_header = proxy_header::x_real_ip;
    EXPECT_EQ(request_client("10.0.0.1", req, settings), "203.0.113.7");
    // The two X-Forwarded-For lines are still in the request, so getting the proxy's own address
    // back shows that there is no fallback to the header that was not chosen.
    req.erase("X-Real-IP");
    EXPECT_EQ(request_client("10.0.0.1", req, settings), "10.0.0.1") << "no X-Real-IP: the proxy itself";
    EXPECT_EQ(request_client("10.0.0.2", req, settings), "10.0.0.2");
}
