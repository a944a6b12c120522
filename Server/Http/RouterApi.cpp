// The "/api" route: the administration and integration API behind the hub's HandleAPI.
#include <boost/beast/http/verb.hpp>

#include "Server/Http/IProcessor.h"
#include "Server/Http/Router.h"

namespace http = boost::beast::http;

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
    std::string token = get_bearer_token(req);
    if (token.empty())
        token = get_cookie(req, "t");

    std::string_view route(req.target().data(), req.target().size());
    if (!route.empty() && route.back() == '/')
        route.remove_suffix(1);
    const std::string_view category = query_api_cat(route);
    const bool token_endpoint = category.find("auth_refresh") != std::string_view::npos ||
                                category.find("auth_logout") != std::string_view::npos;
    // The token endpoints act on the browser's refresh cookie: only the server's own pages may
    // call them.
    if (token_endpoint && !is_same_origin_request(req, ctx))
        return send(value(R"({"result":403,"message":"Forbidden origin"})", http::status::forbidden,
                          "application/json; charset=utf-8", req, ctx));

    const std::string answer = hub.HandleAPI(token, static_cast<int>(req.method()), version_api_cat(route), category,
                                             req.body(), &status);
    send(value(answer, static_cast<http::status>(status), "text/json; charset=utf-8", req, ctx));
}
