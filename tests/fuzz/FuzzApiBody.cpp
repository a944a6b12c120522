// Request bodies of the API routes as the router and the token endpoints read them: the first
// byte picks the route (and whether a refresh cookie is sent), the rest is the body. Whatever
// the body, exactly one answer comes out and nothing crashes, however deep it nests.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/beast/http/verb.hpp>
#include <nlohmann/json.hpp>

#include "Server/Http/Router.h"
#include "foundation/Log.h"
#include "hub/logon/tokens/RefreshTokens.h"
#include "state/UserList.h"
#include "protocol/JsonLimit.h"
#include "tests/Server/Http/NullProcessor.h"
#include "tests/fuzz/FuzzQuiet.h"

namespace {

namespace http = boost::beast::http;

// The token endpoints behind the hub's API entry, on a database that cannot be opened: every
// body is read as a real request would be, and the stored tokens are simply not found.
class TokenHub final : public zvtest::NullProcessor {
public:
    std::string HandleAPI(std::string_view token, int, int, std::string_view category, std::string_view body,
                          std::string_view, int* status) override
    {
        Processor::TokenSettings settings;
        settings.secret = "fuzz-secret";
        settings.now = 1700000000;
        const bool refresh = category.find("auth_refresh") != std::string_view::npos;
        const Processor::TokenReply reply = refresh
                                                ? Processor::ExchangeRefreshToken(body, kNoDb, users_, settings)
                                                : Processor::RevokeTokens(token, body, kNoDb, users_, settings, *Common::ErrorLog());
        *status = reply.status;
        return reply.body;
    }

private:
    static inline const std::string kNoDb = "/nonexistent-zv-fuzz/main.db";
    Processor::UserList users_;
};

class CountingQueue final : public response_queue {
public:
    void operator()(string_response&&) override { ++answers; }
    void operator()(file_response&&) override { ++answers; }
    int answers = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zvfuzz::QuietLogs();
    if (size == 0)
        return 0;
    static TokenHub hub;
    static const front_settings settings;
    static constexpr const char* kTargets[] = {"/api/v1.0/auth_refresh", "/api/v1.0/auth_logout",
                                               "/api/v1.0/users", "/api/v1/conferences?x=1"};
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

    http_request req{http::verb::post, kTargets[data[0] % 4], 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    if (data[0] & 0x10)
        req.set(http::field::cookie, "zv_refresh_0123456789abcdef=rt; t=tok");
    if (data[0] & 0x20)
        req.set(http::field::authorization, "Bearer a.b.c");
    req.body() = std::string(body);
    req.prepare_payload();

    CountingQueue queue;
    handle_request(hub, std::move(req), queue, request_context{settings, "127.0.0.1", "127.0.0.1"});
    if (queue.answers != 1)
        std::abort();
    // The depth measure and the parser agree: a text the measure refuses never parses.
    if (!Proto::JsonDepthWithin(body) && !Proto::ParseOutsideJson(body).is_discarded())
        std::abort();
    return 0;
}
