// The router's readers of what a request says about its caller: the bearer token, cookies, the
// token query parameters, the API category and version, the refresh-cookie slot, and the target
// as the logs show it. The input is split at the first newline into a header value and a target.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/beast/http/verb.hpp>

#include "Server/Http/Router.h"
#include "Server/Http/RouterApi.h"
#include "foundation/LogText.h"

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const size_t nl = text.find('\n');
    const std::string_view header = text.substr(0, nl);
    const std::string_view target = nl == std::string_view::npos ? text : text.substr(nl + 1);

    const std::string bearer = get_bearer_token(header);
    if (bearer.size() > header.size())
        std::abort();
    const std::string query = get_query_token(target);
    if (query.size() > target.size() * 3)
        std::abort();
    const std::string redacted = Common::RedactTarget(target);
    // A token the query gives is hidden in what the log shows.
    if (!query.empty() && redacted.find("***") == std::string::npos)
        std::abort();
    (void)query_api_cat(target);
    (void)version_api_cat(target);
    (void)is_legacy_web_control_path(target);
    const std::string cookie = refresh_cookie_name(header);
    if (!cookie.empty() && cookie.rfind("zv_refresh_", 0) != 0)
        std::abort();

    http_request req{http::verb::get, "/", 11};
    try {
        req.set(http::field::authorization, std::string(header));
        req.set(http::field::cookie, std::string(header));
    } catch (const std::exception&) {
        return 0;  // Beast refuses some bytes in a field value; a parsed request never holds them
    }
    (void)get_bearer_token(req);
    for (const char* name : {"t", "zv_refresh_0123456789abcdef", ""})
        if (get_cookie(req, name).size() > header.size())
            std::abort();
    return 0;
}
