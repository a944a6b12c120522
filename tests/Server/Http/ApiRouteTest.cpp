// The API route's side of the token endpoints: the refresh cookie read into the request body and
// written from the answer, against a hub whose answer the test chooses.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "Server/Http/Router.h"
#include "Server/Http/RouterApi.h"
#include "tests/Server/Http/NullProcessor.h"

namespace http = boost::beast::http;

namespace {

// One character above the shortest slot the route accepts (16), and it mixes letters of both
// cases, digits, an underscore and a hyphen, so the cases that use it get past the slot check.
const std::string kSlot = "Slot_0123456789-a";  // 17 characters
const std::string kCookie = "zv_refresh_" + kSlot;

// Stands in for the hub on both sides of the route: it keeps what the route passed in, after any
// rewriting of the body, and gives back the answer and status set beforehand. A case must set
// these before it calls Post.
struct TokenHub : zvtest::NullProcessor {
    std::string answer;
    int answer_status = 200;
    std::string seen_token;
    std::string seen_category;
    std::string seen_body;

    std::string HandleAPI(std::string_view token, int, int, std::string_view category, std::string_view body,
                          std::string_view, int* status) override
    {
        // Copied into strings because the views need not outlive this call, while the cases read
        // them after the request is done.
        seen_token = token;
        seen_category = category;
        seen_body = body;
        *status = answer_status;
        return answer;
    }
};

struct Capture final : response_queue {
    std::vector<string_response> strings;
    void operator()(string_response&& r) override { strings.push_back(std::move(r)); }
    void operator()(file_response&&) override { ADD_FAILURE() << "a file answer from the API route"; }
};

struct Sent {
    unsigned status = 0;
    std::string set_cookie;  // "" when absent
    // An empty set_cookie alone could not tell a missing header from an empty one.
    bool has_set_cookie = false;
    std::string body;
    std::string content_length;
};

// Runs one request through handle_request in process, with no socket: the hub records what reached
// it, the queue catches the response, and its parts are copied out because the queue dies with
// this call.
Sent Post(TokenHub& hub, const std::string& target, const std::string& body,
          const std::map<std::string, std::string>& headers = {})
{
    http_request req{http::verb::post, target, 11};
    for (const auto& [k, v] : headers)
        req.set(k, v);
    req.body() = body;
    // Must follow the body, since it derives Content-Length from it.
    req.prepare_payload();
    Capture q;
    const front_settings settings;
    handle_request(hub, std::move(req), q, request_context{settings, "127.0.0.1", "127.0.0.1"});
    // An ASSERT cannot be used in a function that returns a value, so the check is followed by an
    // early return that keeps front() off an empty vector.
    EXPECT_EQ(q.strings.size(), 1u);
    Sent s;
    if (q.strings.empty())
        return s;
    const auto& r = q.strings.front();
    s.status = r.result_int();
    const auto it = r.find(http::field::set_cookie);
    s.has_set_cookie = it != r.end();
    if (s.has_set_cookie)
        s.set_cookie = std::string(it->value());
    s.body = r.body();
    s.content_length = std::string(r[http::field::content_length]);
    return s;
}

const std::string kIssued =
    R"({"access_token":"A2","expires_in":3600,"refresh_expires_in":120,"refresh_token":"R2","result":200,"token_type":"Bearer"})";

TEST(ApiRoute, RefreshReadsAndWritesTheCookie)
{
    TokenHub hub;
    hub.answer = kIssued;
    // The login stands before the slot here, so the sorted body expected below shows that the
    // route parsed the request and wrote it anew. The wanted cookie sits between two others, so it
    // has to be found by name.
    const Sent s = Post(hub, "/api/v1.0/auth_refresh", R"({"login":"alice","cookie_slot":")" + kSlot + R"("})",
                        {{"Cookie", "t=x; " + kCookie + "=R1; other=y"}, {"Authorization", "Bearer B"}});
    EXPECT_EQ(hub.seen_category, "v1.0/auth_refresh");
    EXPECT_EQ(hub.seen_token, "B");
    // The refresh token comes from the cookie; the members are sorted by name.
    EXPECT_EQ(hub.seen_body, R"({"cookie_slot":")" + kSlot + R"(","login":"alice","refresh_token":"R1"})");

    EXPECT_EQ(s.status, 200u);
    EXPECT_EQ(s.set_cookie, kCookie + "=R2; Path=/api/v1.0; Max-Age=120; HttpOnly; Secure; SameSite=Strict");
    // The token and its lifetime have moved into the cookie (120 became Max-Age) and
    // refresh_cookie tells the client so.
    EXPECT_EQ(s.body, R"({"access_token":"A2","expires_in":3600,"refresh_cookie":true,"result":200,"token_type":"Bearer"})");
    // The rewritten body is 24 bytes shorter than the hub's answer, so a length taken before the
    // rewrite would be wrong.
    EXPECT_EQ(s.content_length, std::to_string(s.body.size()));
}

TEST(ApiRoute, FallbackKeepsTheTokenInTheBody)
{
    TokenHub hub;
    hub.answer = R"({"refresh_token":"R2","result":200})";  // no lifetime: 30 days
    const Sent s = Post(hub, "/api/v1.0/auth_refresh",
                        R"({"include_refresh_fallback":true,"refresh_token":"given","cookie_slot":")" + kSlot + R"("})",
                        {{"Cookie", kCookie + "=R1"}});
    // A token in the body wins over the cookie.
    EXPECT_NE(hub.seen_body.find(R"("refresh_token":"given")"), std::string::npos) << hub.seen_body;
    // 30 days * 24 * 3600 = 2592000 seconds. The new token goes into the cookie even though the
    // client asked for it in the body as well.
    EXPECT_EQ(s.set_cookie, kCookie + "=R2; Path=/api/v1.0; Max-Age=2592000; HttpOnly; Secure; SameSite=Strict");
    EXPECT_EQ(s.body, R"({"refresh_cookie":true,"refresh_token":"R2","result":200})");
}

TEST(ApiRoute, NoCookieWithoutAValidSlot)
{
    const std::string answer = kIssued;
    // One character too short, one too long, then two of allowed length (17 and 18) that fail only
    // by a character: a dot and a space.
    for (const std::string& slot : {std::string(15, 'a'), std::string(65, 'a'), std::string("abcdefghijklmnop."),
                                   std::string("abcdefghijklmnop q")}) {
        TokenHub hub;
        hub.answer = answer;
        const Sent s = Post(hub, "/api/v1.0/auth_refresh", R"({"z":1,"cookie_slot":")" + slot + R"(","a":2})",
                            {{"Cookie", "zv_refresh_" + slot + "=R1"}});
        // The object is still written anew with sorted members, but no refresh_token is added,
        // although a cookie of the matching name was sent.
        EXPECT_EQ(hub.seen_body, R"({"a":2,"cookie_slot":")" + slot + R"(","z":1})");
        EXPECT_FALSE(s.has_set_cookie) << slot;
        // Without a cookie to hold it, the refresh token has to stay in the answer, or the client
        // would lose it.
        EXPECT_EQ(s.body, answer);
    }
    // A slot of the wrong type is no slot; bodies that are no object pass unchanged.
    for (const std::string& body : {std::string(R"({"cookie_slot":12345678901234567})"), std::string("[1,2]"),
                                   std::string("not json"), std::string()}) {
        TokenHub hub;
        hub.answer = answer;
        const Sent s = Post(hub, "/api/v1.0/auth_refresh", body, {{"Cookie", kCookie + "=R1"}});
        EXPECT_FALSE(s.has_set_cookie) << body;
        EXPECT_EQ(s.body, answer);
        // The empty check comes first because front() on an empty string is undefined. The body
        // that is an object is left out, as objects may be written anew.
        if (body.empty() || body.front() != '{') {
            EXPECT_EQ(hub.seen_body, body);
        }
    }
    // Other API calls never touch their bodies.
    TokenHub hub;
    // Unsorted on purpose and with a valid slot and cookie: had the route handled it as a token
    // call, cookie_slot would come first and a refresh_token would be added.
    const std::string body = R"({"z":1,"cookie_slot":")" + kSlot + R"("})";
    Post(hub, "/api/v1.0/admin_users", body, {{"Cookie", kCookie + "=R1"}});
    EXPECT_EQ(hub.seen_body, body);
}

TEST(ApiRoute, LogoutAndLostAccountsDeleteTheCookie)
{
    // A browser drops a cookie only when name and path match the stored one, so the deletion
    // repeats both and sets Max-Age to 0.
    const std::string deleted = kCookie + "=; Path=/api/v1.0; Max-Age=0; HttpOnly; Secure; SameSite=Strict";
    struct Case {
        std::string target;
        int status;
        std::string answer;
        bool deletes;
    } cases[] = {
        {"/api/v1.0/auth_logout", 200, R"({"message":"OK","result":200})", true},
        {"/api/v1.0/auth_logout", 401, R"({"message":"Unauthorized","result":401})", true},
        {"/api/v1.0/auth_refresh", 404, R"({"code":"account_not_found","message":"Account not found","result":404})",
         true},
        {"/api/v1.0/auth_refresh", 401, R"({"message":"Unauthorized","result":401})", false},
        {"/api/v1.0/auth_refresh", 500, R"({"message":"Refresh token was not issued","result":500})", false},
    };
    // Logout deletes the cookie even when the hub answers 401. A refresh deletes it on the 404 for
    // a lost account, but keeps it on 401 and 500, so a failed refresh does not by itself cost the
    // client its token.
    for (const auto& c : cases) {
        TokenHub hub;
        hub.answer = c.answer;
        hub.answer_status = c.status;
        const Sent s = Post(hub, c.target, R"({"cookie_slot":")" + kSlot + R"("})", {{"Cookie", kCookie + "=R1"}});
        EXPECT_EQ(s.status, static_cast<unsigned>(c.status));
        EXPECT_EQ(s.has_set_cookie, c.deletes) << c.target << " " << c.status;
        if (c.deletes) {
            EXPECT_EQ(s.set_cookie, deleted);
        }
        EXPECT_EQ(s.body, c.answer);
    }
}

TEST(ApiRoute, CookieNameAndHeader)
{
    EXPECT_EQ(refresh_cookie_name(std::string(16, 'x')), "zv_refresh_" + std::string(16, 'x'));
    EXPECT_EQ(refresh_cookie_name(std::string(64, '-')), "zv_refresh_" + std::string(64, '-'));
    // 63 characters and one byte make 64, an allowed length, so it is the non-ASCII byte alone
    // that gets the slot refused. An empty name means there is no usable slot.
    EXPECT_EQ(refresh_cookie_name(std::string(63, '_') + "\xc3"), "");
    EXPECT_EQ(refresh_cookie_name(""), "");
    // A negative lifetime is raised to 0, which makes the header a deletion.
    EXPECT_EQ(refresh_cookie_header("n", "v", -5), "n=v; Path=/api/v1.0; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
}

}  // namespace
