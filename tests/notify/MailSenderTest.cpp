// The mail sender against real relays (python3-aiosmtpd) in each security mode, and against a
// scripted peer for the relays that cut the dialogue short or never answer.
#include <gtest/gtest.h>

#include "foundation/ServerConfig.h"
#include "foundation/Config.h"
#include "foundation/Log.h"
#include "foundation/Text.h"
#include "notify/MailSender.h"
#include "tests/hub/LogCapture.h"
#include "tests/support/Peers.h"

using namespace std::chrono_literals;
using nlohmann::json;
using Processor::MailSender;

namespace {

const std::string kSubject = "Приглашение на конференцию";
// Holds lines that start with one dot and with two, and a line that is only a dot, which would end
// the SMTP data phase if it went out unchanged. The tests compare the text after a full round
// trip.
const std::string kText = "Здравствуйте!\r\n.Строка с точкой\r\n..две точки\r\n.\r\nКонец";
const std::string kHtml = "<p>Здравствуйте!</p>\n.<b>точка</b>";

// Each test writes its settings to a file in its own temporary directory, makes that the active
// configuration and builds a sender from it. Senders are locals of the test bodies, so they are
// destroyed, and their worker is done, before logs_ and dir_ go away.
class MailTest : public ::testing::Test {
protected:
    // Installs a configuration file with these [Mail] lines.
    void UseSettings(const std::string& mail_lines)
    {
        // The path is the same on every call, so a second call replaces all earlier settings.
        // WorkerGoesOnAfterAFailedMail uses this to switch relays halfway.
        zvtest::WriteFile(dir_ / "zvserver.conf", "[Mail]\n" + mail_lines);
        kiv::config::use_ini_file((dir_ / "zvserver.conf").string());
    }
    static std::string Relay(int port, const std::string& security, const std::string& extra = {})
    {
        // Three seconds is the lowest timeout the settings accept (a configured 1 is raised to 3),
        // which keeps the tests with silent peers short. The extra lines go last and must each end
        // with a line break.
        return "Enabled = 1\nHost = 127.0.0.1\nPort = " + std::to_string(port) + "\nSecurity = " + security +
               "\nFromAddress = noreply@example.org\nTimeoutSec = 3\n" + extra;
    }
    std::unique_ptr<MailSender> Sender(const std::string& mail_lines)
    {
        // The file has to be in place before ServerConfig::Read, which supplies the mail settings
        // that Configure gets. After Configure the sender is ready for SendNow and SendAsync.
        UseSettings(mail_lines);
        auto sender = std::make_unique<MailSender>(Common::SystemLog(), Common::ErrorLog());
        sender->Configure(Common::ServerConfig::Read().mail);
        return sender;
    }
    // The one message a relay took, parsed.
    static json Parsed(const json& record)
    {
        // The relay's record carries the raw message as base64, so it is decoded before parsing.
        return zvtest::ParseMail(Common::fromBase64(record["data"].get<std::string>()));
    }

    zvtest::TempDir dir_;
    zvtest::LogCapture logs_;
};

}  // namespace

TEST_F(MailTest, SettingsAreReadClampedAndValidated)
{
    // A wrong setting only disables the sender and logs one reason. Two rows mark the borders: a
    // password without a user name is accepted even with security none, since there is no login to
    // protect, and with Enabled = 0 the missing From address is not reported.
    struct Case {
        std::string lines;
        bool enabled;
        std::string warning;  // "" when none
    } cases[] = {
        {"Enabled = 1\nHost = relay.example.org\nFromAddress = a@example.org\n", true, ""},
        {"Enabled = 1\nFromAddress = a@example.org\n", false, "SMTP relay host is empty"},
        {"Enabled = 1\nHost = h.example.org\nSecurity = ssl\nFromAddress = a@example.org\n", false,
         "SMTP security must be starttls, tls or none"},
        {"Enabled = 1\nHost = h.example.org\nFromAddress = nobody\n", false, "SMTP From address is invalid"},
        {"Enabled = 1\nHost = h.example.org\nUsername = u@example.org\n", false, "SMTP password is empty"},
        {"Enabled = 1\nHost = h.example.org\nSecurity = none\nUsername = u@example.org\nPassword = p\n", false,
         "SMTP user name needs security starttls or tls"},
        {"Enabled = 1\nHost = h.example.org\nSecurity = none\nPassword = p\nFromAddress = a@example.org\n", true, ""},
        {"Enabled = 0\nHost = h.example.org\n", false, ""},
    };
    for (const auto& c : cases) {
        // The log capture is shared by all rows; without clearing it, the warning of an earlier
        // row would break the check that a valid row logs none.
        logs_.Clear();
        auto sender = Sender(c.lines);
        EXPECT_EQ(sender->Enabled(), c.enabled) << c.lines;
        if (c.warning.empty())
            EXPECT_FALSE(logs_.Has("MailSender disabled")) << c.lines;
        else
            EXPECT_TRUE(logs_.Has("MailSender disabled: " + c.warning)) << c.lines << zvtest::Dump(logs_.Lines());
    }

    // The sender's own address defaults to the user name; numbers are clamped; security is
    // trimmed and lower-cased.
    auto sender = Sender("Host =  h.example.org \nUsername = u@example.org\nPort = 0\nTimeoutSec = 1\n"
                         "MaxQueueSize = 0\nSecurity =  TLS \n");
    // The values are read back after normalising, and they are available although the log line
    // below shows the sender as not enabled.
    auto c = sender->GetConfig();
    EXPECT_EQ(c.host, "h.example.org");
    EXPECT_EQ(c.from_address, "u@example.org");
    // The lower bounds: port 0 becomes 1, a timeout of 1 becomes 3 and a queue size of 0 becomes
    // 1. The second sender checks the upper ones: 70000 becomes 65535, 500 becomes 120 and 20000
    // becomes 10000.
    EXPECT_EQ(c.port, 1);
    EXPECT_EQ(c.timeout_sec, 3);
    EXPECT_EQ(c.max_queue_size, 1);
    EXPECT_EQ(c.security, "tls");
    EXPECT_EQ(c.from_name, "Zentrovia");
    // The line tells only whether a user name is set, and does not mention the password at all.
    EXPECT_TRUE(logs_.Has("MailSender configured (enabled: N, relay: h.example.org:1, security: tls, verify_tls: Y, "
                          "username_set: Y, from: u@example.org, max_queue_size: 1)"));
    c = Sender("Port = 70000\nTimeoutSec = 500\nMaxQueueSize = 20000\n")->GetConfig();
    EXPECT_EQ(c.port, 65535);
    EXPECT_EQ(c.timeout_sec, 120);
    EXPECT_EQ(c.max_queue_size, 10000);
    EXPECT_EQ(c.security, "starttls");

    // A disabled sender refuses with its validation text.
    std::string error;
    EXPECT_FALSE(sender->SendNow("bob@example.org", "s", "t", "", error));
    EXPECT_EQ(error, "Mail sender is disabled");
}

TEST_F(MailTest, DeliversInEveryModeWithAuthentication)
{
    zvtest::TestPki pki;
    // OpenSSL takes its default trust file from SSL_CERT_FILE, so the variable must point at the
    // test CA before the first sender loads its roots, and stay set through all rows.
    zvtest::ScopedEnv trust("SSL_CERT_FILE", pki.ca);
    struct Case {
        std::string mode;
        std::string security;
        bool auth;
    } cases[] = {{"plain", "none", false}, {"starttls", "starttls", true}, {"tls", "tls", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // The password contains a colon and non-ASCII letters, so the login succeeds only if its
        // bytes reach the relay unchanged. Without auth the relay gets an empty user name.
        zvtest::SmtpRelay relay({.mode = c.mode,
                                 .cert = pki.cert,
                                 .key = pki.key,
                                 .user = c.auth ? "mailer@example.org" : "",
                                 .password = "s3cret:пароль"});
        auto sender = Sender(Relay(relay.port(), c.security,
                                   c.auth ? "Username = mailer@example.org\nPassword = s3cret:пароль\n" : ""));
        ASSERT_TRUE(sender->Enabled());
        std::string error;
        ASSERT_TRUE(sender->SendNow(" bob@example.org\r\n", kSubject + "\r\n", kText, kHtml, error)) << error;
        const auto messages = relay.Messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0]["mail_from"], "noreply@example.org");
        EXPECT_EQ(messages[0]["rcpt_tos"], json::array({"bob@example.org"}));
        // An empty login shows that the sender did not try to authenticate when no user name is
        // configured.
        EXPECT_EQ(messages[0]["login"], c.auth ? "mailer@example.org" : "");
        const auto m = Parsed(messages[0]);
        EXPECT_EQ(m["subject"], kSubject);
        EXPECT_EQ(m["from"], "Zentrovia <noreply@example.org>");
        EXPECT_EQ(m["to"], "bob@example.org");
        // Equality here covers both dot-stuffing and line endings: an undoubled dot line would cut
        // the text short, and a changed CRLF would differ.
        EXPECT_EQ(m["text"], kText);
        EXPECT_EQ(m["html"], kHtml);
    }
}

TEST_F(MailTest, RelayCertificatesAreVerified)
{
    zvtest::TestPki pki;
    // The rows go in pairs, one per TLS mode, because the error text names the step that failed.
    // The first pair lacks the CA, the second trusts it and still has to refuse the other
    // certificate, and the third goes through only because VerifyTls is 0.
    struct Case {
        std::string mode;
        std::string cert, key;
        bool trust_ca;
        bool verify;
        std::string error_prefix;  // "" when the mail goes through
    } cases[] = {
        {"tls", pki.cert, pki.key, false, true, "SMTP TLS handshake failed: "},
        {"starttls", pki.cert, pki.key, false, true, "SMTP STARTTLS handshake failed: "},
        {"tls", pki.other_cert, pki.other_key, true, true, "SMTP TLS handshake failed: "},
        {"starttls", pki.other_cert, pki.other_key, true, true, "SMTP STARTTLS handshake failed: "},
        {"tls", pki.self_cert, pki.self_key, false, false, ""},
        {"starttls", pki.self_cert, pki.self_key, false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode + " " + c.cert + " verify " + std::to_string(c.verify));
        zvtest::ScopedEnv trust("SSL_CERT_FILE", c.trust_ca ? std::optional<std::string>(pki.ca) : std::nullopt);
        // The directory is a second source of roots for OpenSSL. It is pointed at a path under the
        // temporary directory, so that certificates installed on the machine are not picked up
        // from there.
        zvtest::ScopedEnv trust_dir("SSL_CERT_DIR", (dir_ / "empty").string());
        zvtest::SmtpRelay relay(
            {.mode = c.mode, .cert = c.cert, .key = c.key, .user = "mailer@example.org", .password = "pw"});
        // std::to_string turns the bool into "1" or "0", the form the settings file takes. The
        // mode serves as the Security value too, since "tls" and "starttls" are spelled alike on
        // both sides.
        auto sender = Sender(Relay(relay.port(), c.mode, "Username = mailer@example.org\nPassword = pw\nVerifyTls = " +
                                                             std::to_string(c.verify) + "\n"));
        std::string error;
        const bool sent = sender->SendNow("bob@example.org", "s", "t", "", error);
        if (c.error_prefix.empty()) {
            EXPECT_TRUE(sent) << error;
            EXPECT_EQ(relay.Messages().size(), 1u);
        } else {
            EXPECT_FALSE(sent);
            EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << error;
            // The prefix alone would also match other handshake trouble; OpenSSL's own phrase pins
            // the failure to the certificate check.
            EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
            EXPECT_TRUE(relay.Messages().empty());
        }
    }
}

TEST_F(MailTest, RelayRefusalsAreReported)
{
    zvtest::TestPki pki;
    zvtest::ScopedEnv trust("SSL_CERT_FILE", pki.ca);
    // A relay that answers the password with 503 (already authenticated) is taken at its word; the
    // envelope then shows whether it meant it.
    const zvtest::SmtpRelay::Options already_authenticated{.mode = "tls",
                                                          .cert = pki.cert,
                                                          .key = pki.key,
                                                          .user = "mailer@example.org",
                                                          .password = "right",
                                                          .auth_reply = "503 5.5.1 Already authenticated"};
    // The two relays differ only in auth_required. Both answer the password with 503, and the
    // sender goes on to MAIL FROM: the first takes the mail, the second answers 530 there, so the
    // reported error names the envelope step and not the login.
    zvtest::SmtpRelay::Options not_authenticated = already_authenticated;
    not_authenticated.auth_required = true;
    // An error is made of the step, the reply code in brackets and the reply text without that
    // code. The enhanced status, such as 5.1.1, belongs to the text and stays.
    struct Case {
        zvtest::SmtpRelay::Options relay;
        std::string extra;
        std::string error;  // "" when the mail goes through
    } cases[] = {
        {{.reject = {"bob@example.org"}}, "",
         "SMTP RCPT TO rejected (550): 5.1.1 Mailbox unavailable"},
        {{.mode = "starttls", .cert = pki.cert, .key = pki.key, .user = "mailer@example.org", .password = "right"},
         "Username = mailer@example.org\nPassword = wrong\n",
         "SMTP AUTH password rejected (535): 5.7.8 Authentication credentials invalid"},
        {already_authenticated, "Username = mailer@example.org\nPassword = right\n", ""},
        {not_authenticated, "Username = mailer@example.org\nPassword = right\n",
         "SMTP MAIL FROM rejected (530): 5.7.0 Authentication required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        zvtest::SmtpRelay relay(c.relay);
        // A relay without TLS is called "plain" here but "none" in the settings; the other two
        // names are the same.
        auto sender = Sender(Relay(relay.port(), c.relay.mode == "plain" ? "none" : c.relay.mode, c.extra));
        std::string error;
        // An empty expected error stands for success, so one column drives three checks: the
        // result, the error text, which must stay empty when the mail goes out, and the number of
        // messages taken.
        EXPECT_EQ(sender->SendNow("bob@example.org", "s", "t", "", error), c.error.empty());
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(relay.Messages().size(), c.error.empty() ? 1u : 0u);
    }
}

TEST_F(MailTest, BrokenAndSilentRelaysEndWithinTheDeadline)
{
    // The relay's half of a complete dialogue without TLS or login: greeting, then one reply each
    // to the hello, MAIL FROM, RCPT TO and DATA, then the message up to its closing dot line. The
    // final reply is left out on purpose; the two scripts below end it by closing or by silence.
    const json greet_to_data = {
        {{"send", "220 fake\r\n"}}, {{"recv_line", true}}, {{"send", "250 ok\r\n"}}, {{"recv_line", true}},
        {{"send", "250 ok\r\n"}},   {{"recv_line", true}}, {{"send", "250 ok\r\n"}}, {{"recv_line", true}},
        {{"send", "354 go\r\n"}},   {{"recv_until", "\r\n.\r\n"}},
    };
    // The message has been handed over in full here, yet without the relay's final reply the send
    // must count as failed.
    json cut_after_data = greet_to_data;
    cut_after_data.push_back({{"close", true}});
    json silent_after_data = greet_to_data;
    silent_after_data.push_back({{"hold", true}});
    // A script that ends in "hold" keeps the connection open, so the client has to give up on its
    // own timeout. In the STARTTLS row the peer refuses with 454 and then holds; the client must
    // report that reply at once and must not fall back to sending its login in the clear.
    struct Case {
        std::string name;
        json script;
        std::string security;
        std::string error;
        // The default lets the rows without a login leave this member out.
        std::string user = {};
    } cases[] = {
        {"closes after the message", cut_after_data, "none", "SMTP read failed: End of file"},
        {"closes at once", json::array({{{"close", true}}}), "none", "SMTP read failed: End of file"},
        {"never greets", json::array({{{"hold", true}}}), "none", "SMTP read failed: Connection timed out"},
        {"never greets over TLS", json::array({{{"hold", true}}}), "tls",
         "SMTP TLS handshake failed: Connection timed out"},
        {"never accepts the message", silent_after_data, "none", "SMTP read failed: Connection timed out"},
        {"refuses STARTTLS",
         json::array({{{"send", "220 fake\r\n"}}, {{"recv_line", true}}, {{"send", "250 ok\r\n"}},
                      {{"recv_line", true}}, {{"send", "454 4.7.0 TLS not available\r\n"}}, {{"hold", true}}}),
         "starttls", "SMTP STARTTLS rejected (454): 4.7.0 TLS not available",
         "Username = mailer@example.org\nPassword = pw\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::ScriptedPeer peer(c.script);
        auto sender = Sender(Relay(peer.port(), c.security, c.user));
        std::string error;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(sender->SendNow("bob@example.org", "s", "t", "", error));
        EXPECT_EQ(error, c.error);
        // The configured timeout is 3 seconds. The wide margin proves that the call ends, not how
        // exactly it keeps the time, so a slow machine does not fail the test.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
        // Credentials never cross a plain connection.
        EXPECT_EQ(peer.ReceivedText().find("AUTH"), std::string::npos);
    }
}

TEST_F(MailTest, WorkerGoesOnAfterAFailedMail)
{
    // This peer accepts and never speaks, so the first mail occupies the worker until its 3
    // seconds are over.
    zvtest::ScriptedPeer silent(json::array({{{"hold", true}}}));
    zvtest::SmtpRelay relay({});
    auto sender = Sender(Relay(silent.port(), "none"));
    std::string error;
    // True means only that the mail was queued. The failure comes later on the worker and shows up
    // in the log, not in this error string.
    ASSERT_TRUE(sender->SendAsync("alice@example.org", "first", "t", "", error)) << error;
    // The second mail is queued under other settings; the first keeps its own.
    UseSettings(Relay(relay.port(), "none"));
    // The new settings arrive while the first mail is still pending. If that mail took them over,
    // it would reach the working relay, and the timeout logged for it below would be missing.
    sender->Configure(Common::ServerConfig::Read().mail);
    ASSERT_TRUE(sender->SendAsync("bob@example.org", "second", "t", "", error)) << error;

    // The wait has to cover the first mail's timeout as well, because the second one is sent only
    // after it. Exactly one message may arrive, and it must be the second.
    const auto messages = relay.WaitForMessages(1, 30s);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(Parsed(messages[0])["subject"], "second");
    EXPECT_TRUE(logs_.Has("Email delivery failed (recipient: a***@example.org, subject: first, error: SMTP read "
                          "failed: Connection timed out)"))
        << zvtest::Dump(logs_.Lines());
    EXPECT_TRUE(logs_.Has("Email sent (recipient: b***@example.org, subject: second)"));
    // The log may name recipients only in masked form, whether the mail went out or failed.
    for (const auto& line : logs_.Lines())
        EXPECT_EQ(line.text.find("bob@"), std::string::npos) << line.text;
}

TEST_F(MailTest, QueueRefusalsAndItsBound)
{
    zvtest::ScriptedPeer silent(json::array({{{"hold", true}}}));
    auto sender = Sender(Relay(silent.port(), "none", "MaxQueueSize = 1\n"));
    std::string error;
    // "bob@example" has no dot after the at sign. Such refusals come straight from SendAsync and
    // leave the queue untouched, so its single place is still free below.
    EXPECT_FALSE(sender->SendAsync("bob@example", "s", "t", "", error));
    EXPECT_EQ(error, "Recipient email is invalid");
    // The subject is judged after trimming, so blanks and line ends alone count as empty.
    EXPECT_FALSE(sender->SendAsync("bob@example.org", " \r\n ", "t", "", error));
    EXPECT_EQ(error, "Email subject is empty");

    ASSERT_TRUE(sender->SendAsync("bob@example.org", "busy", "t", "", error)) << error;
    // Without this wait the first mail could still lie in the queue and fill its only place, and
    // the next call would be refused. From here the remaining calls have to finish before the
    // worker's 3-second timeout frees a place.
    ASSERT_TRUE(silent.WaitForAccepted(1, 10s));  // the worker holds the first mail
    EXPECT_TRUE(sender->SendAsync("bob@example.org", "queued", "t", "", error)) << error;
    // The bound counts waiting mails and not the one being sent: with MaxQueueSize = 1, one mail
    // is with the worker, one waits and the third is refused.
    EXPECT_FALSE(sender->SendAsync("bob@example.org", "refused", "t", "", error));
    EXPECT_EQ(error, "Mail queue is full");
}

// A quarter of the queue is kept for password resets: other mail finds it full first.
TEST_F(MailTest, RoomIsKeptForResets)
{
    zvtest::ScriptedPeer silent(json::array({{{"hold", true}}}));
    auto sender = Sender(Relay(silent.port(), "none", "MaxQueueSize = 8\n"));
    std::string error;
    ASSERT_TRUE(sender->SendAsync("bob@example.org", "busy", "t", "", error)) << error;
    ASSERT_TRUE(silent.WaitForAccepted(1, 10s));  // the worker holds the first mail
    // A quarter of 8 is 2, so other mail may fill 6 places, numbers 0 to 5. The seventh is refused
    // although two places are still empty.
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(sender->SendAsync("bob@example.org", "invite " + std::to_string(i), "t", "", error)) << error;
    EXPECT_FALSE(sender->SendAsync("bob@example.org", "invite 6", "t", "", error));
    EXPECT_EQ(error, "Mail queue is full");
    // The last argument marks a mail as a reset, which lets it use the two kept places: 6 + 2 = 8.
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(sender->SendAsync("bob@example.org", "reset " + std::to_string(i), "t", "", error, true)) << error;
    // The kept places are no way past the limit: with 8 mails waiting, a reset is refused with the
    // same text.
    EXPECT_FALSE(sender->SendAsync("bob@example.org", "reset 2", "t", "", error, true));
    EXPECT_EQ(error, "Mail queue is full");
}

TEST_F(MailTest, QueuedMailsGoOutWhenTheSenderStops)
{
    zvtest::SmtpRelay relay({});
    auto sender = Sender(Relay(relay.port(), "none"));
    std::string error;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(sender->SendAsync("bob@example.org", "mail " + std::to_string(i), "t", "", error)) << error;
    // Destroying the sender blocks until the worker has sent what was queued, so the messages can
    // be counted right after it without waiting.
    sender.reset();
    EXPECT_EQ(relay.Messages().size(), 3u);
    EXPECT_FALSE(logs_.Has("undelivered"));
}

TEST_F(MailTest, MailsThatCannotGoOutAtStopAreCounted)
{
    zvtest::ScriptedPeer silent(json::array({{{"hold", true}}}));
    auto sender = Sender(Relay(silent.port(), "none"));
    std::string error;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(sender->SendAsync("bob@example.org", "mail " + std::to_string(i), "t", "", error)) << error;
    sender.reset();  // the first mail uses up the wait; two are left
    // Three mails were queued. The one the worker was busy with is not counted, because it had its
    // attempt; the other two were never tried.
    EXPECT_TRUE(logs_.Has("MailSender stopped with 2 queued mails undelivered")) << zvtest::Dump(logs_.Lines());
}
