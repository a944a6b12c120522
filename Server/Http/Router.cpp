/*
 * Chooses the answer to one HTTP request. light_route_of() first picks out the requests that can
 * be answered on the spot; handle_request() sends those, passes storage and API paths to their own
 * handlers, and serves pages and files from the hub for the rest. request_needs_worker() uses the
 * same classification, so both agree on which requests are light. Many tests match a text anywhere
 * in the target, so their order decides which route wins.
 */
#include "Server/Http/Router.h"

#include <array>
#include <cstdlib>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "seam/IProcessor.h"
#include "seam/StaticContent.h"
#include "foundation/Screen.h"
#include "foundation/Text.h"
#include "Server/Http/RouterApi.h"
#include "Server/Http/RouterStorage.h"

namespace http = boost::beast::http;

namespace {

constexpr const char* kNoStore = "no-store, no-cache, must-revalidate";
constexpr const char* kTextPlain = "text/plain; charset=utf-8";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// Matches anywhere in s; callers pass targets with the query still attached, so a match there
// counts too.
bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

// 102399 random letters and digits and a closing zero byte, made anew for each request.
std::string nettest_body()
{
    std::string body;
    body.resize(102400);
    for (size_t i = 0; i + 1 < body.size();) {
        // Draws 0 to 126 and keeps the 62 values that are letters or digits. The index moves only
        // on a kept one, so about half the draws are repeated.
        const int c = std::rand() % 127;
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
            body[i++] = static_cast<char>(c);
    }
    body.back() = '\0';
    return body;
}

// Compared with the whole route, query included, after one trailing slash has been removed.
constexpr std::array<std::string_view, 12> kStaticFiles = {
    "/sw.js",
    "/index.html",
    "/robots.txt",
    "/favicon.ico",
    "/placeholder.svg",
    "/site.webmanifest",
    "/favicon-16x16.png",
    "/favicon-32x32.png",
    "/apple-touch-icon.png",
    "/manifest.webmanifest",
    "/android-chrome-192x192.png",
    "/android-chrome-512x512.png",
};

constexpr std::array<std::string_view, 20> kLegacyPages = {
    "main",          "enter",      "logon",      "my.js",       "install",       "entered",        "authfail",
    "edituser",      "editgroup",  "editadmin",  "apitokens",   "adminerror",    "deleteuser",     "deletegroup",
    "deleteadmin",   "editsettings", "createnewuser", "createnewgroup", "createnewadmin", "bannedadminaccess",
};

// The answers that need neither the hub nor a file.
enum class light_route { none, preflight, unknown_method, illegal_target, legacy_page, nettest_input, nettest_output };

// The order matters: OPTIONS is a preflight whatever its target, and the target is known to begin
// with a slash before its last character is read.
light_route light_route_of(const http_request& req)
{
    const http::verb method = req.method();
    if (method == http::verb::options)
        return light_route::preflight;
    if (method != http::verb::get && method != http::verb::head && method != http::verb::post &&
        method != http::verb::put && method != http::verb::patch)
        return light_route::unknown_method;
    const std::string_view target(req.target().data(), req.target().size());
    // The two dots are looked for in the whole target, so "/a?x=.." is illegal as well.
    if (target.empty() || target.front() != '/' || contains(target, ".."))
        return light_route::illegal_target;
    std::string_view route = target;
    if (route.back() == '/')
        route.remove_suffix(1);
    // The query is cut off here, so "/main?x=1" counts as "/main". In "/main/?x=1" a slash remains
    // after the cut, which the called function removes.
    if (is_legacy_web_control_path(route.substr(0, route.find('?'))))
        return light_route::legacy_page;
    if (contains(route, "/nettest/input"))
        return light_route::nettest_input;
    if (contains(route, "/nettest/output"))
        return light_route::nettest_output;
    return light_route::none;
}

}  // namespace

bool request_needs_worker(const Processor::IProcessor& hub, const http_request& req)
{
    if (light_route_of(req) != light_route::none)
        return false;
    // An API call other than stored content that the API answers from memory.
    std::string_view route(req.target().data(), req.target().size());
    // The target cannot be empty here: light_route_of() would have called it illegal, and back()
    // relies on that.
    if (route.back() == '/')
        route.remove_suffix(1);
    // The prefix tests are needed besides "/api": "/storage/x/api" contains it but is stored
    // content, which goes to a worker.
    if (!contains(route, "/api") || starts_with(route, "/api/storage/") || starts_with(route, "/storage/"))
        return true;
    // Either a bearer token or the cookie "t" counts; only its presence is passed on, not its
    // value.
    const bool with_token = !get_bearer_token(req).empty() || !get_cookie(req, "t").empty();
    return !hub.ApiAnswersInline(static_cast<int>(req.method()), version_api_cat(route), query_api_cat(route),
                                 with_token);
}

// Takes a path without a query and ignores one slash at each end: "/logon/" becomes "logon" and
// matches. A lone "/" is empty after the first cut, and the second check stops before back() is
// called on it.
bool is_legacy_web_control_path(std::string_view path)
{
    if (path.empty())
        return false;
    if (path.front() == '/')
        path.remove_prefix(1);
    if (path.empty())
        return false;
    if (path.back() == '/')
        path.remove_suffix(1);
    for (auto name : kLegacyPages)
        if (path == name)
            return true;
    return false;
}

// The request is moved into the storage and API handlers. target, route and query_free point into
// it, so each such move is also the return from this function.
void handle_request(Processor::IProcessor& hub, http_request&& req, response_queue& queue, const request_context& ctx)
{
    const http::verb method = req.method();
    const bool head = method == http::verb::head;
    auto send = [&](string_response&& res) {
        if (head)
            res.body().clear();  // Content-Length stays that of the GET answer
        queue(std::move(res));
    };
    auto static_file = [&](std::string_view path) {
        Processor::StaticContent sc = hub.GetStaticContent(path);
        send(make_value(std::move(sc.body), http::status::ok, sc.content_type.c_str(), sc.cache_control.c_str(), req,
                        ctx));
    };
    auto file_200 = [&](std::string body, const char* type) {
        send(make_value(std::move(body), http::status::ok, type, "max-age=300", req, ctx));
    };

    // Past this switch the method is GET, HEAD, POST, PUT or PATCH, and the target begins with a
    // slash and holds no two dots in a row.
    switch (light_route_of(req)) {
    case light_route::preflight:
        return send(make_cors_preflight(req, ctx));
    case light_route::unknown_method:
        return send(bad_request("Unknown HTTP-method", req));
    case light_route::illegal_target:
        return send(bad_request("Illegal request-target", req));
    case light_route::legacy_page:
        return send(make_value("Legacy HTML control endpoint removed", http::status::gone, kTextPlain, "max-age=0",
                               req, ctx));
    case light_route::nettest_input:
        return send(make_value(nettest_body(), http::status::ok, "application/text", "max-age=86400", req, ctx));
    case light_route::nettest_output:
        return send(make_value("ok", http::status::ok, "application/text", "max-age=86400", req, ctx));
    case light_route::none:
        break;
    }

    const std::string_view target(req.target().data(), req.target().size());
    std::string_view route = target;
    // "/" becomes empty here, which the page test at the end allows for.
    if (route.back() == '/')
        route.remove_suffix(1);
    const std::string_view query_free = route.substr(0, route.find('?'));

    const bool post_or_put = method == http::verb::post || method == http::verb::put;
    // "/api/storage/uploads/" has lost its slash by now, so a POST to it starts an upload too,
    // while "/api/storage/uploads/5" is a step of one. Other methods on the bare path fall through
    // to the API.
    if (query_free == "/api/storage/uploads" && method == http::verb::post)
        return handle_storage_request(hub, std::move(req), queue, ctx, storage_route::upload_start);
    if (starts_with(route, "/api/storage/uploads/"))
        return handle_storage_request(hub, std::move(req), queue, ctx, storage_route::upload_step);
    if (query_free == "/api/storage/blobs" && post_or_put)
        return handle_storage_request(hub, std::move(req), queue, ctx, storage_route::object_create);
    if (starts_with(route, "/api/storage/blobs/") || starts_with(route, "/storage/"))
        return handle_storage_request(hub, std::move(req), queue, ctx, storage_route::object);
    // Has to follow the storage routes, because their "/api/storage" paths contain this text as
    // well.
    if (contains(route, "/api"))
        return handle_api_request(hub, std::move(req), queue, ctx);

    if (route == "/pki" || route == "/pki/")
        return send(make_value(hub.GetPkiPage(), http::status::ok, "text/html; charset=utf-8", kNoStore, req, ctx));
    if (route == "/pki/rootCA.crt") {
        std::string crt = hub.GetPkiRootCA();
        // An empty string from the hub means there is no certificate to send, so the client gets a
        // 404 and not an empty file.
        if (crt.empty())
            return send(make_value("Zentrovia Root CA is not available", http::status::not_found, kTextPlain,
                                   "max-age=0", req, ctx));
        return send(make_value(std::move(crt), http::status::ok, "application/x-x509-ca-cert", "max-age=300", req,
                               ctx));
    }
    for (auto name : kStaticFiles)
        if (route == name)
            return static_file(route);
    if (starts_with(route, "/assets/") || starts_with(route, "/icons/") || starts_with(route, "/audio/"))
        return static_file(route);

    // The last two names match anywhere in the route and with any ending, so every such address
    // gets the same archive.
    if (route == "/download/win_portable.zip" || route == "/win_portable.zip" ||
        contains(route, "/ZentroviaClient-Installer") || contains(route, "/ZentroviaClient-Portable")) {
        std::string zip = hub.GetBinFile("win_portable.zip");
        if (zip.empty())
            return send(make_value("Windows portable package is not available", http::status::not_found, kTextPlain,
                                   "max-age=0", req, ctx));
        return file_200(std::move(zip), "application/zip");
    }
    if (route == "/ZentroviaClient-Distr.tar.bz2")
        return file_200(hub.GetBinFile("lin_distr.tar.bz2"), "application/gzip");
    // The x64 programs are asked for by directory but fetched from the hub under names of their
    // own, ending in X64.
    if (contains(route, "/update/x64/ZentroviaClient.exe"))
        return file_200(hub.GetBinFile("ZentroviaClientX64.exe"), "application/exe");
    if (route == "/update/ZentroviaClient")
        return file_200(hub.GetBinFile("ZentroviaClient"), "application/exe");
    if (route == "/update/ZentroviaClient.exe")
        return file_200(hub.GetBinFile("ZentroviaClient.exe"), "application/exe");
    if (route == "/update/x64/ZentroviaClient")
        return file_200(hub.GetBinFile("ZentroviaClientX64"), "application/exe");
    if (contains(route, "/doc/client_manual_rus.pdf"))
        return file_200(hub.GetDocFile("client_man_rus.pdf"), "application/pdf");
    if (contains(route, "/doc/client_manual_eng.pdf"))
        return file_200(hub.GetDocFile("client_man_eng.pdf"), "application/pdf");
    if (contains(route, "/doc/client_manual_kaz.pdf"))
        return file_200(hub.GetDocFile("client_man_kaz.pdf"), "application/pdf");

    // Page addresses of the web client all get index.html. For GET and HEAD a route without a dot
    // is enough: "/rooms/7" gets the page, while "/logo.gif" looks like a file and is refused
    // below. "//" arrives here as "/".
    if (route.empty() || route == "/" || contains(route, "/main") || route == "/login" ||
        contains(route, "/conferences") || ((method == http::verb::get || head) && !contains(route, ".")))
        return static_file("/index.html");

    // Reports the target as it was received, with its trailing slash and query.
    send(bad_request(target, req));
}
