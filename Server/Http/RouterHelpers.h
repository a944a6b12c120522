#pragma once
// What the routes share: the request and response types, the connection's response queue, the
// response builders and the readers of a request's tokens, cookies and origin.
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "Server/Http/FrontSettings.h"
#include "Server/Http/RangedFileBody.h"

using http_request = boost::beast::http::request<boost::beast::http::string_body>;
using string_response = boost::beast::http::response<boost::beast::http::string_body>;
using file_response = boost::beast::http::response<ranged_file_body>;

// The responses of one connection, written in the order they were pushed.
class response_queue {
public:
    virtual void operator()(string_response&& res) = 0;
    virtual void operator()(file_response&& res) = 0;

protected:
    ~response_queue() = default;
};

// What the router knows of the connection besides the request.
struct request_context {
    const front_settings& settings;
    std::string peer_address;    // the TCP peer; empty when unknown
    std::string client_address;  // who sent the request (request_client): what every share counts
};

extern const char* const kServerName;  // Common::kServerName

// 503 with Retry-After: the worker pool's queue is full.
string_response service_unavailable(const http_request& req, const request_context& ctx);

// Response builders shared by the routes. The first: any status and Cache-Control; the next two:
// the given status, Cache-Control "max-age=0"; the last: status 200 with the given Cache-Control.
string_response make_value(std::string&& body, boost::beast::http::status status, const char* content_type,
                           const char* cache_control, const http_request& req, const request_context& ctx);
string_response value(const std::string& body, boost::beast::http::status status, const char* content_type,
                      const http_request& req, const request_context& ctx);
string_response value(std::string&& body, boost::beast::http::status status, const char* content_type,
                      const http_request& req, const request_context& ctx);
string_response value(const std::string& body, const char* content_type, const char* cache_control,
                      const http_request& req, const request_context& ctx);
// Cross-Origin-Opener/Embedder/Resource-Policy, and Access-Control-Allow-Origin with Vary for an
// Origin the settings allow.
void set_cross_origin(boost::beast::http::fields& f, const http_request& req, const request_context& ctx,
                      const char* resource_policy);
string_response make_cors_preflight(const http_request& req, const request_context& ctx);
string_response bad_request(std::string_view text, const http_request& req);

// Token sources: "Authorization: Bearer <t>", a cookie by name, and the query parameters
// "t", "token" and "access_token" of a target. Empty when absent.
std::string get_bearer_token(const http_request& req);
// Every field of the header a trusted proxy names the client in, joined by ",".
std::string proxy_header_values(const boost::beast::http::fields& req, proxy_header header);
// Who sent a request that came from `peer` (canonical): behind a trusted proxy ([Network]
// TrustedProxies) the client named by the header the proxy is set to write ([Network]
// TrustedProxyHeader: X-Forwarded-For or X-Real-IP; never the other, which a client may send
// through it), else the peer itself. The one answer every route, session, share, rate limit and
// ban of the front end and the hub takes for "the client's address".
std::string request_client(std::string_view peer, const boost::beast::http::fields& req,
                           const front_settings& settings);
std::string get_bearer_token(std::string_view authorization);
std::string get_cookie(const http_request& req, std::string_view name);
std::string get_query_token(std::string_view target);

// The API category (text after the first "api/", query included) and version flag (1 for "v1" or
// "v1.0" as first segment, else 0).
std::string_view query_api_cat(std::string_view path);
int version_api_cat(std::string_view path);
// Whether Origin names this server (Host, or X-Forwarded-Host from a trusted proxy).
bool is_same_origin_request(const http_request& req, const request_context& ctx);

// The access token a request acts with: the bearer token, else the cookie "t". A browser sends the
// cookie with the requests other sites' pages make too, so on a request that may change something
// (any method but GET and HEAD) a token from the cookie counts only from the server's own origin:
// `foreign_origin` is set when it came from another, and the route refuses the request.
struct request_token {
    std::string token;
    bool foreign_origin = false;
};
request_token get_request_token(const http_request& req, const request_context& ctx);
