// Webhook URLs, the signed delivery to a real HTTPS receiver, and the durable queue with its
// retry schedule, driven with an injected clock.
#include <gtest/gtest.h>

#include <optional>

#include "foundation/Db.h"
#include "foundation/Log.h"
#include "integration/IntegrationStore.h"
#include "integration/IntegrationText.h"
#include "integration/WebhookDelivery.h"
#include "integration/WebhookDispatcher.h"
#include "tests/integration/WebhookReceiver.h"

namespace {

using namespace zvtest;
using nlohmann::json;
using Integration::WebhookDispatcher;

TEST(WebhookUrl, RulesTable)
{
    ScopedEnv strict("ZV_ALLOW_PRIVATE_TARGETS", "0");
    struct Case {
        std::string url;
        std::string error;  // "" when accepted
    };
    // The fixed part has 20 characters, so with 2030 more the URL is 2050 long, just over the
    // limit of 2048.
    const std::string long_url = "https://example.com/" + std::string(2030, 'a');
    // The scheme is matched in lower case alone, while the local host names are refused in any
    // case. A colon with no digits after it is an error and does not mean the default port.
    const Case cases[] = {
        {"https://example.com/hook", ""},
        {"https://8.8.8.8/", ""},
        {"https://[2001:4860::8888]:8443/x", ""},
        {"https://240.0.0.1/", "private or local webhook addresses are not allowed"},
        {"http://example.com/", "webhook URL must use https:// and be no longer than 2048 characters"},
        {"HTTPS://example.com/", "webhook URL must use https:// and be no longer than 2048 characters"},
        {long_url, "webhook URL must use https:// and be no longer than 2048 characters"},
        {"https://exa mple.com/", "webhook URL contains forbidden characters"},
        {"https://example.com/#frag", "webhook URL contains forbidden characters"},
        {"https://user@example.com/", "webhook URL authority is invalid"},
        {"https:///path", "webhook URL authority is invalid"},
        {"https://[]/", "webhook URL has an invalid IPv6 host"},
        {"https://[::1/", "webhook URL has an invalid IPv6 host"},
        {"https://[2001:db8::1]x/", "webhook URL port is invalid"},
        {"https://2001:db8::1/", "IPv6 webhook hosts must use brackets"},
        {"https://example.com:/", "webhook URL host or port is invalid"},
        {"https://example.com:8a/", "webhook URL host or port is invalid"},
        {"https://example.com:0/", "webhook URL port is outside the valid range"},
        {"https://example.com:70000/", "webhook URL port is outside the valid range"},
        {"https://LocalHost/", "local webhook hosts are not allowed"},
        {"https://printer.LOCAL/", "local webhook hosts are not allowed"},
    };
    for (const auto& c : cases) {
        std::string error;
        // The error text must stay empty for an accepted URL, so both results are checked in every
        // case.
        EXPECT_EQ(Integration::ValidateUrl(c.url, error), c.error.empty()) << c.url;
        EXPECT_EQ(error, c.error) << c.url;
    }
    // Literal addresses that no webhook may reach; with the setting on they are allowed.
    const char* refused[] = {"127.0.0.1",      "10.1.2.3",         "172.16.0.1",      "192.168.1.1",
                             "169.254.1.1",    "100.64.0.1",       "198.18.0.1",      "224.0.0.1",
                             "0.0.0.0",        "[::]",             "[::1]",           "[::ffff:192.168.1.1]",
                             "[::ffff:127.0.0.1]", "[fe80::1]",    "[fec0::1]",       "[fc00::1]",
                             "[fd12::1]",      "[ff02::1]",        "[64:ff9b::a00:1]", "[2002:c0a8:101::1]",
                             "255.255.255.255", "192.0.0.1",       "203.0.113.9",     "[64:ff9b:1::a00:1]",
                             "[2001::1]",      "[2001:db8::1]",    "[100::1]",        "[::ffff:240.0.0.1]"};
    for (const char* host : refused) {
        std::string error;
        EXPECT_FALSE(Integration::ValidateUrl(std::string("https://") + host + "/", error)) << host;
        EXPECT_EQ(error, "private or local webhook addresses are not allowed") << host;
    }
    // Replaces the strict value set above; being declared later, it is also undone first.
    ScopedEnv lenient("ZV_ALLOW_PRIVATE_TARGETS", "1");
    std::string error;
    EXPECT_TRUE(Integration::ValidateUrl("https://127.0.0.1:8443/hook", error)) << error;
}

TEST(WebhookUrl, PartsOfTheTarget)
{
    struct Case {
        std::string url, host, port, path, authority;
    };
    // An empty path becomes "/", also in front of a query. The host loses its IPv6 brackets, as a
    // resolver wants it, while the authority keeps them; the authority names the port when it is
    // not 443.
    const Case cases[] = {
        {"https://example.com?x=1", "example.com", "443", "/?x=1", "example.com"},
        {"https://example.com", "example.com", "443", "/", "example.com"},
        {"https://example.com:8443/a/b?c=d", "example.com", "8443", "/a/b?c=d", "example.com:8443"},
        {"https://[2001:db8::1]:9000/h", "2001:db8::1", "9000", "/h", "[2001:db8::1]:9000"},
    };
    for (const auto& c : cases) {
        Integration::ParsedUrl p;
        std::string error;
        ASSERT_TRUE(Integration::ParseUrl(c.url, p, error)) << c.url << error;
        EXPECT_EQ(p.host, c.host);
        EXPECT_EQ(p.port, c.port);
        EXPECT_EQ(p.path, c.path);
        EXPECT_EQ(p.authority, c.authority);
    }
}

// Names (not literals) that resolve to private addresses pass the URL check but are refused
// before any connection is made.
TEST(WebhookUrl, NamesResolvingToPrivateAddressesAreNeverConnected)
{
    TestPki pki;
    WebhookReceiver receiver(pki);
    ScopedEnv strict("ZV_ALLOW_PRIVATE_TARGETS", "0");
    // The receiver's certificate is trusted here, so a TLS failure cannot be what keeps the
    // request away.
    ScopedEnv ca("SSL_CERT_FILE", pki.ca);
    for (const std::string host : {"127.1", "2130706433", "0x7f000001"}) {
        const std::string url = "https://" + host + ":" + std::to_string(receiver.port()) + "/hook";
        std::string error;
        EXPECT_TRUE(Integration::ValidateUrl(url, error)) << url << error;
        Integration::Delivery d{"wh_x", 1, "recording.ready", "{}", 1, url, "0123456789abcdef"};
        const auto r = Integration::DeliverWebhook(d, 1700000000);
        // Status 0 stands for no HTTP reply at all.
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.error, "webhook URL resolved to a private or local address") << url;
    }
    // The URLs name the port of this running receiver, so a request that got through would be
    // recorded here.
    EXPECT_TRUE(receiver.Requests().empty());
}

// A dispatcher on a fresh integration database with one partner (client 7) subscribed to a real
// receiver; the clock is the test's.
class Dispatcher : public ::testing::Test {
protected:
    static constexpr std::int64_t kPartner = 7;
    static constexpr const char* kSecret = "s3cret-signing-key-0123";

    // The order matters: the tables must exist before the subscription is saved, and the
    // subscription before a test enqueues, since an event without a subscriber is not stored.
    void SetUp() override
    {
        {
            db::connection con(db::dbms::sqlite, db_path_);
            Integration::EnsureSchema(con);
        }
        Subscribe(receiver_.Url("/hook?src=zv"), true);
        ASSERT_TRUE(dispatcher_.Open(db_path_));
    }

    // Tests call this again for the same partner to change the URL or to switch the subscription
    // off. The event filter is a JSON array of event types.
    void Subscribe(const std::string& url, bool enabled)
    {
        db::connection con(db::dbms::sqlite, db_path_);
        Integration::WebhookStore store(con);
        ASSERT_TRUE(store.SaveSubscription(kPartner, {url, kSecret, R"(["recording.ready"])", enabled, now_}, now_));
    }

    // The columns of a delivery that the tests check, in the order in which Get selects them.
    struct Row {
        std::string status;
        int attempts = 0;
        std::int64_t next_attempt_at = 0;
        int last_status = 0;
        std::string last_error;
    };
    // Opens a connection of its own, so it sees what the dispatcher has committed. No value means
    // that there is no such row, which is how the tests notice a purge.
    std::optional<Row> Get(const std::string& id)
    {
        db::connection con(db::dbms::sqlite, db_path_);
        db::query q(con);
        q.prepare("select status, attempts, next_attempt_at, last_status, last_error from webhook_deliveries "
                  "where id = ?");
        q.set(0, id);
        if (!q.step())
            return std::nullopt;
        return Row{q.get_string(0), q.get_int32(1), q.get_int64(2), q.get_int32(3), q.get_string(4)};
    }
    int CountRows()
    {
        db::connection con(db::dbms::sqlite, db_path_);
        db::query q(con);
        q.prepare("select count(*) from webhook_deliveries");
        q.step();
        return q.get_int32(0);
    }
    // The id is computed from partner, event type and key, so the row can be found without a
    // search. EXPECT is used because ASSERT cannot stand in a function that returns a value.
    std::string Enqueue(const std::string& key)
    {
        EXPECT_TRUE(dispatcher_.Enqueue(kPartner, "recording.ready", key, R"({"k":")" + key + R"("})"));
        return WebhookDispatcher::DeliveryId(kPartner, "recording.ready", key);
    }

    // Members are built in this order, and later ones use earlier ones: the certificates come
    // before the variable and the receiver that need them, the directory before the path, and the
    // clock value before the dispatcher.
    TestPki pki_;
    ScopedEnv ca_{"SSL_CERT_FILE", pki_.ca};
    ScopedEnv private_{"ZV_ALLOW_PRIVATE_TARGETS", "1"};
    WebhookReceiver receiver_{pki_};
    TempDir dir_;
    std::string db_path_ = (dir_ / "integration.db").string();
    std::int64_t now_ = 1767323045;  // 2026-01-02T03:04:05Z
    // The clock function reads now_ at every call, so a test moves the dispatcher's time by
    // changing the member, without sleeping.
    WebhookDispatcher dispatcher_{Common::SystemLog(), Common::ErrorLog(), [this] { return now_; }};
};

TEST_F(Dispatcher, SignedPostCheckedWithOpenssl)
{
    // The keys are given as b, a on purpose: the body sent below has them sorted.
    ASSERT_TRUE(dispatcher_.Enqueue(kPartner, "recording.ready", "rec-1", R"({"b":1,"a":"x"})"));
    ASSERT_TRUE(dispatcher_.ProcessNext());
    // The delivery is over when ProcessNext returns, but the receiver writes its file in another
    // process, so its record may come a little later.
    ASSERT_TRUE(receiver_.WaitForRequests(1));
    const auto req = receiver_.Requests().at(0);

    // The id is "wh_" and the first 32 hex digits of the SHA-256 of partner, event type and key
    // joined by newlines. Openssl computes it here, so an error in the program's own digest would
    // show.
    const std::string expected_id =
        "wh_" + zvtest::Run({"sh", "-c", "printf '7\\nrecording.ready\\nrec-1' | openssl dgst -sha256 -r"}).out.substr(0, 32);
    const std::string body = req["body"];
    // The exact text is compared, not parsed JSON, because the signature covers these very bytes.
    // created_at is the test clock's starting value.
    EXPECT_EQ(body, R"({"created_at":"2026-01-02T03:04:05Z","data":{"a":"x","b":1},"id":")" + expected_id +
                        R"(","type":"recording.ready"})");
    EXPECT_EQ(req["target"], "/hook?src=zv");

    std::vector<std::string> names;
    for (const auto& h : req["headers"])
        names.push_back(h[0]);
    // Pins the order of the headers as well as their names, so adding or moving one fails here.
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent", "Content-Type", "Accept", "Connection",
                                               "X-Zentrovia-Event", "X-Zentrovia-Delivery", "X-Zentrovia-Timestamp",
                                               "X-Zentrovia-Signature", "Content-Length"}));
    EXPECT_EQ(WebhookReceiver::Header(req, "Host"), "127.0.0.1:" + std::to_string(receiver_.port()));
    EXPECT_EQ(WebhookReceiver::Header(req, "X-Zentrovia-Delivery"), expected_id);
    EXPECT_EQ(WebhookReceiver::Header(req, "X-Zentrovia-Event"), "recording.ready");
    const std::string timestamp = WebhookReceiver::Header(req, "X-Zentrovia-Timestamp");
    // The signature, computed independently over "<timestamp>.<body>".
    TempDir tmp;
    WriteFile(tmp / "signed", timestamp + "." + body);
    const auto mac = zvtest::Run({"openssl", "dgst", "-sha256", "-hmac", kSecret, "-r", (tmp / "signed").string()});
    ASSERT_EQ(mac.exit_code, 0) << mac.err;
    // With -r openssl prints the digest first and the file name after it; the 64 characters are
    // the 32 bytes of the HMAC in hex.
    EXPECT_EQ(WebhookReceiver::Header(req, "X-Zentrovia-Signature"), "sha256=" + mac.out.substr(0, 64));

    const auto row = Get(expected_id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, "delivered");
    EXPECT_EQ(row->attempts, 1);
    EXPECT_EQ(row->last_status, 200);

    // The same event again stores nothing and sends nothing.
    EXPECT_TRUE(dispatcher_.Enqueue(kPartner, "recording.ready", "rec-1", R"({"b":2})"));
    EXPECT_FALSE(dispatcher_.ProcessNext());
    EXPECT_EQ(CountRows(), 1);
}

TEST_F(Dispatcher, RetryScheduleUntilDeliveredOrGivenUp)
{
    // One status is used per request: the first six serve delivery "a", with five failures and
    // then a success, and the other six serve "b".
    receiver_.Control({{"statuses", {500, 500, 500, 500, 500, 200, 500, 500, 500, 500, 500, 500}}});
    const std::string id = Enqueue("a");
    // After attempt n the wait is delays[n - 1] seconds. There are five waits, so the sixth
    // attempt is the last.
    const std::int64_t delays[] = {10, 30, 120, 600, 1800};
    for (int attempt = 1; attempt <= 5; ++attempt) {
        ASSERT_TRUE(dispatcher_.ProcessNext()) << attempt;
        auto row = Get(id);
        ASSERT_EQ(row->status, "retry");
        EXPECT_EQ(row->attempts, attempt);
        EXPECT_EQ(row->next_attempt_at, now_ + delays[attempt - 1]);
        EXPECT_EQ(row->last_status, 500);
        // Tests both sides of the due time: after the first failure nothing goes at 9 seconds, and
        // at exactly 10 the delivery is due again.
        now_ += delays[attempt - 1] - 1;
        EXPECT_FALSE(dispatcher_.ProcessNext()) << "not due yet";
        now_ += 1;
    }
    ASSERT_TRUE(dispatcher_.ProcessNext());
    EXPECT_EQ(Get(id)->status, "delivered");
    EXPECT_EQ(Get(id)->attempts, 6);

    // Six transient failures give the delivery up.
    const std::string other = Enqueue("b");
    for (int attempt = 1; attempt <= 6; ++attempt) {
        ASSERT_TRUE(dispatcher_.ProcessNext());
        // 1800 is the longest wait, so this step makes the next attempt due whichever wait
        // applies.
        now_ += 1800;
    }
    EXPECT_EQ(Get(other)->status, "failed");
    EXPECT_EQ(Get(other)->attempts, 6);
    // The clock has moved on by another 1800 seconds, so finding nothing shows that "failed" is
    // final and not a longer wait.
    EXPECT_FALSE(dispatcher_.ProcessNext());
}

TEST_F(Dispatcher, PermanentAndTransientStatuses)
{
    struct Case {
        int status;
        std::string reason;
        std::string body;
        std::string outcome;
        std::string error;
    };
    // 400, 404 and 410 end the delivery after one attempt; 408, 425, 429, 301 and 503 are tried
    // again. The stored error is the body if there is one, otherwise the reason phrase, cut to 512
    // characters: the body of 600 shows the cut.
    const Case cases[] = {
        {404, "Not Found", "no such hook", "failed", "no such hook"},
        {400, "", "", "failed", "Bad Request"},
        {410, "Gone Away", "", "failed", "Gone Away"},
        {408, "Request Timeout", "", "retry", "Request Timeout"},
        {425, "Too Early", "", "retry", "Too Early"},
        {429, "Too Many Requests", "", "retry", "Too Many Requests"},
        {301, "Moved Permanently", "", "retry", "Moved Permanently"},
        {503, "Service Unavailable", std::string(600, 'e'), "retry", std::string(512, 'e')},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The whole control file is replaced for each case, before the event is queued, so the
        // answer belongs to this case's request.
        receiver_.Control({{"statuses", {c.status}}, {"reason", c.reason}, {"body", c.body}});
        const std::string id = Enqueue("k" + std::to_string(n++));
        ASSERT_TRUE(dispatcher_.ProcessNext()) << c.status;
        const auto row = Get(id);
        EXPECT_EQ(row->status, c.outcome) << c.status;
        EXPECT_EQ(row->last_status, c.status);
        EXPECT_EQ(row->last_error, c.error) << c.status;
        now_ += 4000;  // past every retry, so the next case's row is the oldest due only after this
        if (row->status == "retry") {
            // Leave it out of the following cases.
            db::connection con(db::dbms::sqlite, db_path_);
            db::query q(con);
            // The first retry is due after 10 seconds and the clock has moved by 4000, so the next
            // ProcessNext could take this row instead of the new case's.
            q.prepare("update webhook_deliveries set status = 'cancelled' where id = ?");
            q.set(0, id);
            q.step();
        }
    }
    // A receiver that is not there: no reply (status 0), retried.
    Subscribe("https://127.0.0.1:" + std::to_string(FreePort()) + "/hook", true);
    const std::string id = Enqueue("gone");
    ASSERT_TRUE(dispatcher_.ProcessNext());
    EXPECT_EQ(Get(id)->status, "retry");
    EXPECT_EQ(Get(id)->last_status, 0);
    // Compares the beginning alone, since the rest of the message comes from the failed connection
    // and may differ between systems.
    EXPECT_EQ(Get(id)->last_error.rfind("connect failed: ", 0), 0u) << Get(id)->last_error;
}

// A delivery cancelled after the worker found it due but before it claimed it (the partner
// switched its subscription off in between) is neither sent nor marked; the next one due goes.
TEST_F(Dispatcher, ADeliveryCancelledBeforeItsClaimIsNeitherSentNorOverwritten)
{
    const std::string cancelled = Enqueue("a");
    // One second apart, so that "a" is the older delivery and is picked first.
    now_ += 1;
    const std::string next = Enqueue("b");
    {
        // The cancellation lands right at the claim of "a": the claim's update finds the row
        // cancelled, as when the cancel commits between the two statements.
        db::connection con(db::dbms::sqlite, db_path_);
        db::query q(con);
        // The trigger fires when the dispatcher sets "a" to sending. Its inner update stores
        // "cancelled", which does not meet the condition again, and raise(ignore) then drops the
        // dispatcher's own update while keeping the inner one. The claim therefore changes no row.
        ASSERT_EQ(q.prepare("create trigger cancel_first before update of status on webhook_deliveries "
                            "when new.status = 'sending' and old.id = '" + cancelled + "' begin "
                            "update webhook_deliveries set status = 'cancelled' where id = old.id; "
                            "select raise(ignore); end"),
                  db::result::ok)
            << con.get_error_message();
        q.step();
        ASSERT_EQ(q.last_result(), db::result::done) << con.get_error_message();
    }
    // One call is enough: after losing the claim on "a" it goes on to "b" instead of returning.
    ASSERT_TRUE(dispatcher_.ProcessNext());
    ASSERT_TRUE(receiver_.WaitForRequests(1));
    EXPECT_EQ(WebhookReceiver::Header(receiver_.Requests().at(0), "X-Zentrovia-Delivery"), next);
    EXPECT_EQ(Get(cancelled)->status, "cancelled");
    // A lost claim does not count as an attempt.
    EXPECT_EQ(Get(cancelled)->attempts, 0);
    EXPECT_EQ(Get(next)->status, "delivered");
    EXPECT_FALSE(dispatcher_.ProcessNext());
    EXPECT_EQ(receiver_.Requests().size(), 1u);
}

TEST_F(Dispatcher, EnqueueNeedsAnObjectAndAnEnabledSubscription)
{
    // False stands for bad input: data that is not a JSON object, a client id of 0 or an empty
    // event type.
    EXPECT_FALSE(dispatcher_.Enqueue(kPartner, "recording.ready", "x", "[]"));
    EXPECT_FALSE(dispatcher_.Enqueue(kPartner, "recording.ready", "x", "{not json"));
    EXPECT_FALSE(dispatcher_.Enqueue(0, "recording.ready", "x", "{}"));
    EXPECT_FALSE(dispatcher_.Enqueue(kPartner, "", "x", "{}"));
    // Having no enabled subscription is not an error: the event is dropped and the result is true,
    // so the row count at the end is what shows that nothing was stored.
    EXPECT_TRUE(dispatcher_.Enqueue(99, "recording.ready", "x", "{}"));  // nobody subscribed
    Subscribe(receiver_.Url(), false);
    EXPECT_TRUE(dispatcher_.Enqueue(kPartner, "recording.ready", "x", "{}"));
    EXPECT_EQ(CountRows(), 0);
}

TEST_F(Dispatcher, OpenRepeatsCutAttemptsAndPurgesOldFinishedRows)
{
    {
        // The rows are written straight into the table, because Enqueue cannot make finished,
        // interrupted or old ones.
        db::connection con(db::dbms::sqlite, db_path_);
        const std::int64_t day = 86400;
        struct Seed {
            const char* id;
            const char* status;
            std::int64_t created;
        };
        // The ages of 29 and 31 days lie on either side of the limit for finished rows. The
        // pending row is older than both but unfinished, so its age must not remove it.
        const Seed seeds[] = {{"cut", "sending", now_ - 100},           {"old-delivered", "delivered", now_ - 31 * day},
                              {"old-failed", "failed", now_ - 31 * day},  {"old-cancelled", "cancelled", now_ - 31 * day},
                              {"young", "delivered", now_ - 29 * day},    {"old-pending", "pending", now_ - 40 * day}};
        for (const auto& s : seeds) {
            db::query q(con);
            q.prepare("insert into webhook_deliveries(id, client_id, event_type, event_key, payload, status, attempts, "
                      "next_attempt_at, created_at) values (?, 7, 'recording.ready', ?, '{}', ?, 2, ?, ?)");
            q.set(0, s.id);
            q.set(1, s.id);
            q.set(2, s.status);
            // The next attempt lies 5000 seconds ahead, so finding it at now_ afterwards proves
            // that Open moved it.
            q.set(3, now_ + 5000);
            q.set(4, s.created);
            q.step();
        }
    }
    // SetUp has opened this database already; opening it again acts like a restart. A row still
    // marked "sending" then belongs to an attempt that was cut off, and without this step nothing
    // would pick it up.
    ASSERT_TRUE(dispatcher_.Open(db_path_));
    EXPECT_EQ(Get("cut")->status, "retry");
    EXPECT_EQ(Get("cut")->next_attempt_at, now_);
    // The cut attempt was counted before, so Open leaves the count at 2 and the repeat below makes
    // it 3.
    EXPECT_EQ(Get("cut")->attempts, 2);
    EXPECT_FALSE(Get("old-delivered"));
    EXPECT_FALSE(Get("old-failed"));
    EXPECT_FALSE(Get("old-cancelled"));
    EXPECT_TRUE(Get("young"));
    EXPECT_TRUE(Get("old-pending"));
    // Just "cut" is due now, as the old pending row still waits for its 5000 seconds.
    ASSERT_TRUE(dispatcher_.ProcessNext());
    EXPECT_EQ(Get("cut")->status, "delivered");
    EXPECT_EQ(Get("cut")->attempts, 3);
}

}  // namespace
