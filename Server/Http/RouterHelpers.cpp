/*
 * Builds the small string responses and reads tokens, cookies, the client's address and the origin
 * out of a request. Nothing is kept between calls: each function works from the request and
 * context it is handed. The value overloads end in make_value, which also applies the cross-origin
 * headers, so a change there reaches all of them. On the reading side get_request_token tries the
 * bearer header, then the cookie, and asks is_same_origin_request about a cookie token on a write.
 * Forwarding headers count only after the settings' list of proxies has been consulted.
 */
#include "Server/Http/RouterHelpers.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "Server/Http/ClientAddress.h"
#include "foundation/Screen.h"
#include "foundation/Text.h"
#include "foundation/Version.h"

namespace http = boost::beast::http;

const char* const kServerName = Common::kServerName;

namespace {

constexpr const char* kTextPlain = "text/plain; charset=utf-8";

// Returns a view into the caller's text, so that text must outlive the result. "  a b " has its
// first kept character at 2 and its last at 4, giving the 3 characters "a b".
std::string_view trim(std::string_view s)
{
    constexpr std::string_view ws = " \t\r\n\v\f";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos)
        return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Folds only A to Z, whatever the locale, which is enough for comparing host names.
bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

}  // namespace

string_response make_value(std::string&& body, http::status status, const char* content_type,
                           const char* cache_control, const http_request& req, const request_context& ctx)
{
    string_response res{status, req.version()};
    res.set(http::field::server, kServerName);
    res.set(http::field::content_type, content_type);
    res.set(http::field::cache_control, cache_control);
    res.keep_alive(req.keep_alive());
    set_cross_origin(res, req, ctx, "same-origin");
    res.body() = std::move(body);
    // Measured on the response's own body, because the argument has been moved from by now.
    res.content_length(res.body().size());
    return res;
}

string_response service_unavailable(const http_request& req, const request_context& ctx)
{
    string_response res =
        make_value("Server busy, try again later", http::status::service_unavailable, kTextPlain, "no-store", req, ctx);
    res.set(http::field::retry_after, "1");
    // Cleared after make_value has set Content-Length, so a HEAD answer still announces the 28
    // bytes a GET would receive.
    if (req.method() == http::verb::head)
        res.body().clear();
    return res;
}

void set_cross_origin(http::fields& f, const http_request& req, const request_context& ctx,
                      const char* resource_policy)
{
    f.set("Cross-Origin-Opener-Policy", "same-origin");
    f.set("Cross-Origin-Embedder-Policy", "credentialless");
    f.set("Cross-Origin-Resource-Policy", resource_policy);
    // The origin is echoed only when it is one the server was told to trust.
    const auto origin = req[http::field::origin];
    if (!origin.empty()) {
        if (ctx.settings.origin_allowed(std::string_view(origin.data(), origin.size())))
            f.set(http::field::access_control_allow_origin, origin);
        // Set for a refused origin too: an answer without the allow header also depends on Origin,
        // and a cache must not hand it to an allowed one.
        f.set(http::field::vary, "Origin");
    }
}

string_response value(const std::string& body, http::status status, const char* content_type,
                      const http_request& req, const request_context& ctx)
{
    return make_value(std::string(body), status, content_type, "max-age=0", req, ctx);
}

string_response value(std::string&& body, http::status status, const char* content_type, const http_request& req,
                      const request_context& ctx)
{
    return make_value(std::move(body), status, content_type, "max-age=0", req, ctx);
}

string_response value(const std::string& body, const char* content_type, const char* cache_control,
                      const http_request& req, const request_context& ctx)
{
    return make_value(std::string(body), http::status::ok, content_type, cache_control, req, ctx);
}

string_response bad_request(std::string_view text, const http_request& req)
{
    string_response res{http::status::bad_request, req.version()};
    res.set(http::field::server, "Boost.Beast/359");
    res.set(http::field::content_type, "text/html");
    res.keep_alive(req.keep_alive());
    // The text may echo the request target: escaped, so a crafted link cannot run script here.
    res.body() = Common::HTML::Screen(text);
    res.content_length(res.body().size());
    return res;
}

string_response make_cors_preflight(const http_request& req, const request_context& ctx)
{
    string_response res{http::status::ok, req.version()};
    res.keep_alive(req.keep_alive());
    res.set(http::field::access_control_allow_methods, "GET, POST, PUT, DELETE, OPTIONS");
    // The requested header names are granted as asked. The real decision is in set_cross_origin:
    // without Access-Control-Allow-Origin the browser rejects the preflight whatever is listed
    // here.
    const auto asked = req[http::field::access_control_request_headers];
    if (!asked.empty())
        res.set(http::field::access_control_allow_headers, asked);
    else
        res.set(http::field::access_control_allow_headers, "Content-Type, Authorization, X-Requested-With");
    res.set(http::field::access_control_max_age, "86400");
    set_cross_origin(res, req, ctx, "same-origin");
    res.body() = "CORS preflight successful";
    res.content_length(res.body().size());
    return res;
}

std::string get_bearer_token(std::string_view auth)
{
    // Split at every single space: "Bearer  x" gives an empty token.
    const size_t first = auth.find(' ');
    if (first == std::string_view::npos || auth.substr(0, first) != "Bearer")
        return {};
    std::string_view rest = auth.substr(first + 1);
    // Text after a second space is dropped: "Bearer abc def" gives "abc". Without a second space
    // find returns npos and the whole rest is taken.
    return std::string(rest.substr(0, rest.find(' ')));
}

std::string get_bearer_token(const http_request& req)
{
    const auto it = req.find(http::field::authorization);
    if (it == req.end())
        return {};
    const auto v = it->value();
    return get_bearer_token(std::string_view(v.data(), v.size()));
}

std::string get_cookie(const http_request& req, std::string_view name)
{
    const auto it = req.find(http::field::cookie);
    if (it == req.end())
        return {};
    const std::string_view all(it->value().data(), it->value().size());
    size_t start = 0;
    // The last piece sets start to size + 1, which ends the loop. In "a=1; t=xyz" the second piece
    // starts at 4 as " t=xyz"; trimming its name lets it match "t". The first match wins.
    while (start <= all.size()) {
        size_t end = all.find(';', start);
        if (end == std::string_view::npos)
            end = all.size();
        const std::string_view part = all.substr(start, end - start);
        const size_t eq = part.find('=');
        // Exactly two pieces: a value holding '=' is never matched.
        if (eq != std::string_view::npos && part.find('=', eq + 1) == std::string_view::npos) {
            if (trim(part.substr(0, eq)) == name)
                return std::string(trim(part.substr(eq + 1)));
        }
        start = end + 1;
    }
    return {};
}

std::string get_query_token(std::string_view target)
{
    const size_t q = target.find('?');
    if (q == std::string_view::npos || q + 1 >= target.size())
        return {};
    const std::string_view query = target.substr(q + 1);
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string_view::npos)
            end = query.size();
        const std::string_view part = query.substr(start, end - start);
        const size_t eq = part.find('=');
        if (eq != std::string_view::npos) {
            // The name is decoded before it is compared, so an escaped spelling matches too.
            // Unlike in get_cookie, the value may hold further '=' signs: "t=a=b" gives "a=b". The
            // first accepted name wins, even with an empty value.
            const std::string key = Common::URLDecode(part.substr(0, eq));
            if (key == "t" || key == "token" || key == "access_token")
                return Common::URLDecode(part.substr(eq + 1));
        }
        start = end + 1;
    }
    return {};
}

// The result is a view into path, and the 4 skips "api/": "/api/v1.0/users?x" gives
// "v1.0/users?x".
std::string_view query_api_cat(std::string_view path)
{
    const size_t p = path.find("api/");
    return p == std::string_view::npos ? std::string_view{} : path.substr(p + 4);
}

int version_api_cat(std::string_view path)
{
    const std::string_view cat = query_api_cat(path);
    if (cat.empty())
        return 0;
    // Stopping at '?' as well lets "v1?x=1" count as version 1.
    const std::string_view seg = cat.substr(0, cat.find_first_of("/?"));
    return seg == "v1" || seg == "v1.0" ? 1 : 0;
}

std::string proxy_header_values(const http::fields& req, proxy_header header)
{
    const std::string_view name = header_name(header);
    std::string joined;
    for (auto [it, end] = req.equal_range(boost::beast::string_view(name.data(), name.size())); it != end; ++it) {
        // Fields keep the order they arrived in, so "a, b" followed by "c" reads as the single
        // list "a, b,c".
        if (!joined.empty())
            joined += ',';
        joined.append(it->value().data(), it->value().size());
    }
    return joined;
}

std::string request_client(std::string_view peer, const http::fields& req, const front_settings& settings)
{
    if (settings.trusted_proxies.empty())
        return std::string(peer);
    return client_address(peer, proxy_header_values(req, settings.client_header), settings.trusted_proxies,
                          settings.client_header);
}

bool is_same_origin_request(const http_request& req, const request_context& ctx)
{
    const auto ov = req[http::field::origin];
    const std::string_view origin(ov.data(), ov.size());
    // A request without Origin counts as same-origin, while an Origin without "://", such as
    // "null", counts as foreign.
    if (origin.empty())
        return true;
    const size_t scheme = origin.find("://");
    if (scheme == std::string_view::npos)
        return false;
    std::string_view host = origin.substr(scheme + 3);
    host = host.substr(0, host.find('/'));
    const auto hv = req[http::field::host];
    if (iequals(host, std::string_view(hv.data(), hv.size())))
        return true;
    // A proxy's word on the original host counts only when the proxy is one we were told of.
    if (!ctx.settings.proxy_trusted(ctx.peer_address))
        return false;
    const auto fv = req["X-Forwarded-Host"];
    std::string_view fwd(fv.data(), fv.size());
    // Of a comma-separated list the first entry is used. An absent header leaves fwd empty, which
    // never matches.
    fwd = trim(fwd.substr(0, fwd.find(',')));
    return !fwd.empty() && iequals(fwd, host);
}

request_token get_request_token(const http_request& req, const request_context& ctx)
{
    request_token carried{get_bearer_token(req)};
    // A bearer token skips the origin test, because a browser does not attach one to another
    // site's request by itself.
    if (!carried.token.empty())
        return carried;
    carried.token = get_cookie(req, "t");
    const bool reads = req.method() == http::verb::get || req.method() == http::verb::head;
    // The token stays filled in when the flag is set, so callers have to check foreign_origin
    // before they act on the token.
    carried.foreign_origin = !carried.token.empty() && !reads && !is_same_origin_request(req, ctx);
    return carried;
}
