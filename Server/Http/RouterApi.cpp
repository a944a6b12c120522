// The "/api" route: the administration and integration API behind the hub's HandleAPI, and the
// browser side of the token endpoints, which keeps the refresh token in an HttpOnly cookie so
// that the page's script never sees it.
#include <boost/beast/http/verb.hpp>
#include <nlohmann/json.hpp>

#include "seam/IProcessor.h"
#include "Server/Http/RouterApi.h"
#include "protocol/JsonLimit.h"

namespace http = boost::beast::http;
using nlohmann::json;

namespace {

constexpr long long kDefaultRefreshLifetime = 2592000;

// Compact, members by name; text that is not UTF-8 is replaced rather than thrown on.
std::string compact(const json& object)
{
    return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A member of the given type, or the fallback when it is absent or of another type.
std::string text_member(const json& object, const char* name)
{
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string refresh_cookie_name(std::string_view slot)
{
    if (slot.size() < 16 || slot.size() > 64)
        return {};
    for (const char c : slot) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-';
        if (!ok)
            return {};
    }
    return "zv_refresh_" + std::string(slot);
}

std::string refresh_cookie_header(std::string_view name, std::string_view value, long long max_age)
{
    std::string header(name);
    header += '=';
    header += value;
    header += "; Path=/api/v1.0; Max-Age=";
    header += std::to_string(max_age < 0 ? 0 : max_age);
    header += "; HttpOnly; Secure; SameSite=Strict";
    return header;
}

void handle_api_request(Processor::IProcessor& hub, http_request&& req, response_queue& queue,
                        const request_context& ctx)
{
    const bool head = req.method() == http::verb::head;
    auto send = [&](string_response&& res) {
        if (head)
            res.body().clear();
        queue(std::move(res));
    };

    int status = 200;
    const request_token carried = get_request_token(req, ctx);
    const std::string& token = carried.token;

    std::string_view route(req.target().data(), req.target().size());
    if (!route.empty() && route.back() == '/')
        route.remove_suffix(1);
    const std::string_view category = query_api_cat(route);
    const bool refresh = category.find("auth_refresh") != std::string_view::npos;
    const bool logout = category.find("auth_logout") != std::string_view::npos;
    // The token endpoints act on the browser's refresh cookie: only the server's own pages may
    // call them. Nor may another site's page change anything with the browser's token cookie.
    if (carried.foreign_origin || ((refresh || logout) && !is_same_origin_request(req, ctx)))
        return send(value(R"({"result":403,"message":"Forbidden origin"})", http::status::forbidden,
                          "application/json; charset=utf-8", req, ctx));

    // A body nested too deep is refused before anything parses it, on every API route.
    if (!Proto::JsonDepthWithin(req.body()))
        return send(value(R"({"result":400,"message":"Invalid JSON"})", http::status::bad_request,
                          "text/json; charset=utf-8", req, ctx));

    std::string& body = req.body();
    std::string cookie_name;
    bool fallback = false;
    if (refresh || logout) {
        json request = Proto::ParseOutsideJson(body);
        if (request.is_object()) {
            cookie_name = refresh_cookie_name(text_member(request, "cookie_slot"));
            const auto it = request.find("include_refresh_fallback");
            fallback = it != request.end() && it->is_boolean() && it->get<bool>();
            if (!cookie_name.empty()) {
                const auto given = request.find("refresh_token");
                if (given == request.end() || (given->is_string() && given->get_ref<const std::string&>().empty()))
                    request["refresh_token"] = get_cookie(req, cookie_name);
            }
            body = compact(request);
        }
    }

    // The ban list and the request limits count by the client's address.
    std::string answer = hub.HandleAPI(token, static_cast<int>(req.method()), version_api_cat(route), category, body,
                                       ctx.client_address, &status);
    json reply = cookie_name.empty() ? json() : json::parse(answer, nullptr, false);
    string_response res =
        value(std::move(answer), static_cast<http::status>(status), "text/json; charset=utf-8", req, ctx);

    if (!cookie_name.empty()) {
        if (reply.is_object()) {
            if (refresh && status >= 200 && status <= 299) {
                const std::string issued = text_member(reply, "refresh_token");
                if (!issued.empty()) {
                    long long lifetime = kDefaultRefreshLifetime;
                    if (const auto it = reply.find("refresh_expires_in");
                        it != reply.end() && it->is_number_integer())
                        lifetime = it->get<long long>();
                    res.set(http::field::set_cookie, refresh_cookie_header(cookie_name, issued, lifetime));
                    if (!fallback) {
                        reply.erase("refresh_token");
                        reply.erase("refresh_expires_in");
                    }
                    reply["refresh_cookie"] = true;
                    res.body() = compact(reply);
                    res.content_length(res.body().size());
                }
            }
            // A logout, or an account that is gone, ends the browser's copy too.
            if (logout || text_member(reply, "code") == "account_not_found")
                res.set(http::field::set_cookie, refresh_cookie_header(cookie_name, "", 0));
        }
    }
    send(std::move(res));
}
