// The Web Push sender against a local HTTPS push service (npm, trusted through SSL_CERT_FILE):
// every captured request is decrypted by http_ece and its VAPID token verified by jose, with keys
// made by web-push; the service's answers, refused endpoints and the bounded queue.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <thread>

#include "foundation/ServerConfig.h"
#include "foundation/Config.h"
#include "foundation/Db.h"
#include "foundation/Log.h"
#include "foundation/Text.h"
#include "notify/PushNotificationSender.h"
#include "notify/WebPushCrypto.h"
#include "tests/hub/LogCapture.h"
#include "tests/support/Peers.h"
#include "tests/support/SqliteFile.h"
#include "tests/support/WebPushPeers.h"

using namespace std::chrono_literals;
using nlohmann::json;
using Processor::PushNotificationSender;

namespace {

// Each test gets its own directory with a fresh SQLite database, a new key set and a new test CA,
// so no rows or keys pass from one test to the next. The sender under test is given only the path
// of the database and reads the rows itself. It sends in the background, so a test learns of its
// progress from the captured log lines and from the requests the local service recorded.
class PushTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        db::connection con(db::dbms::sqlite, Db());
        db::query q(con);
        // The key covers client and endpoint together: two clients may share an endpoint, but the
        // same pair cannot be inserted twice. A fatal failure here makes gtest skip the test body,
        // so no test runs without its table.
        ASSERT_EQ(q.prepare("create table push_subscriptions (client_id integer not null, endpoint text not null, "
                            "p256dh text, auth text, permission text, updated_at integer not null default 0, "
                            "provider text not null default 'webpush', primary key(client_id, endpoint))"),
                  db::result::ok);
        q.step();
    }

    std::string Db() const { return (dir_ / "main.db").string(); }

    // Empty key arguments stand for the fixture's valid keys. This helper therefore can't store an
    // empty secret; a test that needs one has to update the row afterwards.
    void Subscribe(std::int64_t client, const std::string& endpoint, std::string p256dh = {}, std::string auth = {},
                   const std::string& permission = "granted", const std::string& provider = "webpush")
    {
        // A connection of its own for each call, closed on return, so the row is committed and
        // visible to the sender, which opens the same file by its path.
        db::connection con(db::dbms::sqlite, Db());
        db::query q(con);
        q.prepare("insert into push_subscriptions (client_id, endpoint, p256dh, auth, permission, provider) values "
                  "(?, ?, ?, ?, ?, ?)");
        q.set(0, static_cast<long long>(client));
        q.set(1, endpoint);
        q.set(2, p256dh.empty() ? keys_.p256dh() : p256dh);
        q.set(3, auth.empty() ? keys_.auth() : auth);
        q.set(4, permission);
        q.set(5, provider);
        q.step();
        // A duplicate of client and endpoint ends up here as a failure. The assertion leaves only
        // this helper: the test is marked failed, but its body goes on.
        ASSERT_EQ(q.last_result(), db::result::done);
    }

    std::vector<std::string> Endpoints(std::int64_t client) const
    {
        db::connection con(db::dbms::sqlite, Db());
        db::query q(con);
        // SQLite's default collation compares bytes, as std::sort does for std::string, so the
        // result can be compared directly with a sorted vector.
        q.prepare("select endpoint from push_subscriptions where client_id = ? order by endpoint");
        q.set(0, static_cast<long long>(client));
        std::vector<std::string> out;
        while (q.step())
            out.push_back(q.get_string(0));
        return out;
    }

    // A sender on these [Push] and [Network] lines (private targets allowed unless given).
    std::unique_ptr<PushNotificationSender> Sender(const std::string& push_lines,
                                                   const std::string& network_lines = "AllowPrivateTargets = 1\n")
    {
        // The lines are joined as they stand, so push_lines must end with a line break; without it
        // "[Network]" would stick to the last setting. The same file is rewritten by every call,
        // and the last call decides what the configuration reads next.
        zvtest::WriteFile(dir_ / "zvserver.conf", "[Push]\n" + push_lines + "[Network]\n" + network_lines);
        kiv::config::use_ini_file((dir_ / "zvserver.conf").string());
        auto sender = std::make_unique<PushNotificationSender>(Common::SystemLog(), Common::ErrorLog());
        // The settings are read only after use_ini_file has named the new file; in the other order
        // the sender would get the configuration of an earlier call.
        sender->Configure(Common::ServerConfig::Read().push);
        return sender;
    }
    // Both VAPID keys come from the same pair, which the sender compares. The text ends with a
    // line break so that a test can append further [Push] lines to it.
    std::string Keys() const
    {
        return "Enabled = 1\nVapidPrivateKey = " + keys_.vapid_private() +
               "\nVapidPublicKey = " + keys_.vapid_public() + "\n";
    }
    // Waits until at least n captured lines hold the fragment. More than n also passes, so tests
    // that need an exact number check logs_.Count afterwards.
    bool WaitLog(const std::string& fragment, size_t n, std::chrono::milliseconds timeout = 30s) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (logs_.Count(fragment) < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        // Counted once more after the loop, so a line that came in during the last sleep before
        // the deadline is still accepted.
        return logs_.Count(fragment) >= n;
    }

    // Declared first and so destroyed last: the directory with the database and the configuration
    // file is still there while the other members are taken down.
    zvtest::TempDir dir_;
    zvtest::LogCapture logs_;
    zvtest::WebPushKeys keys_;
    zvtest::TestPki pki_;
};

// A TCP port on loopback that takes connections (the kernel completes them) and never speaks: a
// push service that never begins its TLS handshake.
class SilentService {
public:
    SilentService()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zero-initialised, so the port is 0 and the kernel picks a free one on bind. Tests
        // running side by side can't collide on a fixed number.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // getsockname comes last because the chosen port is known only after bind. If a step
        // fails, port_ stays 0, and the test checks for that before using the endpoint. Nothing
        // calls accept: connections rest in the backlog, whose 128 places are well above the
        // sixteen subscriptions that point here.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, 128) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~SilentService() { ::close(fd_); }
    // A copy would close the same descriptor a second time, possibly after the number had been
    // given to another socket.
    SilentService(const SilentService&) = delete;
    SilentService& operator=(const SilentService&) = delete;
    std::string Endpoint(const std::string& path) const
    {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace

// The whole path of one notification: row, encryption, token, HTTP request, logged answer. The
// checks use the peer implementations and not the sender's own code, so an error made alike in
// encrypting and decrypting can't hide.
TEST_F(PushTest, NotificationDecryptsAndItsTokenVerifiesIndependently)
{
    // Declared before the service and the sender, so the test CA is trusted before the first
    // handshake and, since locals are destroyed in reverse order, until the sender is gone.
    zvtest::ScopedEnv trust("SSL_CERT_FILE", pki_.ca);
    zvtest::PushService service(pki_);
    auto sender = Sender(Keys() + "TTL = 120\nSubject = ops@example.org\n");
    ASSERT_TRUE(sender->Enabled());
    Subscribe(7, service.Endpoint("/push/abc?x=1"));
    // Both answers come from the same table: client 7 has the one row just stored, client 8 has
    // none.
    ASSERT_TRUE(sender->HasSubscriptions(Db(), 7));
    EXPECT_FALSE(sender->HasSubscriptions(Db(), 8));

    // Taken before the call to give the lower bound for the expiry claim. The time of sending lies
    // somewhere between this value and the second reading below, so the claim is checked against a
    // range and not against one number.
    const auto before = std::time(nullptr);
    sender->SendToClientAsync(Db(), 7, "Входящий звонок", "Алиса звонит вам", "/", "call", json(nullptr));
    const auto requests = service.WaitForRequests(1, 30s);
    ASSERT_EQ(requests.size(), 1u) << zvtest::Dump(logs_.Lines());
    const auto& r = requests[0];
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["path"], "/push/abc?x=1");

    const auto checked = zvtest::VerifyPushRequest(keys_, r);
    // Compared as text, not as parsed JSON: nlohmann::json keeps object keys sorted, so the order
    // is fixed at body, client_id, title, type, url. The null data argument adds no field.
    const std::string payload =
        R"({"body":"Алиса звонит вам","client_id":7,"title":"Входящий звонок","type":"call","url":"/"})";
    EXPECT_EQ(checked["payload"], payload);
    EXPECT_EQ(checked["header"], (json{{"typ", "JWT"}, {"alg", "ES256"}}));
    // The audience is the origin only, without path or query, and it names the port because that
    // is not 443.
    EXPECT_EQ(checked["claims"]["aud"], "https://127.0.0.1:" + std::to_string(service.port()));
    EXPECT_EQ(checked["claims"]["sub"], "mailto:ops@example.org");
    const auto exp = checked["claims"]["exp"].get<std::int64_t>();
    // The token lives 3600 seconds from sending, whatever the TTL setting is. TTL = 120 shows up
    // only in the TTL header.
    EXPECT_GE(exp, before + 3600);
    EXPECT_LE(exp, std::time(nullptr) + 3600);
    EXPECT_EQ(checked["k"], keys_.vapid_public());

    EXPECT_EQ(zvtest::PushHeader(r, "Host"), "127.0.0.1");
    EXPECT_EQ(zvtest::PushHeader(r, "TTL"), "120");
    EXPECT_EQ(zvtest::PushHeader(r, "Content-Type"), "application/octet-stream");
    EXPECT_EQ(zvtest::PushHeader(r, "Content-Encoding"), "aes128gcm");
    EXPECT_EQ(zvtest::PushHeader(r, "Crypto-Key"), "p256ecdsa=" + keys_.vapid_public());
    EXPECT_EQ(zvtest::PushHeader(r, "User-Agent"), "Zentrovia-Push/1.0");
    // The aes128gcm body is a header of 86 bytes (16 salt, 4 record size, 1 key length, 65 public
    // key), then the payload, then 17 bytes (one delimiter and a 16-byte tag). payload.size()
    // counts bytes, so each Cyrillic letter adds two.
    EXPECT_EQ(Common::fromBase64(r["body"].get<std::string>()).size(), 86 + payload.size() + 17);
    // The service records the request before the sender has handled the answer, so this line has
    // to be waited for.
    EXPECT_TRUE(WaitLog("HTTP response (status: 201", 1));
}

// One client with twelve rows, each taking another way through the sender. One bad subscription
// must not stop the others, so a single call has to reach all eight usable ones.
TEST_F(PushTest, AnswersOfThePushServiceAndUnusableSubscriptions)
{
    zvtest::ScopedEnv trust("SSL_CERT_FILE", pki_.ca);
    // A path with no entry gets the service's default answer, 201. "/garbled" returns a status
    // line with no status. "/held" answers properly but keeps the connection open, so the sender's
    // TLS close gets no reply.
    zvtest::PushService service(pki_, {{"/s404", {{"status", 404}}},
                                       {"/s410", {{"status", 410}}},
                                       {"/s413", {{"status", 413}}},
                                       {"/s429", {{"status", 429}}},
                                       {"/s503", {{"status", 503}}},
                                       {"/garbled", {{"raw", "HTTP/1.1"}}},
                                       {"/held", {{"raw", "HTTP/1.1 201 Created\r\n\r\n"}, {"hold", true}}}});
    auto sender = Sender(Keys());
    for (const char* path : {"/s200", "/s404", "/s410", "/s413", "/s429", "/s503", "/garbled", "/held"})
        Subscribe(3, service.Endpoint(path));
    // Never used: another provider, no permission, an empty secret; refused: plain http.
    Subscribe(3, service.Endpoint("/fcm"), {}, {}, "granted", "fcm");
    Subscribe(3, service.Endpoint("/denied"), {}, {}, "denied");
    // Well formed, and it points at a live port, but the scheme is not https. The sender logs it
    // as an invalid endpoint and sends nothing there.
    Subscribe(3, "http://127.0.0.1:" + std::to_string(service.port()) + "/plain");
    {
        db::connection con(db::dbms::sqlite, Db());
        db::query q(con);
        // Subscribe replaces an empty secret with a valid one, so the row is emptied directly.
        // That is why "/s200" appears in the table at the end but not among the requests.
        q.prepare("update push_subscriptions set auth = '' where endpoint like '%/s200'");
        q.step();
        Subscribe(3, service.Endpoint("/s201"));
    }

    // Fields of the data object go into the payload beside the fixed ones and win on a clash:
    // "title" replaces "t", and "thread" is added.
    sender->SendToClientAsync(Db(), 3, "t", "b", "/u", "chat", json{{"title", "replaced"}, {"thread", 5}});
    // The sends finish in no fixed order, so all three kinds of outcome are waited for before
    // anything is compared. The two lines with 201 belong to "/s201" and "/held".
    ASSERT_TRUE(WaitLog("PushNotificationSender send failed", 5)) << zvtest::Dump(logs_.Lines());
    ASSERT_TRUE(WaitLog("expired subscription removed", 2));
    ASSERT_TRUE(WaitLog("HTTP response (status: 201", 2));

    std::vector<std::string> paths;
    for (const auto& r : service.Requests())
        paths.push_back(r["path"]);
    // Sorted because the order of arrival is not part of what is promised.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths,
              (std::vector<std::string>{"/garbled", "/held", "/s201", "/s404", "/s410", "/s413", "/s429", "/s503"}));
    // Any request will do, since all subscriptions of one client get the same payload, each
    // encrypted for itself.
    const auto any = service.Requests().at(0);
    EXPECT_EQ(zvtest::VerifyPushRequest(keys_, any)["payload"],
              R"({"body":"b","client_id":3,"thread":5,"title":"replaced","type":"chat","url":"/u"})");

    // 404 and 410 delete the subscription; every other failure keeps it.
    const auto p = [&](const std::string& path) { return service.Endpoint(path); };
    auto left = Endpoints(3);
    // Twelve rows less the two that were removed leaves ten. Rows the sender skips or refuses,
    // such as "/denied" and the plain http one, stay as well.
    std::vector<std::string> expected = {p("/denied"), p("/fcm"),  p("/garbled"), p("/held"), p("/s200"),
                                         p("/s201"),   p("/s413"), p("/s429"),    p("/s503"),
                                         "http://127.0.0.1:" + std::to_string(service.port()) + "/plain"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    EXPECT_EQ(logs_.Count("PushNotificationSender invalid endpoint URL (client_id: 3)"), 1u);
    EXPECT_EQ(logs_.Count("HTTP response parse failed"), 1u);
    // Exactly one line for each status: these answers are not tried again within the same job.
    for (const char* status : {"413", "429", "503"})
        EXPECT_EQ(logs_.Count(std::string("HTTP response (status: ") + status), 1u) << status;
    // A service that never answers the close notification has its notification all the same, with a
    // warning; the services that close in order give none.
    EXPECT_EQ(logs_.Find("TLS shutdown error").size(), 1u) << zvtest::Dump(logs_.Lines());
    EXPECT_TRUE(logs_.Has("PushNotificationSender TLS shutdown error (endpoint_host: 127.0.0.1, error: Connection "
                          "timed out)"))
        << zvtest::Dump(logs_.Lines());
}

// Each case spoils one thing and leaves the other in order, so the failure can come only from
// that: first the address is refused while the CA is trusted, then the CA is unknown while the
// address is allowed.
TEST_F(PushTest, RefusedTargetsAndUntrustedServices)
{
    zvtest::PushService service(pki_);
    struct Case {
        const char* name;
        bool trust_ca;
        bool allow_private;
        // The log fragment that tells at which stage the send ended. A forbidden address is
        // refused while resolving, before any TLS; an unknown CA is noticed only in the handshake.
        std::string failure;
    } cases[] = {
        {"loopback without AllowPrivateTargets", true, false, "resolve error"},
        {"certificate from an unknown CA", false, true, "TLS handshake error"},
    };
    Subscribe(5, service.Endpoint("/x"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the "send failed" line of the first case would satisfy the wait of the
        // second at once.
        logs_.Clear();
        zvtest::ScopedEnv trust("SSL_CERT_FILE",
                                c.trust_ca ? std::optional<std::string>(pki_.ca) : std::optional<std::string>());
        // With the test CA no longer named, OpenSSL would still search its default directory.
        // Pointing that elsewhere keeps the result independent of the machine's certificates.
        zvtest::ScopedEnv dir_env("SSL_CERT_DIR", c.trust_ca ? std::nullopt : std::optional<std::string>("/nonexistent"));
        // A new sender for each case, made after the environment is set, with the configuration
        // file rewritten for it.
        auto sender = Sender(Keys(), c.allow_private ? "AllowPrivateTargets = 1\n" : "AllowPrivateTargets = 0\n");
        sender->SendToClientAsync(Db(), 5, "t", "b", "/", "call", json(nullptr));
        ASSERT_TRUE(WaitLog("send failed", 1)) << zvtest::Dump(logs_.Lines());
        EXPECT_TRUE(logs_.Has(c.failure)) << zvtest::Dump(logs_.Lines());
    }
    // Checked after both cases: a failed resolve and a failed handshake must each end before any
    // request, with its token, leaves the sender.
    EXPECT_TRUE(service.Requests().empty());
    // Neither failure says that the subscription has expired, so the row is kept.
    EXPECT_EQ(Endpoints(5).size(), 1u);
}

TEST_F(PushTest, AFailedWriteIsLoggedWithTheServicesHostButNotTheSubscriptionsPath)
{
    zvtest::ScopedEnv trust("SSL_CERT_FILE", pki_.ca);
    // The path of an endpoint identifies the subscription. The word SECRET in it is the mark that
    // the log lines are searched for below.
    const std::string path = "/wpush/v2/SECRET-subscription-7f3a";
    zvtest::PushService service(pki_, {{path, {{"destroy", true}}}});
    auto sender = Sender(Keys());
    Subscribe(4, service.Endpoint(path));

    // A notification far larger than the sockets' buffers: the service cuts the connection while
    // the request is still being written.
    sender->SendToClientAsync(Db(), 4, std::string(16 << 20, 't'), "b", "/", "chat", json(nullptr));
    // The title alone is 16 << 20 = 16777216 bytes, so the write can't complete into the buffers
    // before the connection is cut, and the failure comes from writing and not from reading the
    // answer.
    ASSERT_TRUE(WaitLog("PushNotificationSender send failed", 1)) << zvtest::Dump(logs_.Lines());
    // The fragment stops at "bytes: " because the number written before the cut differs from run
    // to run.
    EXPECT_EQ(logs_.Count("PushNotificationSender HTTP write error (client_id: 4, endpoint_host: 127.0.0.1, bytes: "),
              1u)
        << zvtest::Dump(logs_.Lines());
    // All captured lines are searched, not just the error, so a path printed at any other stage of
    // the send fails the test too.
    for (const auto& line : logs_.Lines())
        EXPECT_EQ(line.text.find("SECRET"), std::string::npos) << line.text;
    EXPECT_EQ(Endpoints(4).size(), 1u);
}

TEST_F(PushTest, FullQueueDropsTheOldestJobAndWarnsOnce)
{
    zvtest::ScopedEnv trust("SSL_CERT_FILE", pki_.ca);
    zvtest::PushService service(pki_, {{"/slow", {{"delay_ms", 1500}}}});
    // With one place in the queue, each new job of this client pushes out the one waiting before
    // it.
    auto sender = Sender(Keys() + "MaxQueueSize = 1\n");
    Subscribe(9, service.Endpoint("/slow"));

    sender->SendToClientAsync(Db(), 9, "1", "", "/", "chat", json(nullptr));
    // Job 1 has to leave the queue before the others are added. Otherwise it would take the single
    // place and be dropped itself, and the count would be 3.
    ASSERT_EQ(service.WaitForRequests(1, 30s).size(), 1u);  // the worker is busy with the first
    for (const char* title : {"2", "3", "4"})
        sender->SendToClientAsync(Db(), 9, title, "", "/", "chat", json(nullptr));
    // "2" takes the free place, "3" pushes out "2", "4" pushes out "3": two dropped, and "4" is
    // left waiting.
    EXPECT_EQ(sender->Dropped(), 2u);
    // The warning is written at the first drop, so it says total_dropped: 1 although two jobs are
    // lost in the end. The second drop only raises the counter.
    EXPECT_EQ(logs_.Count("PushNotificationSender queue full, oldest jobs dropped (total_dropped: 1, "
                          "max_queue_size: 1)"),
              1u);
    EXPECT_EQ(logs_.Count("queue full"), 1u);

    const auto requests = service.WaitForRequests(2, 30s);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(WaitLog("HTTP response (status: 201", 2));
    // Read again after both answers are logged: a dropped job that was sent after all would show
    // up as a third request.
    EXPECT_EQ(service.Requests().size(), 2u);
    // The survivor is the newest job, which shows that the oldest waiting one gives way and not
    // the one being added.
    EXPECT_EQ(json::parse(zvtest::VerifyPushRequest(keys_, requests[1])["payload"].get<std::string>())["title"], "4");
}

// Alice's sixteen services take connections and never speak TLS: Bob's notification leaves at
// once, beside her job; her first service costs its deadline and the others on the same service are
// skipped without a wait, as they are on her next notification.
TEST_F(PushTest, OneUsersSilentServicesHoldNoOtherUsersNotifications)
{
    zvtest::ScopedEnv trust("SSL_CERT_FILE", pki_.ca);
    zvtest::PushService service(pki_);
    SilentService silent;
    // Port 0 means that the constructor failed to bind or listen. The connections would then be
    // refused and the test would measure something else.
    ASSERT_NE(silent.port(), 0);
    for (int i = 0; i < 16; ++i)
        Subscribe(1, silent.Endpoint("/alice-" + std::to_string(i)));
    Subscribe(2, service.Endpoint("/bob"));
    auto sender = Sender(Keys());

    sender->SendToClientAsync(Db(), 1, "to alice", "", "/", "chat", json(nullptr));
    // Alice's job must already be stuck in a handshake when Bob's is added; if his were first, the
    // test would prove nothing.
    ASSERT_TRUE(WaitLog("stage handshake (client_id: 1", 1));
    sender->SendToClientAsync(Db(), 2, "to bob", "", "/", "chat", json(nullptr));
    const auto requests = service.WaitForRequests(1, 30s);
    ASSERT_EQ(requests.size(), 1u) << zvtest::Dump(logs_.Lines());
    EXPECT_EQ(requests[0]["path"], "/bob");
    // At this moment her first handshake has not yet reached its deadline, so Bob's request can't
    // have waited for it.
    EXPECT_EQ(logs_.Count("TLS handshake error (client_id: 1"), 0u) << "Bob waited for Alice's services";

    // Her first service times out; the fifteen others on it are skipped at once.
    ASSERT_TRUE(WaitLog("TLS handshake error (client_id: 1", 1, 60s));
    // Sixteen subscriptions less the one that timed out makes fifteen skipped. The short wait of
    // ten seconds is part of the check: fifteen handshake deadlines one after another would not
    // fit into it.
    ASSERT_TRUE(WaitLog("skipped, the service failed lately (client_id: 1", 15, 10s)) << zvtest::Dump(logs_.Lines());
    EXPECT_EQ(logs_.Count("TLS handshake error (client_id: 1"), 1u);
    sender->SendToClientAsync(Db(), 1, "to alice again", "", "/", "chat", json(nullptr));
    // Counts add up over both jobs: 15 from the first and all 16 from the second make 31. The
    // failure is remembered between jobs, so even her first subscription is not tried again.
    ASSERT_TRUE(WaitLog("skipped, the service failed lately (client_id: 1", 31, 10s)) << zvtest::Dump(logs_.Lines());
    EXPECT_EQ(logs_.Count("TLS handshake error (client_id: 1"), 1u);
    // Being skipped or timing out is no sign of expiry, so all rows stay.
    EXPECT_EQ(Endpoints(1).size(), 16u);
}

// Every worker is busy with a slow service, Bob's notification waits in the queue, and Alice's
// notifications fill it: hers are dropped, his goes out.
TEST_F(PushTest, AFullQueueDropsTheFloodingUsersJobsFirst)
{
    zvtest::ScopedEnv trust("SSL_CERT_FILE", pki_.ca);
    json routes = json::object();
    // Four users, each with a path of its own that answers after three seconds, long enough to
    // fill the queue while their jobs are still under way.
    for (int user : {1, 3, 4, 5})
        routes["/slow-" + std::to_string(user)] = {{"delay_ms", 3000}};
    zvtest::PushService service(pki_, routes);
    for (int user : {1, 3, 4, 5})
        Subscribe(user, service.Endpoint("/slow-" + std::to_string(user)));
    Subscribe(2, service.Endpoint("/bob"));
    auto sender = Sender(Keys() + "MaxQueueSize = 4\n");

    for (int user : {1, 3, 4, 5})
        sender->SendToClientAsync(Db(), user, "first", "", "/", "chat", json(nullptr));
    // All four requests have arrived, so these jobs have left the queue and its four places are
    // free for the next step.
    ASSERT_EQ(service.WaitForRequests(4, 30s).size(), 4u) << zvtest::Dump(logs_.Lines());
    sender->SendToClientAsync(Db(), 2, "to bob", "", "/", "chat", json(nullptr));
    for (int i = 0; i < 10; ++i)
        sender->SendToClientAsync(Db(), 1, "flood", "", "/", "chat", json(nullptr));
    // Bob's job takes one of the four places and Alice's first three take the rest. Each of her
    // other seven pushes out a job of her own: 10 - 3 = 7. Were the oldest job dropped regardless
    // of its user, Bob's would be the first to go. The answers add up in the same way: 4 first
    // jobs, 1 of Bob's and 3 of Alice's.
    EXPECT_EQ(sender->Dropped(), 7u);

    // Looks for the path, not for a number of requests, because Bob's and Alice's jobs may arrive
    // in either order after the first four.
    const auto bob = [&] {
        for (const auto& r : service.Requests())
            if (r["path"] == "/bob")
                return true;
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!bob() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(bob()) << zvtest::Dump(logs_.Lines());
    // Alice's three notifications left in the queue go out after her first.
    EXPECT_TRUE(WaitLog("HTTP response (status: 201", 4 + 1 + 3));
}

TEST_F(PushTest, SubscriptionsThatCannotBeReadOrRemovedAreWarnedAbout)
{
    zvtest::ScopedEnv trust("SSL_CERT_FILE", pki_.ca);
    zvtest::PushService service(pki_, {{"/s410", {{"status", 410}}}});
    auto sender = Sender(Keys());
    Subscribe(3, service.Endpoint("/s410"));

    // The service says the subscription is gone, and its row cannot be deleted.
    zvtest::Sqlite(Db(), "create trigger kept before delete on push_subscriptions begin select raise(abort, "
                         "'subscriptions are kept'); end;");
    sender->SendToClientAsync(Db(), 3, "t", "b", "/", "chat", json(nullptr));
    // The text raised by the trigger reaches the log, so the warning names the real reason. As
    // elsewhere, the endpoint is shown by its host only.
    EXPECT_TRUE(WaitLog("PushNotificationSender can't remove expired subscription (client_id: 3, endpoint_host: "
                        "127.0.0.1, error: delete: subscriptions are kept)",
                        1))
        << zvtest::Dump(logs_.Lines());
    // The trigger has stopped the delete, so the row is still there, and the line that reports a
    // removal must not appear.
    EXPECT_EQ(Endpoints(3), std::vector<std::string>{service.Endpoint("/s410")});
    EXPECT_FALSE(logs_.Has("expired subscription removed"));

    // A read that fails is no empty list.
    zvtest::DamageTable(Db(), "push_subscriptions");
    // The function can only answer yes or no, so a failed read comes back as false. The log line
    // is what tells it from a client without subscriptions.
    EXPECT_FALSE(sender->HasSubscriptions(Db(), 3));
    EXPECT_EQ(logs_.Count("PushNotificationSender can't read subscriptions (client_id: 3, database: " + Db()), 1u)
        << zvtest::Dump(logs_.Lines());
    sender->SendToClientAsync(Db(), 3, "t", "b", "/", "chat", json(nullptr));
    // The first line came from HasSubscriptions and the second comes from the queued job, which
    // reads the table on its own.
    ASSERT_TRUE(WaitLog("PushNotificationSender can't read subscriptions (client_id: 3", 2));
    EXPECT_FALSE(logs_.Has("no subscriptions"));
    // The one request is from the first send; after the failed read nothing went out.
    EXPECT_EQ(service.Requests().size(), 1u);
}

TEST_F(PushTest, SettingsAndCallsThatQueueNothing)
{
    // Enabled = 1 is not enough: without the private key no token can be signed, so the sender
    // turns itself off and logs why.
    auto off = Sender("Enabled = 1\nVapidPublicKey = " + keys_.vapid_public() + "\n");
    EXPECT_FALSE(off->Enabled());
    EXPECT_TRUE(logs_.Has("PushNotificationSender disabled: ZV_PUSH_VAPID_PRIVATE_KEY is empty"));
    // Values that were not given show their defaults here, and "enabled: N" reports the resulting
    // state, not the setting in the file.
    EXPECT_TRUE(logs_.Has("PushNotificationSender configured (enabled: N, ttl: 3600, subject: "
                          "mailto:push@zentrovia.invalid, max_queue_size: 4096)"));
    // A usable row exists, so the false below comes from the sender being off and not from an
    // empty table.
    Subscribe(1, "https://127.0.0.1:1/x");
    EXPECT_FALSE(off->HasSubscriptions(Db(), 1));
    off->SendToClientAsync(Db(), 1, "t", "b", "/", "call", json(nullptr));

    // A queue size of 0 is raised to 1; with no place at all no job could ever wait.
    auto on = Sender(Keys() + "MaxQueueSize = 0\n");
    // The closing bracket matters: the earlier line of the other sender ends in 4096 and can't
    // match.
    EXPECT_TRUE(logs_.Has("max_queue_size: 1)"));
    // Client ids must be positive. 0 and -4 are turned away before they reach the queue, so the
    // database isn't read for them either.
    on->SendToClientAsync(Db(), 0, "t", "b", "/", "call", json(nullptr));
    on->SendToClientAsync(Db(), -4, "t", "b", "/", "call", json(nullptr));
    // There is no event to wait for when nothing should happen, so a worker gets a moment in which
    // it would have logged a wrongly queued job.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(logs_.Has("PushNotificationSender sending"));
    EXPECT_FALSE(logs_.Has("no subscriptions"));
    EXPECT_EQ(on->Dropped(), 0u);
}

TEST(WebPushCrypto, EncodingsUrlsAndSubjects)
{
    // These three bytes split into the 6-bit values 62, 63, 62, 63, the only two at which the
    // standard and the URL alphabet differ: "+/" in one, "-_" in the other.
    EXPECT_EQ(Common::toBase64Url("\xfb\xff\xbf"), "-_-_");
    EXPECT_EQ(Common::fromBase64UrlLoose("+/+/"), "\xfb\xff\xbf");
    EXPECT_EQ(Common::fromBase64UrlLoose("-_-_"), "\xfb\xff\xbf");
    // Browsers and stored rows may bring line breaks and padding. White space is passed over, and
    // decoding ends at the first '=', so "ignored" adds nothing.
    EXPECT_EQ(Common::fromBase64UrlLoose("aGVs\r\n bG8=ignored"), "hello");
    EXPECT_EQ(Common::fromBase64UrlLoose("aGVsbG8"), "hello");

    // Where ok is true, the expected parts show the defaults: a missing port becomes 443 or 80, a
    // missing path becomes "/", and the origin leaves out a default port even if the URL spells
    // it, so ":443" vanishes and ":8443" stays. An IPv6 host keeps its brackets. Plain http parses
    // here; it is the sender that refuses it.
    struct UrlCase {
        std::string url;
        bool ok;
        std::string host, port, path, origin;
    } urls[] = {
        {"https://push.example.org/send/1?a=b", true, "push.example.org", "443", "/send/1?a=b",
         "https://push.example.org"},
        {"https://push.example.org:443", true, "push.example.org", "443", "/", "https://push.example.org"},
        {"https://push.example.org:8443/x", true, "push.example.org", "8443", "/x", "https://push.example.org:8443"},
        {"https://[::1]:9000/x", true, "[::1]", "9000", "/x", "https://[::1]:9000"},
        {"http://h/x", true, "h", "80", "/x", "http://h"},
        {"push.example.org/x", false, "", "", "", ""},
        {"https://", false, "", "", "", ""},
        {"https://:443/x", false, "", "", "", ""},
        // Nothing that would end the request line or a header line of the push request.
        {"https://push.example.org/x\r\nX-Injected: 1", false, "", "", "", ""},
        {"https://push.example.org/x\nX-Injected: 1", false, "", "", "", ""},
        {"https://push.example.org\r/x", false, "", "", "", ""},
        {"https://push.example.org/a b", false, "", "", "", ""},
        {std::string("https://push.example.org/x\0y", 30), false, "", "", "", ""},
    };
    for (const auto& c : urls) {
        WebPush::EndpointUrl u;
        ASSERT_EQ(WebPush::ParseEndpointUrl(c.url, u), c.ok) << c.url;
        // A refused URL has no parts to compare, so only the return value counts.
        if (!c.ok)
            continue;
        EXPECT_EQ(u.host, c.host) << c.url;
        EXPECT_EQ(u.port, c.port) << c.url;
        EXPECT_EQ(u.path, c.path) << c.url;
        EXPECT_EQ(u.origin, c.origin) << c.url;
    }

    const std::string fallback = "mailto:default@example.org";
    // White space around the value is trimmed and a bare address gets its "mailto:". Values that
    // already carry a scheme pass unchanged; one that is neither an address nor a URL gives way to
    // the fallback.
    EXPECT_EQ(WebPush::VapidSubject("  ops@example.org ", fallback), "mailto:ops@example.org");
    EXPECT_EQ(WebPush::VapidSubject("https://example.org/contact", fallback), "https://example.org/contact");
    EXPECT_EQ(WebPush::VapidSubject("mailto:a@b.c", fallback), "mailto:a@b.c");
    EXPECT_EQ(WebPush::VapidSubject("nobody", fallback), fallback);
    EXPECT_EQ(WebPush::VapidSubject("", fallback), fallback);
}

TEST(WebPushCrypto, KeysThatAreRefused)
{
    zvtest::WebPushKeys keys;
    // The decoded public key is 65 bytes: a marker byte and two coordinates of 32 bytes each. The
    // cases below shorten, lengthen and alter it.
    const std::string point = Common::fromBase64UrlLoose(keys.p256dh());
    std::string a, b;
    ASSERT_TRUE(WebPush::EncryptPayload(keys.p256dh(), keys.auth(), "payload", a));
    // Standard base64 with padding, over several lines, decodes the same.
    const std::string standard = Common::toBase64(point);
    ASSERT_TRUE(WebPush::EncryptPayload(standard.substr(0, 40) + "\n" + standard.substr(40), keys.auth(), "payload",
                                        b));
    // The header and the trailing bytes have a fixed size, so 7 bytes of payload give 86 + 7 + 17
    // = 110.
    EXPECT_EQ(a.size(), 86u + 7 + 17);
    EXPECT_EQ(b.size(), a.size());
    // The same key and text must never give the same message. The first 16 bytes are the salt,
    // drawn anew for each call, which is checked by itself as well.
    EXPECT_NE(a, b);
    EXPECT_NE(a.substr(0, 16), b.substr(0, 16));

    std::string out;
    // 64 bytes, then 66: a key of the wrong length is refused and not padded or cut.
    EXPECT_FALSE(WebPush::EncryptPayload(Common::toBase64Url(point.substr(0, 64)), keys.auth(), "p", out));
    EXPECT_FALSE(WebPush::EncryptPayload(Common::toBase64Url(point + "x"), keys.auth(), "p", out));
    EXPECT_FALSE(WebPush::EncryptPayload(keys.p256dh(), "", "p", out));
    std::string off_curve = point;
    // Flips the lowest bit of the second coordinate. Length and marker are still right, so only a
    // check that the point lies on the curve can refuse it.
    off_curve[64] ^= 1;
    EXPECT_FALSE(WebPush::EncryptPayload(Common::toBase64Url(off_curve), keys.auth(), "p", out));

    // The clock is an argument, and with 0 the expiry is simply 3600, so the claims can be
    // compared as fixed text.
    const auto ok = WebPush::BuildVapid("https://h", keys.vapid_private(), keys.vapid_public(), "mailto:a@b.c", 0);
    EXPECT_FALSE(ok.authorization.empty());
    EXPECT_FALSE(ok.key_mismatch);
    EXPECT_EQ(ok.public_key, keys.vapid_public());
    EXPECT_EQ(ok.claims, R"({"aud":"https://h","exp":3600,"sub":"mailto:a@b.c"})");
    // A valid public key, but from another pair. The mismatch is reported as a flag and does not
    // stop the token from being made.
    EXPECT_TRUE(WebPush::BuildVapid("https://h", keys.vapid_private(), keys.p256dh(), "s", 0).key_mismatch);
    // The length is given because the text holds zero bytes; built from the bare literal, the
    // string would end after the first four.
    const std::string order = Common::toBase64Url(std::string(
        "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff\xff\xff\xbc\xe6\xfa\xad\xa7\x17\x9e\x84\xf3\xb9\xca\xc2\xfc\x63\x25\x51",
        32));
    // A private key that can't be used yields an empty authorization and no exception, so callers
    // have to look at that field.
    for (const std::string& bad : {std::string("!!!"), Common::toBase64Url(std::string(32, '\0')), order})
        EXPECT_TRUE(WebPush::BuildVapid("https://h", bad, "", "s", 0).authorization.empty()) << bad;
}

TEST_F(PushTest, MismatchedPublicKeyOnlyWarns)
{
    zvtest::ScopedEnv trust("SSL_CERT_FILE", pki_.ca);
    zvtest::PushService service(pki_);
    // The configured public key is a valid one from the wrong pair, and the subject is neither an
    // address nor a URL. Both have a replacement, so the notification still goes out.
    auto sender = Sender("Enabled = 1\nVapidPrivateKey = " + keys_.vapid_private() +
                         "\nVapidPublicKey = " + keys_.p256dh() + "\nSubject = nobody\n");
    Subscribe(2, service.Endpoint("/m"));
    sender->SendToClientAsync(Db(), 2, "t", "b", "/", "call", json(nullptr));
    const auto requests = service.WaitForRequests(1, 30s);
    ASSERT_EQ(requests.size(), 1u);
    const auto checked = zvtest::VerifyPushRequest(keys_, requests[0]);
    // The key sent is the one derived from the private key. With the configured one the service
    // could not verify the signature.
    EXPECT_EQ(checked["k"], keys_.vapid_public());
    EXPECT_EQ(zvtest::PushHeader(requests[0], "Crypto-Key"), "p256ecdsa=" + keys_.vapid_public());
    EXPECT_EQ(checked["claims"]["sub"], PushNotificationSender::kDefaultSubject);
    EXPECT_TRUE(logs_.Has("PushNotificationSender VAPID public/private key mismatch"));
}
