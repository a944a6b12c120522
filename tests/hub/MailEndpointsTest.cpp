// Invitation mail and password reset in a started hub with a fixed clock, through a real SMTP
// relay (python3-aiosmtpd): the hourly limits, the token lifetime and its expiry, the mails'
// texts, and a rate-limit query that cannot run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "foundation/Log.h"
#include "foundation/ServerConfig.h"
#include "foundation/Digest.h"
#include "foundation/Text.h"
#include "hub/logon/tokens/AccessToken.h"
#include "hub/admin/MailEndpoints.h"
#include "state/ClientContainer.h"
#include "state/UserList.h"
#include "integration/IntegrationText.h"
#include "tests/hub/LogCapture.h"
#include "tests/hub/RunningHub.h"
#include "tests/support/Peers.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Every time in these tests is counted in seconds from this value. The fixture's clock starts
// here, so an expected created_at can be written out exactly.
constexpr std::int64_t kStart = 1'900'000'000;
// The whole body of a served reset request, the same for known and unknown addresses. Tests
// compare against it in full, so a difference that revealed whether an account exists would fail
// them.
const std::string kSent = R"({"message":"Если адрес зарегистрирован, письмо для восстановления будет отправлено","ok":true})";

// The SHA-256 of the text, as the sha256sum tool writes it.
std::string Sha256(const std::string& text)
{
    // The tool prints 64 hex digits and then a file name, so the cut keeps the digest alone.
    // Expected hashes come from this outside tool and not from Common::Sha256Hex, which is itself
    // under test.
    return zvtest::Run({"sha256sum"}, text).out.substr(0, 64);
}

// A hub configured to mail through relay_, with two accounts in its database. A test calls Invite
// or Reset, which build fresh endpoints over the shared database, user list and clock, then checks
// the answer, the mail that reached the relay and the rows left behind. Database rows, relayed
// mails and now_ carry over from call to call within a test, so the order of the calls matters.
class MailEndpointsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(hub_.Start(
            {{"Mail",
              {{"Enabled", "1"},
               {"Host", "127.0.0.1"},
               {"Port", std::to_string(relay_.port())},
               {"Security", "none"},
               {"FromAddress", "noreply@example.org"},
               {"TimeoutSec", "5"}}},
             {"Integration", {{"PublicUrl", "https://zv.example.org//"}}},
             {"Translator", {{"StartPort", std::to_string(zvtest::FreePort(true))}}}},
            [](const std::string& main) {
                // The update runs before the insert, which needs the clients table with its email
                // column.
                Processor::UpdateDatabase(main);
                // Account 8 has a mixed-case address, so that a reset asked for in other letter
                // case can show that matching ignores it. Its name is empty, and the mail expected
                // for it greets nobody by name.
                zvtest::Sqlite(main, "insert into clients (id, name, login, password, type, number, grants, "
                                     "time_limit, creation_time, email) values (7, 'Алиса', 'alice', 'x', 1, 107, 1, "
                                     "0, 1, 'alice@example.org'), (8, '', 'bob', 'x', 1, 108, 1, 0, 1, "
                                     "'Bob@Example.org')");
            }));
        // The name here differs from the one in the database row and in the token, both plain
        // "Алиса". The invitation tests expect this one, which shows that the inviter's name is
        // taken from the user list. Its & and < also exercise the HTML escaping.
        users_.AddUser(7, Proto::MemberType{1}, 107, "alice", "x", "Алиса & <Ко>", {}, 1, 0);
        token_ = Processor::MakeAccessToken({7, "alice", "Алиса", 1});
        ASSERT_FALSE(token_.empty());
    }

    // Builds new endpoints for each call, so the configuration is read again and a ZV_ variable
    // set by a test applies from the next call on. Limits must therefore hold through the database
    // and not through an object's memory. The clock lambda reads now_ when it is called, so
    // assigning now_ moves time.
    Processor::MailEndpoints Endpoints()
    {
        return Processor::MailEndpoints(
            hub_.hub(), users_, clients_, [this](std::int64_t id) { ended_.push_back(id); }, hub_.Main(),
            Common::ServerConfig::Read(), Common::ErrorLog(), [this] { return now_; });
    }
    std::string Db(const std::string& sql) { return zvtest::Sqlite(hub_.Main(), sql); }
    // Mails arrive after the endpoint has answered, so this waits until index + 1 of them are
    // there. The index starts at 0 and counts all mails of the test. On a timeout it returns a
    // null json and does not read past the end of the list.
    json Mail(size_t index)
    {
        const auto messages = relay_.WaitForMessages(index + 1, 30s);
        if (messages.size() <= index)
            return json();
        return zvtest::ParseMail(Common::fromBase64(messages[index]["data"].get<std::string>()));
    }
    std::string Invite(const json& body, int& status)
    {
        // Reset before the call, so that a code left by an earlier refused call cannot be taken
        // for this one's.
        status = 200;
        return Endpoints().SendMailInvite(token_, body.dump(), &status);
    }
    // Callers that leave out the last argument all share one requesting address, and so one count
    // against the bound per address. Tests that send many requests pass their own.
    std::string Reset(const std::string& email, int& status, const std::string& from = "192.0.2.1")
    {
        status = 200;
        return Endpoints().RequestPasswordReset(json{{"email", email}}.dump(), from, &status);
    }

    // Declared before hub_, so it listens before SetUp hands its port to the hub, and it is
    // destroyed after the hub.
    zvtest::SmtpRelay relay_{{}};
    zvtest::RunningHub hub_;
    Processor::UserList users_;
    Processor::ClientContainer clients_;
    std::string token_;
    std::int64_t now_ = kStart;
    std::vector<std::int64_t> ended_;  // the users whose sessions a confirmed reset ended
};

}  // namespace

TEST_F(MailEndpointsTest, InvitationMailAndItsChecks)
{
    int status = 0;
    // Begins with the configured public URL, as an invitation link must, and carries &, quotes and
    // angle brackets. The text part must show them unchanged and the HTML part escaped.
    const std::string link = "https://zv.example.org/join?c=1&x=\"<b>\"";
    // The padding and capitals in the address must be gone both from the recipient given to the
    // relay and from the text hashed for the log.
    EXPECT_EQ(Invite({{"email", "  Carol@Example.ORG\t"}, {"link", " " + link + " "}, {"title", "Планёрка <1>"}},
                     status),
              R"({"message":"Email queued","ok":true})");
    EXPECT_EQ(status, 200);
    // Waiting for the parsed mail first makes the direct read of the relay's message 0 below
    // valid.
    const json mail = Mail(0);
    EXPECT_EQ(relay_.Messages().at(0)["rcpt_tos"], json::array({"carol@example.org"}));
    EXPECT_EQ(mail["subject"], "Приглашение на совещание Zentrovia");
    EXPECT_EQ(mail["text"], "Алиса & <Ко> приглашает вас на совещание «Планёрка <1>».\n\n" + link +
                                "\n\nЕсли вы не ожидали это письмо, просто проигнорируйте его.");
    EXPECT_EQ(mail["html"],
              "<div style=\"font-family:Arial,sans-serif;line-height:1.5;color:#172033\"><h2 style=\"margin:0 0 "
              "16px\">Zentrovia</h2><p><strong>Алиса &amp; &lt;Ко&gt;</strong> приглашает вас на совещание:</p><p "
              "style=\"font-size:18px\"><strong>Планёрка &lt;1&gt;</strong></p><p><a "
              "href=\"https://zv.example.org/join?c=1&amp;x=&quot;&lt;b&gt;&quot;\" "
              "style=\"display:inline-block;padding:12px 18px;background:#087f73;color:white;text-decoration:none;"
              "border-radius:8px\">Подключиться</a></p><p style=\"font-size:12px;color:#667085\">Если вы не ожидали "
              "это письмо, просто проигнорируйте его.</p></div>");
    // The log keeps a hash of the recipient's address, not the address. The hourly limits are
    // counted over these rows.
    EXPECT_EQ(Db("select sender_id, recipient_hash, purpose, created_at from mail_delivery_log"),
              "7|" + Sha256("carol@example.org") + "|invite|" + std::to_string(kStart) + "\n");

    // The platform kind needs no title and has its own subject and opening line. The link is the
    // bare public URL, with no slash or path after it, and is accepted too.
    EXPECT_EQ(Invite({{"email", "dave@example.org"}, {"link", "https://zv.example.org"}, {"kind", "platform"}}, status),
              R"({"message":"Email queued","ok":true})");
    const json platform = Mail(1);
    EXPECT_EQ(platform["subject"], "Приглашение в Zentrovia");
    EXPECT_EQ(platform["text"].get<std::string>().substr(0, platform["text"].get<std::string>().find('\n')),
              "Алиса & <Ко> приглашает вас в «Zentrovia».");

    struct Case {
        json body;
        int status;
        std::string answer;
    } refused[] = {
        {{{"email", "carol@example"}, {"link", "https://zv.example.org"}}, 400, "Invalid email invitation"},
        {{{"email", "carol@example.org"}, {"link", "https://zv.example.orgx"}}, 400, "Invalid email invitation"},
        {{{"email", "carol@example.org"}, {"link", "https://evil.example/"}}, 400, "Invalid email invitation"},
        {{{"email", "carol@example.org"}, {"link", "https://zv.example.org"}, {"title", std::string(201, 't')}}, 400,
         "Invalid email invitation"},
        {{{"email", "carol@example.org"}, {"link", "https://zv.example.org"}, {"kind", "Conference"}}, 400,
         "Invalid email invitation"},
        // A link that would break the mail's lines, or one past its bound.
        {{{"email", "carol@example.org"}, {"link", "https://zv.example.org/a\n\nPay here: https://evil.example/"}},
         400, "Invalid email invitation"},
        {{{"email", "carol@example.org"}, {"link", "https://zv.example.org/a b"}}, 400, "Invalid email invitation"},
        {{{"email", "carol@example.org"}, {"link", "https://zv.example.org/" + std::string(2030, 'a')}}, 400,
         "Invalid email invitation"},
        {json::array(), 400, "Bad request"},
    };
    for (const auto& c : refused) {
        // The json type sorts its keys, so the dump puts message before result, as the endpoint's
        // answer does.
        EXPECT_EQ(Invite(c.body, status), json({{"message", c.answer}, {"result", c.status}}).dump()) << c.body;
        EXPECT_EQ(status, c.status);
    }
    status = 200;
    // The body "{}" would be refused as well, so the 401 shows that the token is judged first.
    EXPECT_EQ(Endpoints().SendMailInvite("not-a-token", "{}", &status), R"({"message":"Unauthorized","result":401})");
    EXPECT_EQ(status, 401);
    // Still the two mails sent above: none of the refused calls added one.
    EXPECT_EQ(relay_.Messages().size(), 2u);
}

// The inviter's name and the title go into the mail as one line each, whatever line breaks they
// carry; a link at its bound passes.
TEST_F(MailEndpointsTest, InvitationTextsKeepToTheirLines)
{
    // The user list allows line breaks in a name. Left in place, they would let a name start
    // paragraphs of its own in the mail.
    users_.UpdateUser(7, Proto::MemberType{1}, 107, "alice", "x", "Алиса\r\n\r\nСлужба безопасности", {}, 1, 0);
    int status = 0;
    const std::string link = "https://zv.example.org/" + std::string(2048 - 23, 'a');
    // A run of breaks and blanks becomes one space: "\n\n" after the first word, and also the
    // space followed by U+2028, a line separator that a check for \r and \n alone would miss.
    EXPECT_EQ(Invite({{"email", "carol@example.org"}, {"link", link}, {"title", "Итоги\n\nСрочно: \u2028смените пароль"}},
                     status),
              R"({"message":"Email queued","ok":true})");
    const json mail = Mail(0);
    EXPECT_EQ(mail["text"], "Алиса Служба безопасности приглашает вас на совещание «Итоги Срочно: смените пароль».\n\n" +
                                link + "\n\nЕсли вы не ожидали это письмо, просто проигнорируйте его.");
}

// Three limits overlap: five an hour from one sender to one address, thirty from one sender, and
// ten to one address from all senders. Each part seeds the log so that only one of them can be the
// cause of a refusal.
TEST_F(MailEndpointsTest, InvitationLimitsPerHour)
{
    const json to_erin = {{"email", "erin@example.org"}, {"link", "https://zv.example.org/x"}};
    const std::string erin = Sha256("erin@example.org");
    int status = 0;
    // Four to Erin within the hour: the fifth passes, the sixth does not.
    for (int i = 0; i < 4; ++i)
        Db("insert into mail_delivery_log(sender_id, recipient_hash, purpose, created_at) values (7, '" + erin +
           "', 'invite', " + std::to_string(kStart - 3599 + i) + ")");
    // The seeded rows are 3599 to 3596 seconds old, so all four still count, and this call adds
    // the fifth.
    Invite(to_erin, status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(Invite(to_erin, status), R"({"message":"Email invitation limit exceeded","result":429})");
    EXPECT_EQ(status, 429);
    // An hour after the first of them, one slot is free again.
    now_ = kStart + 2;
    // The oldest row is now 3601 seconds old and drops out, while the next, at exactly 3600, still
    // counts. With the mail sent at kStart that makes four, so one more fits. It also shows that
    // the refused call left no row, which would have made five.
    Invite(to_erin, status);
    EXPECT_EQ(status, 200);
    Invite(to_erin, status);
    EXPECT_EQ(status, 429);

    // Thirty by Alice within the hour close every address; another user is not affected.
    Db("delete from mail_delivery_log");
    // Thirty rows with thirty different recipients, so neither limit on an address is near and
    // only the sender's total can refuse the call.
    Db("with recursive n(i) as (select 1 union all select i + 1 from n where i < 30) insert into "
       "mail_delivery_log(sender_id, recipient_hash, purpose, created_at) select 7, 'h' || i, 'invite', " +
       std::to_string(now_ - 10) + " from n");
    Invite({{"email", "frank@example.org"}, {"link", "https://zv.example.org/x"}}, status);
    EXPECT_EQ(status, 429);
    // The same rows now belong to another sender, so user 7 starts again from zero.
    Db("update mail_delivery_log set sender_id = 9");
    Invite({{"email", "frank@example.org"}, {"link", "https://zv.example.org/x"}}, status);
    EXPECT_EQ(status, 200);

    // Ten to one address within the hour, whoever sent them, close that address to everybody;
    // another address is not affected.
    Db("delete from mail_delivery_log");
    const std::string grace = Sha256("grace@example.org");
    // Ten senders with one row each. User 7 has sent nothing since the log was emptied, so only
    // the total for the address can refuse the call.
    for (int sender = 20; sender < 30; ++sender)
        Db("insert into mail_delivery_log(sender_id, recipient_hash, purpose, created_at) values (" +
           std::to_string(sender) + ", '" + grace + "', 'invite', " + std::to_string(now_ - 10) + ")");
    Invite({{"email", "grace@example.org"}, {"link", "https://zv.example.org/x"}}, status);
    EXPECT_EQ(status, 429);
    Invite({{"email", "heidi@example.org"}, {"link", "https://zv.example.org/x"}}, status);
    EXPECT_EQ(status, 200);
}

TEST_F(MailEndpointsTest, ResetRequestsAnswerAlikeAndAreLimited)
{
    int status = 0;
    // Unknown address, known address: the same answer; only the known one gets a mail.
    EXPECT_EQ(Reset("nobody@example.org", status), kSent);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(Reset(" BOB@example.org ", status), kSent);
    EXPECT_EQ(status, 200);
    const json mail = Mail(0);
    EXPECT_EQ(relay_.Messages().size(), 1u);
    EXPECT_EQ(relay_.Messages().at(0)["rcpt_tos"], json::array({"bob@example.org"}));
    EXPECT_EQ(mail["subject"], "Восстановление доступа Zentrovia");
    std::smatch m;
    const std::string text = mail["text"];
    // An ASSERT, because the captured token is used below. Its characters can all stand in a URL
    // without escaping.
    ASSERT_TRUE(std::regex_search(text, m, std::regex("https://zv\\.example\\.org/login\\?reset_token=([A-Za-z0-9_-]{43})\n")))
        << text;
    const std::string token = m[1];
    EXPECT_EQ(text, "Здравствуйте!\n\nДля установки нового пароля Zentrovia откройте ссылку:\nhttps://zv.example.org/"
                    "login?reset_token=" + token + "\n\nСсылка действует 30 минут и может быть использована один раз. "
                    "Если вы не запрашивали восстановление, проигнорируйте письмо.");
    // The table holds the token's hash and never the token itself. The 1800 seconds are the 30
    // minutes the mail promises, and the address is stored in lower case.
    EXPECT_EQ(Db("select token_hash, client_id, email, expires_at - created_at, used_at is null from "
                 "password_reset_tokens"),
              Sha256(token) + "|8|bob@example.org|1800|1\n");
    // The request for the unknown address is logged like the one for Bob, both with sender 0.
    EXPECT_EQ(Db("select count(*) from mail_delivery_log where purpose = 'password_reset' and sender_id = 0"), "2\n");

    // The second and third for Bob pass, the fourth within the hour sends nothing and answers the same.
    Reset("bob@example.org", status);
    Reset("bob@example.org", status);
    EXPECT_EQ(relay_.WaitForMessages(3, 30s).size(), 3u);
    EXPECT_EQ(Reset("bob@example.org", status), kSent);
    EXPECT_EQ(status, 200);
    // A mail that must not come cannot be waited for, so this gives a wrongly sent one time to
    // arrive before the count is checked.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(relay_.Messages().size(), 3u);
    // One row for the unknown address and three for Bob: the fourth request, answered like the
    // others, left none.
    EXPECT_EQ(Db("select count(*) from mail_delivery_log where purpose = 'password_reset'"), "4\n");
    now_ += 3601;
    Reset("bob@example.org", status);
    EXPECT_EQ(relay_.WaitForMessages(4, 30s).size(), 4u);

    // Hundreds of reset mails to others within the hour, from other addresses, keep nobody's own
    // request from sending its mail.
    Db("with recursive n(i) as (select 1 union all select i + 1 from n where i < 300) insert into "
       "mail_delivery_log(sender_id, recipient_hash, purpose, created_at) select 0, 'x' || i, "
       "'password_reset', " +
       std::to_string(now_) + " from n");
    // The 300 seeded rows are one second old and so within the hour, but each has another
    // recipient. Only a limit over all reset mails together would stop the next request.
    now_ += 1;
    EXPECT_EQ(Reset("alice@example.org", status, "192.0.2.9"), kSent);
    EXPECT_EQ(relay_.WaitForMessages(5, 30s).size(), 5u);

    // A limit that cannot be counted refuses the request.
    Db("drop table mail_delivery_log");
    // Without the table the count fails, and the request is refused instead of passing unlimited.
    EXPECT_EQ(Reset("alice@example.org", status),
              R"({"message":"Password recovery is temporarily unavailable","result":503})");
    EXPECT_EQ(status, 503);
    // A malformed address still gets 400 with the table gone, so the address is checked before
    // anything is counted.
    EXPECT_EQ(Reset("alice", status), R"({"message":"Invalid email","result":400})");
}

TEST_F(MailEndpointsTest, ResetRequestsOfOneIPv6Slash64CountTogether)
{
    int status = 0;
    // Rows with this purpose count requests by where they came from. They are separate from the
    // password_reset rows, which count by the mailbox asked for.
    const auto counted = [&] {
        return Db("select count(*) from mail_delivery_log where purpose = 'password_reset_request'");
    };
    // Ten requests, each from another address of one /64, use up its hour; the eleventh, from yet
    // another address of it, is refused as the other rate bounds are, saying nothing of the
    // account, and counts nothing.
    for (int i = 1; i <= 10; ++i)
        EXPECT_EQ(Reset("nobody" + std::to_string(i) + "@example.org", status, "2001:db8:5:6::" + std::to_string(i)),
                  kSent);
    // Each request named another mailbox, so the limit of three for one mailbox played no part.
    EXPECT_EQ(counted(), "10\n");
    const std::string refused = R"({"message":"Too many password reset requests from this address","result":429})";
    EXPECT_EQ(Reset("bob@example.org", status, "2001:db8:5:6:ffff:1:2:3"), refused);
    EXPECT_EQ(status, 429);
    EXPECT_EQ(Reset("nobody@example.org", status, "2001:db8:5:6::1"), refused) << "the same for an unknown address";
    EXPECT_EQ(counted(), "10\n");
    // Bob's account exists, so the empty table shows that his refused request stopped before a
    // token was made.
    EXPECT_EQ(Db("select count(*) from password_reset_tokens"), "0\n");
    // Another /64, and an IPv4 address, have their own counts.
    EXPECT_EQ(Reset("bob@example.org", status, "2001:db8:5:7::1"), kSent);
    EXPECT_EQ(Db("select count(*) from password_reset_tokens"), "1\n");
    // The IPv4-mapped form lies outside both /64 networks and opens a third count: 10 + 1 + 1 = 12
    // rows under 3 keys. For this purpose recipient_hash holds the key of the requesting side.
    EXPECT_EQ(Reset("nobody@example.org", status, "::ffff:192.0.2.1"), kSent);
    EXPECT_EQ(counted(), "12\n");
    EXPECT_EQ(Db("select count(distinct recipient_hash) from mail_delivery_log where purpose = "
                 "'password_reset_request'"),
              "3\n");
}

// The bound of one address is [Auth] ResetsPerAddress (0: none); it is counted over the hour.
TEST_F(MailEndpointsTest, TheBoundOfOneAddressIsASetting)
{
    int status = 0;
    // With "2" the third request is refused. With "0" there is no bound, and 25 requests go well
    // past the ten allowed when the setting is absent.
    for (const auto& [bound, served] : std::vector<std::pair<const char*, int>>{{"2", 2}, {"0", 25}}) {
        SCOPED_TRACE(bound);
        // Takes effect because Endpoints() reads the configuration on each call.
        setenv("ZV_RESETS_PER_ADDRESS", bound, 1);
        // Each round has an address of its own, so the second does not inherit the first one's
        // count.
        const std::string from = std::string("198.51.100.") + bound;
        for (int i = 0; i < served; ++i)
            EXPECT_EQ(Reset("x" + std::to_string(i) + "@example.net", status, from), kSent) << i;
        if (served == 2) {
            Reset("x@example.net", status, from);
            EXPECT_EQ(status, 429);
            EXPECT_EQ(Reset("x@example.net", status, "198.51.100.99"), kSent) << "another address";
            now_ += 3601;
            EXPECT_EQ(Reset("x@example.net", status, from), kSent) << "an hour later";
        }
    }
    // The environment belongs to the whole process, so a value left here would change the bound
    // for later tests. The loop uses EXPECT and not ASSERT, so a failure does not skip this line.
    unsetenv("ZV_RESETS_PER_ADDRESS");
}

// A lifetime of 60 seconds is raised to 300 and one of 100000 is cut to 86400, which the mail
// gives as 5 and 1440 minutes.
TEST_F(MailEndpointsTest, TokenLifetimeIsClampedAndExpires)
{
    struct Case {
        const char* setting;
        std::int64_t lifetime;
        const char* minutes;
    } cases[] = {{"60", 300, "5 минут"}, {"100000", 86400, "1440 минут"}};
    // Counts on across the rounds, because the relay keeps the first round's mail at index 0.
    size_t mails = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        zvtest::ScopedEnv ttl("ZV_MAIL_RESET_TOKEN_TTL_SEC", c.setting);
        int status = 0;
        Reset("alice@example.org", status);
        const json mail = Mail(mails++);
        EXPECT_NE(mail["html"].get<std::string>().find(std::string("Ссылка действует ") + c.minutes),
                  std::string::npos);
        std::smatch m;
        const std::string text = mail["text"];
        ASSERT_TRUE(std::regex_search(text, m, std::regex("reset_token=([A-Za-z0-9_-]{43})")));
        // Only the unused token is selected. The first round's was used up by its confirmation, so
        // the second round also finds a single row.
        EXPECT_EQ(Db("select expires_at - created_at from password_reset_tokens where used_at is null"),
                  std::to_string(c.lifetime) + "\n");
        const std::string confirm = json{{"token", std::string(m[1])}, {"password", "new password"}}.dump();
        // Open up to and including its expiry second, then refused.
        now_ += c.lifetime + 1;
        // The clock stands one second past the expiry. The refusal has to be tried first: a
        // successful reset uses the token up, and a later refusal would then prove nothing about
        // time.
        status = 200;
        EXPECT_EQ(Endpoints().ConfirmPasswordReset(confirm, &status),
                  R"({"message":"Invalid or expired reset link","result":400})");
        // Back to the expiry second itself, for example 300 seconds after the request. The token
        // still works, so the refused attempt did not consume it.
        now_ -= 1;
        status = 200;
        EXPECT_EQ(Endpoints().ConfirmPasswordReset(confirm, &status), R"({"message":"Password updated","ok":true})");
        EXPECT_EQ(status, 200);
        now_ += 3600;
    }
    int status = 200;
    // A token that was never issued gets the same answer as an expired one.
    EXPECT_EQ(Endpoints().ConfirmPasswordReset(json{{"token", std::string(43, 'a')}, {"password", "1234567"}}.dump(),
                                               &status),
              R"({"message":"Invalid or expired reset link","result":400})");
    // Each confirmed reset, and no refused one, ended alice's sessions.
    EXPECT_EQ(ended_, (std::vector<std::int64_t>{7, 7}));
}

TEST(MailHelpers, PublicBaseUrlEscapingAndDigest)
{
    zvtest::TempDir dir;
    zvtest::WriteFile(dir / "empty.conf", "");
    // An empty configuration file, so that the three variables set below decide the result.
    kiv::config::use_ini_file((dir / "empty.conf").string());
    struct Case {
        std::optional<std::string> url, address, port;
        std::string base;
    } cases[] = {
        {"https://b.example///", "10.0.0.5", "8443", "https://b.example"},
        {std::nullopt, "10.0.0.5", "8443", "https://10.0.0.5:8443"},
        {std::nullopt, "10.0.0.5", "443", "https://10.0.0.5"},
        {std::nullopt, "http://h.example//", "8443", "http://h.example"},
        {std::nullopt, std::nullopt, std::nullopt, "https://"},
    };
    for (const auto& c : cases) {
        zvtest::ScopedEnv url("ZV_SERVER_URL", c.url), address("ZV_ADDR", c.address), port("ZV_PORT", c.port);
        EXPECT_EQ(Integration::PublicBaseUrl(Common::ServerConfig::Read()), c.base) << c.base;
    }
    // The & must be replaced before or together with the others. Done last, it would turn &lt;
    // into &amp;lt;.
    EXPECT_EQ(Processor::HtmlEscape("a&<>\"'b"), "a&amp;&lt;&gt;&quot;&#39;b");
    EXPECT_EQ(Common::Sha256Hex("abc"), Sha256("abc"));
    // A fixed value besides the tool's, so the tests' own Sha256 helper is checked here too.
    EXPECT_EQ(Common::Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
