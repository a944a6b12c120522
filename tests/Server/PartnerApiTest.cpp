// The partner API of the real server, called with curl: service tokens for the secret forms of
// the service accounts, the token gate, server information, webhook settings, and webhook
// deliveries that survive a server killed in the middle of one.
#include <gtest/gtest.h>

#include <csignal>

#include "foundation/Db.h"
#include "foundation/Log.h"
#include "integration/WebhookDispatcher.h"
#include "tests/Server/PartnerServer.h"
#include "tests/integration/WebhookReceiver.h"
#include "tests/support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zvtest::PartnerAnswer;

// GoogleTest builds a new fixture object for each TEST_F, so every test here runs against a
// PartnerServer started for it. Tests reach that server in two ways: over HTTP with Call, and
// straight in its integration database with Sql.
class PartnerApi : public ::testing::Test {
protected:
    // The ASSERT macros return only from the function they stand in. Without this wrapper a failed
    // Start() would let SetUp go on as if it had succeeded; with it the failure is fatal here, and
    // GoogleTest skips the test body.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(partner_.Start()); }

    // The path is given without a leading slash, from "integration/" on. The tests of refused
    // secrets pass `from` to give a call a client address of its own, because refusals are counted
    // by address.
    PartnerAnswer Call(const std::string& method, const std::string& path, const std::string& token = "",
                       const std::string& body = "", const std::string& from = "")
    {
        return partner_.Call(method, path, token, body, from);
    }
    // Reads and writes the database the running server uses, so a test can set up rows that no
    // endpoint creates and see states that no answer shows.
    std::string Sql(const std::string& sql)
    {
        std::string out = zvtest::Sqlite(partner_.IntegrationDb(), sql);
        // Trailing newlines go so that a single value compares equal to a plain string such as
        // "5". The test for empty comes first because back() on an empty string is undefined.
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    std::string Log() const { return partner_.running.server.Log(); }

    zvtest::PartnerServer partner_;
};

// Writes service accounts straight into the database, each with one property that matters, and
// then exchanges secrets against them from a table of requests.
TEST_F(PartnerApi, TokenExchangeForEachSecretForm)
{
    // This is the HMAC key. In the command below, printf %s adds no newline, which would change
    // the hash, and the two tr calls turn base64 into unpadded base64url.
    const std::string secret = zvtest::AccountServer::kSecret;
    // "hmac-sha256:" + base64url(HMAC-SHA256(JWT secret, client secret)), computed with openssl.
    const auto hmac = zvtest::Shell("printf %s 'hmac-pass-1' | openssl dgst -sha256 -hmac '" + secret +
                                    "' -binary | base64 | tr '+/' '-_' | tr -d '=\\n'");
    ASSERT_EQ(hmac.exit_code, 0);
    const auto lms = std::to_string(partner_.running.IdOf("lms"));
    // All accounts but 'ghost' belong to the user lms, so a refusal comes from the account's own
    // row. Times are Unix seconds: expires_at 2 lies in 1970 and has long passed, while null sets
    // no expiry. The scopes '[1, ""]' are valid JSON but hold no usable name, and 'ghost' points
    // to a user id that does not exist.
    Sql("insert into service_accounts(name, client_id, secret_hash, scopes, created_at, expires_at) values "
        "('hmac-lms', " + lms + ", 'hmac-sha256:" + hmac.out + "', '[\"integration:rooms\"]', 1, null), "
        "('expired', " + lms + ", 'plain:expired-secret', '[\"integration:rooms\"]', 1, 2), "
        "('switched-off', " + lms + ", 'plain:off-secret', '[\"integration:rooms\"]', 1, null), "
        "('empty-plain', " + lms + ", 'plain:', '[\"integration:rooms\"]', 1, null), "
        "('no-scopes', " + lms + ", 'plain:scope-secret', '[1, \"\"]', 1, null), "
        "('ghost', 987654, 'plain:ghost-secret', '[\"integration:rooms\"]', 1, null), "
        "('odd-form', " + lms + ", 'sha1:xyz', '[\"integration:rooms\"]', 1, null)");
    Sql("update service_accounts set enabled = 0 where name = 'switched-off'");

    struct Case {
        std::string body;
        int status;
        std::string message;  // "" for success
    };
    // The second case finds the account by client_id alone; the third shows that service_account
    // wins when both are given, since "nobody" would match nothing. "lms-secret-" is a proper
    // prefix of the right secret and must fail like any wrong one. A missing secret is answered
    // 401, one of the wrong type 400.
    const Case cases[] = {
        {R"({"service_account":"lms","client_secret":"lms-secret-1"})", 200, ""},
        {R"({"client_id":"lms","client_secret":"lms-secret-1"})", 200, ""},
        {R"({"service_account":"hmac-lms","client_id":"nobody","client_secret":"hmac-pass-1"})", 200, ""},
        {R"({"service_account":"hmac-lms","client_secret":"hmac-pass-2"})", 401, "invalid client_secret"},
        {R"({"service_account":"lms","client_secret":"lms-secret-2"})", 401, "invalid client_secret"},
        {R"({"service_account":"lms","client_secret":"lms-secret-"})", 401, "invalid client_secret"},
        {R"({"service_account":"empty-plain","client_secret":"x"})", 401, "invalid client_secret"},
        {R"({"service_account":"odd-form","client_secret":"xyz"})", 401, "invalid client_secret"},
        {R"({"service_account":"expired","client_secret":"expired-secret"})", 401, "service account is not configured"},
        {R"({"service_account":"switched-off","client_secret":"off-secret"})", 401,
         "service account is not configured"},
        {R"({"service_account":"no-scopes","client_secret":"scope-secret"})", 400,
         "service account scopes are not configured"},
        {R"({"service_account":"ghost","client_secret":"ghost-secret"})", 400, "service account user does not exist"},
        {R"({"service_account":"lms"})", 401, "service_account and client_secret are required"},
        {R"({"service_account":"lms","client_secret":5})", 400, "Bad request"},
        {R"([1,2])", 400, "Bad request"},
        {"not json", 400, "Bad request"},
    };
    // Each case from an address of its own: refused secrets count towards a ban of the address.
    int peer = 10;
    for (const auto& c : cases) {
        const auto a = Call("POST", "integration/auth/token", "", c.body, "127.0.0." + std::to_string(peer++));
        EXPECT_EQ(a.status, c.status) << c.body << " " << a.text;
        if (c.message.empty()) {
            // Fatal, because looking up a key in a JSON array or string throws in nlohmann::json.
            ASSERT_TRUE(a.body.is_object()) << a.text;
            // In seconds: 7 * 24 * 3600, a week.
            EXPECT_EQ(a.body["expires_in"], 604800);
            EXPECT_TRUE(a.body["refresh_token"].is_null());
            EXPECT_EQ(a.body["token_type"], "Bearer");
            EXPECT_EQ(a.body["result"], 200);
            // The token passes the gate.
            EXPECT_EQ(Call("GET", "integration/server_info", a.body["access_token"]).status, 200);
        } else {
            // The whole object is compared, so a further field in an error answer fails the test
            // as much as a wrong message does.
            EXPECT_EQ(a.body, (json{{"message", c.message}, {"result", c.status}})) << c.body;
        }
    }
    // The time of last use is written by a successful exchange; a refused one, as for 'expired' in
    // the next check, leaves the column empty.
    EXPECT_NE(Sql("select last_used_at from service_accounts where name = 'hmac-lms'"), "");
    EXPECT_EQ(Sql("select last_used_at from service_accounts where name = 'expired'"), "");
    // No secret reaches the log.
    const std::string log = Log();
    // Two of these secrets were accepted and two were refused, so both paths are checked for
    // leaks.
    for (const char* s : {"lms-secret-1", "hmac-pass-1", "expired-secret", "ghost-secret"})
        EXPECT_EQ(log.find(s), std::string::npos) << s;
}

// Guessing partner secrets is counted like wrong passwords: the fifth refused secret bans the
// address from the exchange, the right secret included; other addresses go on.
TEST_F(PartnerApi, RefusedSecretsBanTheAddress)
{
    const std::string right = R"({"service_account":"lms","client_secret":"lms-secret-1"})";
    // The third guess names an account that does not exist and still counts, so the count belongs
    // to the address and not to the account. The fifth guess itself is still answered 401; the ban
    // shows from the next request on.
    for (const char* body : {R"({"service_account":"lms","client_secret":"guess-1"})",
                             R"({"service_account":"lms","client_secret":"guess-2"})",
                             R"({"service_account":"nobody","client_secret":"guess-3"})",
                             R"({"service_account":"lms","client_secret":"guess-4"})",
                             R"({"service_account":"lms","client_secret":"guess-5"})"})
        EXPECT_EQ(Call("POST", "integration/auth/token", "", body, "127.0.0.7").status, 401) << body;
    const auto banned = Call("POST", "integration/auth/token", "", right, "127.0.0.7");
    EXPECT_EQ(banned.status, 403) << banned.text;
    EXPECT_EQ(banned.body, (json{{"message", "Banned"}, {"result", 403}}));
    // The same account and secret work from another address: the guesses have not locked the
    // account.
    EXPECT_EQ(Call("POST", "integration/auth/token", "", right, "127.0.0.8").status, 200);
}

// Checks the order of the gate: first a valid token (401), then a service token (403), then the
// route (404).
TEST_F(PartnerApi, GateAndServerInformation)
{
    const std::string token = partner_.Token("lms");
    // Signed like the server's own tokens, with the scope but without service claims.
    const auto now = std::time(nullptr);
    // Everything but the service claims is in order: issued five seconds ago, valid for ten more
    // minutes, for an existing user. In nlohmann::json the inner braces around the single scope
    // make an array of one string.
    const json claims{{"iss", "Zentrovia"}, {"aud", "zentrovia"}, {"typ", "access"},
                      {"sub", partner_.running.IdOf("lms")}, {"iat", now - 5}, {"exp", now + 600},
                      {"jti", "0123456789abcdef"}, {"scope", {"integration:rooms"}}};
    // Signing with the server's own secret matters: a bad signature would end in 401, and the 403
    // expected below would not be reached.
    const auto signed_token = zvtest::Run({"/usr/bin/python3", (zvtest::SourceDir() / "tests/Server/jwt_tool.py").string(),
                                           "sign", zvtest::AccountServer::kSecret, claims.dump()});
    // The token is the first line of the tool's output. Without a newline, find gives npos and
    // substr takes the whole text.
    const std::string user_token = signed_token.out.substr(0, signed_token.out.find('\n'));

    struct Case {
        std::string method, path, token;
        int status;
        std::string message;
    };
    // An unknown path without a token gets 401 and not 404, so a caller without a token cannot
    // learn which endpoints exist. With a token, a known path under the wrong method is answered
    // like an unknown path.
    const Case cases[] = {
        {"GET", "integration/server_info", "", 401, "Unauthorized"},
        {"GET", "integration/server_info", "garbage", 401, "Unauthorized"},
        {"GET", "integration/server_info", user_token, 403, "Service token is required"},
        {"GET", "integration/nothing", "", 401, "Unauthorized"},
        {"GET", "integration/auth/token", token, 404, "Integration endpoint not found"},
        {"POST", "integration/server_info", token, 404, "Integration endpoint not found"},
        {"PATCH", "integration/webhook", token, 404, "Integration endpoint not found"},
        {"GET", "integration/nothing", token, 404, "Integration endpoint not found"},
    };
    for (const auto& c : cases) {
        const auto a = Call(c.method, c.path, c.token);
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(a.body, (json{{"message", c.message}, {"result", c.status}})) << c.path;
    }

    const auto info = Call("GET", "integration/server_info", token);
    ASSERT_EQ(info.status, 200) << info.text;
    EXPECT_EQ(info.body["api"]["base_path"], "/api/v1/integration");
    EXPECT_EQ(info.body["api"]["version"], "v1");
    // The exact number and the first entry are fixed here, so adding a feature to the server's
    // list or reordering its start needs a change in this test.
    EXPECT_EQ(info.body["api"]["features"].size(), 9u);
    EXPECT_EQ(info.body["api"]["features"][0], "rooms.idempotent_put");
    EXPECT_TRUE(info.body["server"].is_object());
    // The v1.0 prefix reaches the same routes.
    const auto r = zvtest::Run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                "Authorization: Bearer " + token,
                                "http://127.0.0.1:" + std::to_string(partner_.running.server.port()) +
                                    "/api/v1.0/integration/server_info"});
    // The body goes to /dev/null and -w prints the status code, so the output is the code alone.
    EXPECT_EQ(r.out, "200");
}

// Follows one subscription through its life: not configured, refused settings, saved, switched
// off, switched on again. The steps build on each other, so their order matters.
TEST_F(PartnerApi, WebhookSettings)
{
    const std::string token = partner_.Token("lms");
    auto a = Call("GET", "integration/webhook", token);
    // Before any PUT the answer names the default event and has no "url" field at all; comparing
    // the whole object checks that too.
    EXPECT_EQ(a.body, (json{{"configured", false}, {"enabled", false}, {"events", {"recording.ready"}},
                            {"result", 200}, {"secret_configured", false}}));

    struct Case {
        json body;
        std::string message;
    };
    // Exactly 16 characters, the shortest length allowed, so the successful PUT further down also
    // tests the lower bound.
    const std::string secret = "0123456789abcdef";
    // Each body has one fault, with the fields around it valid, so the message shows which check
    // refused it. The 257 characters are one more than the longest secret allowed, and "enabled"
    // as the number 1 is refused although it could pass for true.
    const Case refused[] = {
        {json::array(), "Bad request"},
        {{{"url", 5}}, "url must be a string"},
        {{{"secret", secret}}, "url is required for initial configuration"},
        {{{"url", "http://hooks.example.org/"}, {"secret", secret}},
         "webhook URL must use https:// and be no longer than 2048 characters"},
        {{{"url", "https://hooks.example.org/"}, {"secret", secret}, {"enabled", 1}}, "enabled must be boolean"},
        {{{"url", "https://hooks.example.org/"}, {"secret", 1}}, "secret must be a string"},
        {{{"url", "https://hooks.example.org/"}, {"secret", "short"}}, "secret must contain 16 to 256 characters"},
        {{{"url", "https://hooks.example.org/"}, {"secret", std::string(257, 's')}},
         "secret must contain 16 to 256 characters"},
        {{{"url", "https://hooks.example.org/"}, {"secret", secret}, {"events", json::array()}},
         "events must be a non-empty array"},
        {{{"url", "https://hooks.example.org/"}, {"secret", secret}, {"events", {"room.created"}}},
         "recording.ready is the only supported webhook event"},
    };
    for (const auto& c : refused) {
        a = Call("PUT", "integration/webhook", token, c.body.dump());
        EXPECT_EQ(a.status, 400) << c.body;
        EXPECT_EQ(a.body, (json{{"message", c.message}, {"result", 400}})) << c.body;
    }

    // Leaves out "enabled", which then defaults to true, and names the event twice, which is
    // accepted and kept as sent.
    a = Call("PUT", "integration/webhook", token,
             json{{"url", "https://hooks.example.org/in"}, {"secret", secret},
                  {"events", {"recording.ready", "recording.ready"}}}
                 .dump());
    // The secret is reported by secret_configured alone; the check of a.text below makes sure its
    // value is not echoed.
    const json saved{{"configured", true}, {"enabled", true}, {"events", {"recording.ready", "recording.ready"}},
                     {"result", 200}, {"secret_configured", true}, {"url", "https://hooks.example.org/in"}};
    EXPECT_EQ(a.body, saved);
    EXPECT_EQ(Call("GET", "integration/webhook", token).body, saved);
    EXPECT_EQ(a.text.find(secret), std::string::npos);

    // Switching off keeps url and secret, resets the events and cancels what waits.
    Sql("insert into webhook_deliveries(id, client_id, event_type, event_key, payload, status, next_attempt_at, "
        "created_at) values ('wh_a', " + std::to_string(partner_.running.IdOf("lms")) +
        ", 'recording.ready', 'a', '{}', 'retry', 9999999999, 1)");
    // The row inserted above waits in 'retry' with its next attempt at 9999999999, centuries
    // ahead, so the server does not try to send it before this PUT cancels it.
    a = Call("PUT", "integration/webhook", token, R"({"enabled":false})");
    EXPECT_EQ(a.body["enabled"], false);
    EXPECT_EQ(a.body["events"], json({"recording.ready"}));
    // Read right after the answer without waiting: the cancelling must be done by the time the PUT
    // returns.
    EXPECT_EQ(Sql("select status from webhook_deliveries where id = 'wh_a'"), "cancelled");
    // Another partner has a subscription of its own.
    EXPECT_EQ(Call("GET", "integration/webhook", partner_.Token("other-lms")).body["configured"], false);
    // A PUT without "enabled" switches it on again.
    a = Call("PUT", "integration/webhook", token, "{}");
    // An empty object is enough now because url and secret are still stored; for a partner without
    // a subscription a missing url is refused, as in the table above.
    EXPECT_EQ(a.body["enabled"], true);
    // The query has no where clause, so it also shows that there is one subscription row: the
    // other partner's GET has not created one.
    EXPECT_EQ(Sql("select secret from webhook_subscriptions"), secret);
}

// A delivery cut short by SIGKILL is repeated after the restart; every other one arrives once.
TEST_F(PartnerApi, DeliveriesSurviveAKilledServer)
{
    // With "hold" the receiver takes a request and leaves it unanswered, which keeps the delivery
    // in the middle of its attempt until the server is killed.
    zvtest::WebhookReceiver receiver(partner_.pki, {{"hold", true}});
    const std::string token = partner_.Token("lms");
    ASSERT_EQ(Call("PUT", "integration/webhook", token,
                   json{{"url", receiver.Url()}, {"secret", "kill-test-secret-0001"}}.dump())
                  .status,
              200);
    const auto lms = partner_.running.IdOf("lms");
    std::vector<std::string> ids;
    {
        // This dispatcher lives in the test process and is used just to add rows to the server's
        // database; the server picks them up and sends them. The block ends its life before the
        // server is killed.
        Integration::WebhookDispatcher queue(Common::SystemLog(), Common::ErrorLog());
        ASSERT_TRUE(queue.Open(partner_.IntegrationDb()));
        for (int i = 0; i < 5; ++i) {
            const std::string key = "rec-" + std::to_string(i);
            ASSERT_TRUE(queue.Enqueue(lms, "recording.ready", key, R"({"n":)" + std::to_string(i) + "}"));
            // The id follows from client, event type and key, so the test can work it out without
            // asking the database.
            ids.push_back(Integration::WebhookDispatcher::DeliveryId(lms, "recording.ready", key));
        }
    }
    ASSERT_TRUE(receiver.WaitForRequests(1));
    // The test does not assume which of the five is sent first; it takes the id from the request
    // that arrived.
    const std::string cut = zvtest::WebhookReceiver::Header(receiver.Requests()[0], "X-Zentrovia-Delivery");
    EXPECT_EQ(Sql("select status from webhook_deliveries where id = '" + cut + "'"), "sending");
    // SIGKILL cannot be caught, so no shutdown code can tidy the row and it stays 'sending'.
    // Waiting for the process makes sure the old server is gone before the new one starts.
    partner_.running.server.process().Signal(SIGKILL);
    partner_.running.server.process().Wait(10s);

    // Has to come before the restart, or the repeated delivery would be held like the first.
    receiver.Control({{"statuses", {200}}});
    ASSERT_TRUE(partner_.running.server.Start()) << partner_.running.server.Log();
    // Six requests: the one cut off, its repeat, and the other four once each.
    ASSERT_TRUE(receiver.WaitForRequests(6, 30s));
    // The receiver sees a request before the server has recorded its outcome, so the count is
    // polled, 100 times 100 ms at most.
    for (int i = 0; i < 100 && Sql("select count(*) from webhook_deliveries where status = 'delivered'") != "5"; ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Sql("select count(*) from webhook_deliveries where status = 'delivered'"), "5");
    // The attempt that was killed counts as well as the one that succeeded.
    EXPECT_EQ(Sql("select attempts from webhook_deliveries where id = '" + cut + "'"), "2");
    std::this_thread::sleep_for(500ms);  // nothing more arrives
    std::map<std::string, int> seen;
    for (const auto& r : receiver.Requests())
        ++seen[zvtest::WebhookReceiver::Header(r, "X-Zentrovia-Delivery")];
    for (const auto& id : ids)
        EXPECT_EQ(seen[id], id == cut ? 2 : 1) << id;
    // The loop above adds a zero entry for an id that was not seen, so a size of five means no
    // request carried an id other than those queued.
    EXPECT_EQ(seen.size(), 5u);
}

// A partner whose receiver answers 200 and then sends its body a byte a second holds none of
// another partner's deliveries, and each of its attempts ends by the attempt's deadline.
TEST_F(PartnerApi, ASlowReceiverHoldsOnlyItsOwnPartner)
{
    zvtest::WebhookReceiver slow(partner_.pki, {{"trickle", 1.0}});
    zvtest::WebhookReceiver prompt(partner_.pki);
    const std::string lms = partner_.Token("lms"), other = partner_.Token("other-lms");
    ASSERT_EQ(Call("PUT", "integration/webhook", lms,
                   json{{"url", slow.Url()}, {"secret", "slow-partner-secret-1"}}.dump())
                  .status,
              200);
    ASSERT_EQ(Call("PUT", "integration/webhook", other,
                   json{{"url", prompt.Url()}, {"secret", "prompt-partner-secret"}}.dump())
                  .status,
              200);
    // Token takes the name of a service account, IdOf that of its user: the account "other-lms"
    // belongs to the user "other".
    const auto lms_id = partner_.running.IdOf("lms"), other_id = partner_.running.IdOf("other");
    const std::string first = Integration::WebhookDispatcher::DeliveryId(lms_id, "recording.ready", "rec-0");
    {
        Integration::WebhookDispatcher queue(Common::SystemLog(), Common::ErrorLog());
        ASSERT_TRUE(queue.Open(partner_.IntegrationDb()));
        // The slow partner's deliveries come first, several of them.
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE(queue.Enqueue(lms_id, "recording.ready", "rec-" + std::to_string(i), R"({"n":1})"));
        // The other partner's delivery is queued once the slow request is under way, so it really
        // has to get past a busy receiver.
        ASSERT_TRUE(slow.WaitForRequests(1));
        ASSERT_TRUE(queue.Enqueue(other_id, "recording.ready", "rec-b", R"({"n":2})"));
    }
    const std::string victim = Integration::WebhookDispatcher::DeliveryId(other_id, "recording.ready", "rec-b");
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(prompt.WaitForRequests(1, 10s)) << "the other partner's delivery waits behind the slow receiver";
    // Polled, since the request reaches the receiver before the server has stored the result.
    EXPECT_TRUE(zvtest::WaitFor([&] { return Sql("select status from webhook_deliveries where id = '" + victim + "'") ==
                                             "delivered"; },
                                5s));
    // Only one of the slow partner's deliveries is attempted at a time.
    EXPECT_EQ(Sql("select count(*) from webhook_deliveries where client_id = " + std::to_string(lms_id) +
                  " and status = 'sending'"),
              "1");
    // The trickling reply is cut off: the attempt fails as a read that ran out of time, long
    // before the body would have been whole.
    ASSERT_TRUE(zvtest::WaitFor([&] { return Sql("select status from webhook_deliveries where id = '" + first + "'") ==
                                             "retry"; },
                                45s, 100ms));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 45s);
    // rfind from position 0 matches at the start alone, so this is a prefix test that leaves the
    // rest of the error text open. The prefix tells a failed read from a failed connection.
    EXPECT_EQ(Sql("select last_error from webhook_deliveries where id = '" + first + "'").rfind("HTTP read failed", 0),
              0u);
}

// Without AllowPrivateTargets a webhook URL naming a non-public address is refused, the NAT64
// and 6to4 forms of private addresses and the shared address space included.
TEST(PartnerWebhookTargets, NonPublicAddressesAreRefused)
{
    // A plain TEST and not a PartnerApi one, because the fixture would already have started a
    // server with the default settings.
    zvtest::PartnerServer partner;
    ASSERT_NO_FATAL_FAILURE(partner.Start("", false));
    const std::string token = partner.Token("lms");
    for (const std::string host : {"127.0.0.1", "100.64.0.1", "[64:ff9b::a00:1]", "[64:ff9b::7f00:1]",
                                   "[2002:c0a8:101::1]", "[2002:7f00:1::]"}) {
        const auto a = partner.Call("PUT", "integration/webhook", token,
                                    json{{"url", "https://" + host + "/hook"}, {"secret", "0123456789abcdef"}}.dump());
        EXPECT_EQ(a.status, 400) << host;
        EXPECT_EQ(a.body, (json{{"message", "private or local webhook addresses are not allowed"}, {"result", 400}}))
            << host;
    }
    // A public address in either form is taken.
    const auto a = partner.Call("PUT", "integration/webhook", token,
                                json{{"url", "https://[64:ff9b::808:808]/hook"}, {"secret", "0123456789abcdef"}}.dump());
    EXPECT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(partner.running.server.Stop(), 0);
}

// Uses a bare ServerRun, which has none of the setup PartnerServer does, to see the API switched
// off.
TEST(PartnerApiDisabled, AnswersNotFound)
{
    zvtest::ServerRun server;
    ASSERT_TRUE(server.Start());
    const auto r = zvtest::Run({"curl", "-s", "-w", "\n%{http_code}", "--data-binary", "{}",
                                "http://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/integration/auth/token"});
    // curl's -w puts the status on a line of its own after the body. The request has no
    // credentials and still gets 404, so the switch is checked before them.
    EXPECT_EQ(r.out, "{\"message\":\"Integration API is disabled\",\"result\":404}\n404");
    // Switched off, the server does not even create the integration database.
    EXPECT_FALSE(std::filesystem::exists(server.dir() / "db" / "integration.db"));
}

}  // namespace
