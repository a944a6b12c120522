// The server settings and the mail routes of the administration API on the real server, called
// with curl: a saved setting survives the restart it causes; password reset and invitation mail
// through a real SMTP relay (python3-aiosmtpd).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <thread>

#include "foundation/Text.h"
#include "tests/Server/AccountServer.h"
#include "tests/support/Peers.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct Answer {
    int status = 0;
    std::string body;
};

Answer Call(int port, const std::string& method, const std::string& endpoint, const std::string& body,
            const std::string& token = {})
{
    std::vector<std::string> argv = {"curl", "-s", "-o", "-", "-w", "\n%{http_code}", "-X", method};
    if (method == "POST")
        argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    if (!token.empty())
        argv.insert(argv.end(), {"-H", "Authorization: Bearer " + token});
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/api/" + endpoint);
    const auto r = zvtest::Run(argv);
    Answer a;
    const auto nl = r.out.rfind('\n');
    if (nl == std::string::npos)
        return a;
    a.body = r.out.substr(0, nl);
    a.status = std::stoi(r.out.substr(nl + 1));
    return a;
}

std::string Sha256(const std::string& text)
{
    return zvtest::Run({"sha256sum"}, text).out.substr(0, 64);
}

class AdminMailSettings : public ::testing::Test {
protected:
    void Start(const std::map<std::string, std::map<std::string, std::string>>& extra = {})
    {
        for (const auto& [section, keys] : extra)
            for (const auto& [k, v] : keys)
                running_.server.ini()[section][k] = v;
        running_.Start({{"alice", "alice-pw", "Alice"}, {"bob", "bob-pw", "Bob"}},
                       "update clients set grants = 3145729, email = 'alice@example.org' where login = 'alice'; "
                       "update clients set email = 'bob@example.org' where login = 'bob'");
    }
    std::string TokenOf(const std::string& login, const std::string& password)
    {
        Proto::CONNECT_RESPONSE::Command reply;
        sessions_.push_back(running_.Logon(login, password, reply));
        EXPECT_EQ(reply.result, Proto::CONNECT_RESPONSE::Result::Success) << login;
        return reply.access_token;
    }
    int Port() const { return running_.server.port(); }

    zvtest::AccountServer running_;
    std::vector<std::unique_ptr<zvtest::WsClient>> sessions_;
};

}  // namespace

TEST_F(AdminMailSettings, SavedSettingsHoldAfterTheRestart)
{
    Start();
    const std::string admin = TokenOf("alice", "alice-pw");
    const std::string user = TokenOf("bob", "bob-pw");

    EXPECT_EQ(Call(Port(), "GET", "v1/admin_server_settings", "").status, 401);
    const Answer refused = Call(Port(), "GET", "v1/admin_server_settings", "", user);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, R"({"code":403,"message":"Forbidden"})");
    const Answer doc = Call(Port(), "GET", "v1.0/admin_server_settings", "", admin);
    ASSERT_EQ(doc.status, 200) << doc.body;
    EXPECT_EQ(json::parse(doc.body)["command_port"], Port());

    const int new_port = zvtest::FreePort();
    const Answer bad = Call(Port(), "POST", "v1/admin_save_server_settings", R"({"company":""})", admin);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, R"({"message":"Company and server id are required","result":400})");
    const Answer saved = Call(Port(), "POST", "v1/admin_save_server_settings",
                              json{{"company", "Beta"}, {"server_id", "srv-9"}, {"command_port", new_port},
                                   {"mail_from_name", "Бета"}}
                                  .dump(),
                              admin);
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(saved.body, R"({"message":"OK","result":200})");
    EXPECT_NE(zvtest::ReadFile(running_.server.conf()).find("Port = " + std::to_string(new_port)), std::string::npos);

    // The service loop rebuilds the hub and listens on the saved port.
    ASSERT_TRUE(zvtest::WaitForPort(new_port, 30s)) << running_.server.Log();
    Answer after;
    for (int i = 0; i < 100 && after.status != 200; ++i) {
        after = Call(new_port, "GET", "v1/admin_server_settings", "", admin);
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(after.status, 200) << after.body;
    const json values = json::parse(after.body);
    EXPECT_EQ(values["command_port"], new_port);
    EXPECT_EQ(values["company"], "Beta");
    EXPECT_EQ(values["server_id"], "srv-9");
    EXPECT_EQ(values["mail_from_name"], "Бета");
    sessions_.clear();
    EXPECT_EQ(running_.server.Stop(), 0);
}

TEST_F(AdminMailSettings, PasswordResetAndInvitationThroughTheRelay)
{
    zvtest::SmtpRelay relay({});
    Start({{"Mail",
            {{"Enabled", "1"},
             {"Host", "127.0.0.1"},
             {"Port", std::to_string(relay.port())},
             {"Security", "none"},
             {"FromAddress", "noreply@example.org"}}},
           {"Integration", {{"PublicUrl", "https://zv.example.org"}}}});
    const std::string bob_token = TokenOf("bob", "bob-pw");
    auto* bob_session = sessions_.back().get();
    const std::string bob = std::to_string(running_.IdOf("bob"));
    ASSERT_EQ(zvtest::Sqlite(running_.Main(), "select count(*) from refresh_tokens where client_id = " + bob), "1\n");

    const std::string same =
        R"({"message":"Если адрес зарегистрирован, письмо для восстановления будет отправлено","ok":true})";
    const auto request = [&](const std::string& email) {
        return Call(Port(), "POST", "v1/password_reset/request", json{{"email", email}}.dump());
    };
    const auto token_of_mail = [&](size_t index) {
        const auto messages = relay.WaitForMessages(index + 1, 30s);
        if (messages.size() <= index)
            return std::string();
        const json mail = zvtest::ParseMail(Common::fromBase64(messages[index]["data"].get<std::string>()));
        std::smatch m;
        const std::string text = mail["text"];
        return std::regex_search(text, m, std::regex("/login\\?reset_token=([A-Za-z0-9_-]{43})")) ? std::string(m[1])
                                                                                                  : std::string();
    };

    // Known and unknown addresses get the same answer.
    const Answer first = request("Bob@Example.org");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, same);
    const std::string token1 = token_of_mail(0);
    ASSERT_EQ(token1.size(), 43u);
    const Answer unknown = request("nobody@example.org");
    EXPECT_EQ(unknown.status, first.status);
    EXPECT_EQ(unknown.body, first.body);

    // The second request supersedes the first; only the token's SHA-256 is stored.
    request("bob@example.org");
    const std::string token2 = token_of_mail(1);
    ASSERT_EQ(token2.size(), 43u);
    EXPECT_EQ(relay.Messages().size(), 2u);
    EXPECT_EQ(zvtest::Sqlite(running_.Main(), "select token_hash, used_at is null from password_reset_tokens order by "
                                              "created_at, used_at is null"),
              Sha256(token1) + "|0\n" + Sha256(token2) + "|1\n");
    const auto confirm = [&](const std::string& token, const std::string& password) {
        return Call(Port(), "POST", "v1/password_reset/confirm", json{{"token", token}, {"password", password}}.dump());
    };
    const std::string invalid = R"({"message":"Invalid or expired reset link","result":400})";
    EXPECT_EQ(confirm(token1, "brand-new-pw").body, invalid);
    EXPECT_EQ(confirm(token2, "short").body, invalid);

    const Answer done = confirm(token2, "brand-new-pw");
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(done.body, R"({"message":"Password updated","ok":true})");
    EXPECT_EQ(zvtest::Sqlite(running_.Main(), "select substr(password, 1, 10) from clients where id = " + bob),
              "$argon2id$\n");
    EXPECT_EQ(zvtest::Sqlite(running_.Main(), "select count(*) from refresh_tokens where client_id = " + bob), "0\n");
    EXPECT_EQ(confirm(token2, "brand-new-pw").body, invalid);
    // Bob's open connection is closed; the new password logs on, the old one no longer does.
    bob_session->ReceiveUntil("never-sent");
    EXPECT_FALSE(bob_session->open());
    Proto::CONNECT_RESPONSE::Command reply;
    sessions_.push_back(running_.Logon("bob", "brand-new-pw", reply));
    EXPECT_EQ(reply.result, Proto::CONNECT_RESPONSE::Result::Success);
    sessions_.push_back(running_.Logon("bob", "bob-pw", reply));
    EXPECT_NE(reply.result, Proto::CONNECT_RESPONSE::Result::Success);

    // An invitation by a signed-in user.
    const std::string alice = TokenOf("alice", "alice-pw");
    EXPECT_EQ(Call(Port(), "POST", "v1/mail/invite", R"({"email":"carol@example.org"})").status, 401);
    const Answer invite =
        Call(Port(), "POST", "v1/mail/invite",
             json{{"email", "carol@example.org"}, {"link", "https://zv.example.org/c/1?a=<x>"}, {"title", "Итоги"}}
                 .dump(),
             alice);
    EXPECT_EQ(invite.status, 200) << invite.body;
    EXPECT_EQ(invite.body, R"({"message":"Email queued","ok":true})");
    const auto messages = relay.WaitForMessages(3, 30s);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[2]["rcpt_tos"], json::array({"carol@example.org"}));
    const json mail = zvtest::ParseMail(Common::fromBase64(messages[2]["data"].get<std::string>()));
    EXPECT_NE(mail["html"].get<std::string>().find("href=\"https://zv.example.org/c/1?a=&lt;x&gt;\""),
              std::string::npos);

    // The relay test is for administrators only.
    EXPECT_EQ(Call(Port(), "POST", "v1/mail/test", R"({"email":"ops@example.org"})", bob_token).status, 403);
    const Answer test = Call(Port(), "POST", "v1.0/mail/test?x=1", R"({"email":"ops@example.org"})", alice);
    EXPECT_EQ(test.body, R"({"message":"Test email sent","ok":true})");
    EXPECT_EQ(relay.WaitForMessages(4, 30s).size(), 4u);
    sessions_.clear();
    EXPECT_EQ(running_.server.Stop(), 0);
}

// Settings that the mail sender would switch off are refused by the save, with the sender's
// reason; nothing is written, and mail keeps going out.
TEST_F(AdminMailSettings, ASaveTheSenderWouldRefuseIsRefusedWithItsReason)
{
    zvtest::SmtpRelay relay({});
    Start({{"Mail",
            {{"Enabled", "1"},
             {"Host", "127.0.0.1"},
             {"Port", std::to_string(relay.port())},
             {"Security", "none"},
             {"FromAddress", "noreply@example.org"}}}});
    const std::string admin = TokenOf("alice", "alice-pw");

    const Answer refused = Call(Port(), "POST", "v1/admin_save_server_settings",
                                json{{"company", "Beta"},
                                     {"server_id", "srv-9"},
                                     {"mail_username", "mailer"},
                                     {"mail_password", "relay-pw"}}
                                    .dump(),
                                admin);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"message":"SMTP user name needs security starttls or tls","result":400})");
    EXPECT_EQ(zvtest::ReadFile(running_.server.conf()).find("mailer"), std::string::npos);

    const Answer test = Call(Port(), "POST", "v1/mail/test", R"({"email":"ops@example.org"})", admin);
    EXPECT_EQ(test.body, R"({"message":"Test email sent","ok":true})");
    EXPECT_EQ(relay.WaitForMessages(1, 30s).size(), 1u);
    EXPECT_EQ(running_.server.Log().find("MailSender disabled"), std::string::npos);
    sessions_.clear();
    EXPECT_EQ(running_.server.Stop(), 0);
}
