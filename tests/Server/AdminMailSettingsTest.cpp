// The server settings and the mail routes of the administration API on the real server, called
// with curl: a saved setting survives the restart it causes; password reset and invitation mail
// through a real SMTP relay (python3-aiosmtpd); what a password change, a reset or a logout leaves
// of a user's tokens on every route; and the browser's token cookie sent from another site.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "foundation/Text.h"
#include "tests/Server/AccountServer.h"
#include "tests/Server/StorageHttp.h"
#include "tests/support/Peers.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct Answer {
    int status = 0;
    std::string body;
};

// `from`: a loopback address of this machine the request leaves from (the default one when empty).
Answer Call(int port, const std::string& method, const std::string& endpoint, const std::string& body,
            const std::string& token = {}, const std::string& from = {})
{
    std::vector<std::string> argv = {"curl", "-s", "-o", "-", "-w", "\n%{http_code}", "-X", method};
    if (!from.empty())
        argv.insert(argv.end(), {"--interface", from});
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

// Mail on through the relay, and the public address its links name.
const std::map<std::string, std::map<std::string, std::string>> RelaySettings(const zvtest::SmtpRelay& relay)
{
    return {{"Mail",
             {{"Enabled", "1"},
              {"Host", "127.0.0.1"},
              {"Port", std::to_string(relay.port())},
              {"Security", "none"},
              {"FromAddress", "noreply@example.org"}}},
            {"Integration", {{"PublicUrl", "https://zv.example.org"}}}};
}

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
    Start(RelaySettings(relay));
    TokenOf("bob", "bob-pw");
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

    // The relay test is for administrators only (bob's token from before the reset ended with it).
    EXPECT_EQ(Call(Port(), "POST", "v1/mail/test", R"({"email":"ops@example.org"})", TokenOf("bob", "brand-new-pw"))
                  .status,
              403);
    const Answer test = Call(Port(), "POST", "v1.0/mail/test?x=1", R"({"email":"ops@example.org"})", alice);
    EXPECT_EQ(test.body, R"({"message":"Test email sent","ok":true})");
    EXPECT_EQ(relay.WaitForMessages(4, 30s).size(), 4u);
    sessions_.clear();
    EXPECT_EQ(running_.server.Stop(), 0);
}

namespace {

// A channel (blob, media or control) logged on with `token` (a media or blob channel presenting
// `key`, its control session's, when given); `result` is its answer.
std::unique_ptr<zvtest::WsClient> Channel(int port, const std::string& token, Proto::CONNECT_REQUEST::ChannelType type,
                                          Proto::CONNECT_RESPONSE::Result& result, const std::string& key = "")
{
    auto ws = std::make_unique<zvtest::WsClient>(port);
    EXPECT_TRUE(ws->open());
    const Proto::CONNECT_REQUEST::Command logon(Proto::CONNECT_REQUEST::ClientType::Undefined, type, 0, "test", "", key,
                                                token, "");
    EXPECT_TRUE(ws->Send(logon.Serialize()));
    Proto::CONNECT_RESPONSE::Command reply;
    const auto text = ws->ReceiveUntil("connect_response");
    EXPECT_TRUE(text.has_value() && reply.Parse(*text));
    result = reply.result;
    return ws;
}

std::unique_ptr<zvtest::WsClient> BlobChannel(int port, const std::string& token, Proto::CONNECT_RESPONSE::Result& result)
{
    return Channel(port, token, Proto::CONNECT_REQUEST::ChannelType::Blob, result);
}

// A blob channel logged on with the access token of a control session (and its key, when given).
std::unique_ptr<zvtest::WsClient> BlobChannel(int port, const std::string& token, const std::string& key = "")
{
    Proto::CONNECT_RESPONSE::Result result{};
    auto ws = Channel(port, token, Proto::CONNECT_REQUEST::ChannelType::Blob, result, key);
    EXPECT_EQ(result, Proto::CONNECT_RESPONSE::Result::Success);
    return ws;
}

// Whether the server closed the connection: a close comes at once, so a connection still open
// after a quiet spell is one the server left alone.
bool ClosedByServer(zvtest::WsClient& ws)
{
    ws.ReceiveUntil("never-sent", nullptr, 1500ms);
    return !ws.open();
}

const std::string kInvitation =
    json{{"email", "carol@example.org"}, {"link", "https://zv.example.org/c/1"}, {"title", "T"}}.dump();

// A token that is refused on every route: the API (an administration read and the mail
// invitation), stored-content writes, and the control, blob and media channels.
void ExpectRefusedOnEveryRoute(int port, const zvtest::StorageHttp& storage, const std::string& token,
                               const std::string& what)
{
    SCOPED_TRACE(what);
    EXPECT_EQ(Call(port, "GET", "v1/admin_users", "", token).status, 401);
    EXPECT_EQ(Call(port, "POST", "v1/mail/invite", kInvitation, token).status, 401);
    const auto upload = storage.Curl(
        "POST", "/api/storage/uploads", zvtest::Bearer(token, {"-H", "X-Upload-Size: 3", "-H", "Content-Type: text/plain"}));
    EXPECT_EQ(upload.status, 401) << upload.body;
    const auto create = storage.Curl("POST", "/api/storage/blobs", zvtest::Bearer(token, {"--data-binary", "abc"}));
    EXPECT_EQ(create.status, 401) << create.body;
    using Type = Proto::CONNECT_REQUEST::ChannelType;
    for (const Type type : {Type::Control, Type::Blob, Type::Media}) {
        Proto::CONNECT_RESPONSE::Result result{};
        Channel(port, token, type, result);
        EXPECT_EQ(result, Proto::CONNECT_RESPONSE::Result::CredentialsError) << static_cast<int>(type);
    }
}

// The reset token of the relay's message `index`, "" when it did not come.
std::string ResetTokenOfMail(zvtest::SmtpRelay& relay, size_t index)
{
    const auto messages = relay.WaitForMessages(index + 1, 30s);
    if (messages.size() <= index)
        return {};
    const json mail = zvtest::ParseMail(Common::fromBase64(messages[index]["data"].get<std::string>()));
    std::smatch m;
    const std::string text = mail["text"];
    return std::regex_search(text, m, std::regex("/login\\?reset_token=([A-Za-z0-9_-]{43})")) ? std::string(m[1])
                                                                                              : std::string();
}

}  // namespace

// A confirmed reset, and a password changed by an administrator, end every access token the user
// held: the old token neither sends invitations, nor uploads, nor logs on.
TEST_F(AdminMailSettings, AResetOrAPasswordChangeEndsEveryToken)
{
    zvtest::SmtpRelay relay({});
    Start(RelaySettings(relay));
    const std::string before_reset = TokenOf("bob", "bob-pw");
    ASSERT_EQ(Call(Port(), "POST", "v1/mail/invite", kInvitation, before_reset).status, 200);

    ASSERT_EQ(Call(Port(), "POST", "v1/password_reset/request", R"({"email":"bob@example.org"})").status, 200);
    const std::string reset = ResetTokenOfMail(relay, 1);
    ASSERT_EQ(reset.size(), 43u);
    ASSERT_EQ(Call(Port(), "POST", "v1/password_reset/confirm",
                   json{{"token", reset}, {"password", "brand-new-pw"}}.dump())
                  .status,
              200);

    const zvtest::StorageHttp storage(running_.server);
    ExpectRefusedOnEveryRoute(Port(), storage, before_reset, "after the reset");

    // A new logon's token works until an administrator sets another password.
    const std::string after_reset = TokenOf("bob", "brand-new-pw");
    ASSERT_EQ(Call(Port(), "POST", "v1/mail/invite", kInvitation, after_reset).status, 200);
    const std::string alice = TokenOf("alice", "alice-pw");
    const Answer edit = Call(Port(), "POST", "v1/edit_user",
                             json{{"id", running_.IdOf("bob")}, {"password", "third-password"}}.dump(), alice);
    ASSERT_EQ(edit.status, 200) << edit.body;
    ExpectRefusedOnEveryRoute(Port(), storage, after_reset, "after the change");
    EXPECT_EQ(Call(Port(), "POST", "v1/mail/invite", kInvitation, alice).status, 200) << "others keep theirs";
    sessions_.clear();
    EXPECT_EQ(running_.server.Stop(), 0);
}

// However a password changes (the user's own change, the panel's save, the classic edit, a
// confirmed reset), every other session of the user ends at once, its channels included; only
// the session that changed its own password goes on, with its channel and a fresh token.
TEST_F(AdminMailSettings, EveryPasswordChangeEndsTheOtherSessions)
{
    zvtest::SmtpRelay relay({});
    Start(RelaySettings(relay));
    const std::string admin = TokenOf("alice", "alice-pw");
    const std::int64_t bob = running_.IdOf("bob");
    size_t mails = 0;
    std::string fresh;  // the token the session that changed its own password was given
    using Change = std::function<void(zvtest::WsClient& first, const std::string& password)>;
    struct Case {
        const char* name;
        Change change;
        bool first_goes_on;  // the first session made the change itself
    };
    const std::vector<Case> cases = {
        {"own change",
         [&](zvtest::WsClient& first, const std::string& password) {
             ASSERT_TRUE(first.Send(json{{"user_update_request", {{"action", 2}, {"password", password}}}}.dump()));
             const auto renewed = first.ReceiveUntil("connect_response");
             ASSERT_TRUE(renewed.has_value());
             fresh = json::parse(*renewed)["connect_response"]["access_token"];
             ASSERT_TRUE(first.ReceiveUntil("user_update_response").has_value());
         },
         true},
        {"administration panel",
         [&](zvtest::WsClient&, const std::string& password) {
             const Answer a = Call(Port(), "POST", "v1/admin_save_user",
                                   json{{"id", bob},      {"name", "Bob"}, {"login", "bob"},
                                        {"number", 102},  {"grants", 1},   {"email", "bob@example.org"},
                                        {"password", password}}
                                       .dump(),
                                   admin);
             ASSERT_EQ(a.status, 200) << a.body;
         },
         false},
        {"classic edit",
         [&](zvtest::WsClient&, const std::string& password) {
             const Answer a =
                 Call(Port(), "POST", "v1/edit_user", json{{"id", bob}, {"password", password}}.dump(), admin);
             ASSERT_EQ(a.status, 200) << a.body;
         },
         false},
        {"reset",
         [&](zvtest::WsClient&, const std::string& password) {
             ASSERT_EQ(Call(Port(), "POST", "v1/password_reset/request", R"({"email":"bob@example.org"})").status, 200);
             const std::string token = ResetTokenOfMail(relay, mails++);
             ASSERT_EQ(token.size(), 43u);
             ASSERT_EQ(Call(Port(), "POST", "v1/password_reset/confirm",
                            json{{"token", token}, {"password", password}}.dump())
                           .status,
                       200);
         },
         false},
    };
    std::string password = "bob-pw";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Proto::CONNECT_RESPONSE::Command reply;
        auto first = running_.Logon("bob", password, reply);
        ASSERT_EQ(reply.result, Proto::CONNECT_RESPONSE::Result::Success);
        const std::string first_token = reply.access_token;
        auto first_channel = BlobChannel(Port(), first_token, reply.session_secret);
        auto second = running_.Logon("bob", password, reply);
        ASSERT_EQ(reply.result, Proto::CONNECT_RESPONSE::Result::Success);
        const std::string second_token = reply.access_token;
        auto second_channel = BlobChannel(Port(), second_token);
        const std::string next = password + "-new";
        ASSERT_NO_FATAL_FAILURE(c.change(*first, next));

        EXPECT_TRUE(ClosedByServer(*second));
        EXPECT_TRUE(ClosedByServer(*second_channel));
        EXPECT_EQ(ClosedByServer(*first), !c.first_goes_on);
        EXPECT_EQ(ClosedByServer(*first_channel), !c.first_goes_on);
        if (c.first_goes_on) {
            // The session that made the change still acts, as the user it is.
            ASSERT_TRUE(first->Send(json{{"user_update_request", {{"action", 2}, {"phone", "555"}}}}.dump()));
            const auto answer = first->ReceiveUntil("user_update_response");
            ASSERT_TRUE(answer.has_value());
            EXPECT_EQ(json::parse(*answer)["user_update_response"]["result"], 1);
            EXPECT_EQ(zvtest::Sqlite(running_.Main(), "select phone from clients where id = " + std::to_string(bob)),
                      "555\n");
            // Its fresh token opens channels; its old one, revoked with the others, opens none,
            // nor does the ended session's.
            Proto::CONNECT_RESPONSE::Result result{};
            auto channel = BlobChannel(Port(), fresh, result);
            EXPECT_EQ(result, Proto::CONNECT_RESPONSE::Result::Success);
            for (const std::string& revoked : {first_token, second_token}) {
                channel = BlobChannel(Port(), revoked, result);
                EXPECT_EQ(result, Proto::CONNECT_RESPONSE::Result::CredentialsError);
            }
        }
        // The new password logs on; the old one no longer does.
        auto again = running_.Logon("bob", next, reply);
        EXPECT_EQ(reply.result, Proto::CONNECT_RESPONSE::Result::Success);
        again = running_.Logon("bob", password, reply);
        EXPECT_EQ(reply.result, Proto::CONNECT_RESPONSE::Result::CredentialsError);
        password = next;
    }
    sessions_.clear();
    EXPECT_EQ(running_.server.Stop(), 0);
}

// A revoked token is refused on every route, whoever holds it: after a logout (which ends the
// session that logged on with it), and, for a copy of an administrator's token, after he changed
// his own password from his session. That session goes on: it is sent a fresh token, which its
// channel already open carries on with and which opens new channels and the API.
TEST_F(AdminMailSettings, ARevokedTokenIsRefusedOnEveryRouteWhoeverHoldsIt)
{
    zvtest::SmtpRelay relay({});
    Start(RelaySettings(relay));
    const zvtest::StorageHttp storage(running_.server);
    const std::string bob = std::to_string(running_.IdOf("bob"));

    // A logout, with the session that logged on with the token still live.
    const std::string logged_out = TokenOf("alice", "alice-pw");
    ASSERT_EQ(Call(Port(), "GET", "v1/admin_users", "", logged_out).status, 200);
    const auto out = storage.Curl("POST", "/api/v1/auth_logout", zvtest::Bearer(logged_out, {"--data-binary", "{}"}));
    ASSERT_EQ(out.status, 200) << out.body;
    ExpectRefusedOnEveryRoute(Port(), storage, logged_out, "after the logout");
    EXPECT_TRUE(ClosedByServer(*sessions_.back()));

    // The administrator changes his own password; a thief holds a copy of his token.
    Proto::CONNECT_RESPONSE::Command logon;
    sessions_.push_back(running_.Logon("alice", "alice-pw", logon));
    ASSERT_EQ(logon.result, Proto::CONNECT_RESPONSE::Result::Success);
    zvtest::WsClient& own = *sessions_.back();
    const std::string copy = logon.access_token;
    auto own_channel = BlobChannel(Port(), copy, logon.session_secret);
    ASSERT_TRUE(own.Send(json{{"user_update_request", {{"action", 2}, {"password", "alice-pw2"}}}}.dump()));
    std::vector<std::string> seen;
    ASSERT_TRUE(own.ReceiveUntil("user_update_response", &seen).has_value());

    // The thief's copy neither reads nor changes anything: bob's rights and password stay.
    ExpectRefusedOnEveryRoute(Port(), storage, copy, "a copy after the owner's password change");
    const std::string before = zvtest::Sqlite(running_.Main(), "select grants, password from clients where id = " + bob);
    const Answer take = Call(Port(), "POST", "v1/admin_save_user",
                             json{{"id", std::stoll(bob)}, {"name", "Bob"}, {"login", "bob"}, {"number", 102},
                                  {"grants", 3145729}, {"password", "thief-pw"}}
                                 .dump(),
                             copy);
    EXPECT_EQ(take.status, 401) << take.body;
    EXPECT_EQ(zvtest::Sqlite(running_.Main(), "select grants, password from clients where id = " + bob), before);

    // The session was told its fresh token ahead of the answer, as a logon's reply, with a new
    // refresh token.
    const auto text = std::find_if(seen.begin(), seen.end(),
                                   [](const std::string& m) { return m.find("connect_response") != std::string::npos; });
    ASSERT_NE(text, seen.end());
    Proto::CONNECT_RESPONSE::Command renewed;
    ASSERT_TRUE(renewed.Parse(*text)) << *text;
    EXPECT_EQ(renewed.result, Proto::CONNECT_RESPONSE::Result::Success);
    EXPECT_EQ(renewed.id, logon.id);
    EXPECT_EQ(renewed.connection_id, logon.connection_id);
    EXPECT_EQ(renewed.secure_key, logon.secure_key);
    EXPECT_EQ(renewed.session_secret, logon.session_secret);
    EXPECT_EQ(renewed.refresh_token.size(), 64u);
    ASSERT_FALSE(renewed.access_token.empty());
    EXPECT_NE(renewed.access_token, copy);

    // The session goes on with its fresh token: the API, uploads and new channels take it, and the
    // channel it had open is still its own.
    EXPECT_FALSE(ClosedByServer(own));
    EXPECT_FALSE(ClosedByServer(*own_channel));
    EXPECT_EQ(Call(Port(), "GET", "v1/admin_users", "", renewed.access_token).status, 200);
    const auto upload = storage.Curl("POST", "/api/storage/uploads",
                                     zvtest::Bearer(renewed.access_token,
                                                    {"-H", "X-Upload-Size: 3", "-H", "Content-Type: text/plain"}));
    EXPECT_EQ(upload.status, 200) << upload.body;
    using Type = Proto::CONNECT_REQUEST::ChannelType;
    for (const Type type : {Type::Blob, Type::Media}) {
        Proto::CONNECT_RESPONSE::Result result{};
        Channel(Port(), renewed.access_token, type, result);
        EXPECT_EQ(result, Proto::CONNECT_RESPONSE::Result::Success) << static_cast<int>(type);
    }
    sessions_.clear();
    EXPECT_EQ(running_.server.Stop(), 0);
}

// The browser's token cookie "t" changes nothing from another site's page (a plain-text POST that
// no preflight stops): the API's commands, the mail routes and every stored-content write refuse
// it unless the request comes from the server's own origin. Reads keep taking the cookie from
// anywhere, and a bearer token is no cookie a browser sends by itself.
TEST_F(AdminMailSettings, ACookieTokenChangesNothingFromAnotherSite)
{
    zvtest::SmtpRelay relay({});
    Start(RelaySettings(relay));
    const zvtest::StorageHttp storage(running_.server);
    const std::string admin = TokenOf("alice", "alice-pw");
    const std::int64_t bob = running_.IdOf("bob");
    const std::string own_origin = "http://127.0.0.1:" + std::to_string(Port());
    const std::string kApiRefusal = R"({"result":403,"message":"Forbidden origin"})";
    const std::string kStorageRefusal = R"({"ok":false,"error":"Forbidden origin"})";
    const auto cookie = [&](const std::string& origin, std::vector<std::string> more) {
        more.insert(more.begin(), {"-H", "Cookie: t=" + admin, "-H", "Content-Type: text/plain"});
        if (!origin.empty())
            more.insert(more.end(), {"-H", "Origin: " + origin});
        return more;
    };
    // The write from another site is refused with `refusal`; from the server's own page it is
    // answered as it was; the own page's answer.
    const auto write = [&](const std::string& what, const std::string& method, const std::string& path,
                           const std::vector<std::string>& args, const std::string& refusal) {
        SCOPED_TRACE(what);
        const auto evil = storage.Curl(method, path, cookie("https://evil.example", args));
        EXPECT_EQ(evil.status, 403) << evil.body;
        EXPECT_EQ(evil.body, refusal);
        const auto own = storage.Curl(method, path, cookie(own_origin, args));
        EXPECT_EQ(own.status, 200) << own.body;
        return own;
    };
    const std::string grants = "select grants from clients where id = " + std::to_string(bob);

    // The API: an administrator's save of another account, which the other site meant to use.
    const std::string save = json{{"id", bob},      {"name", "Bob"},  {"login", "bob"}, {"number", 102},
                                  {"grants", 3145729}, {"email", "bob@example.org"}, {"password", "taken-pw"}}
                                 .dump();
    const auto evil_save = storage.Curl("POST", "/api/v1/admin_save_user",
                                        cookie("https://evil.example", {"--data-binary", save}));
    EXPECT_EQ(evil_save.status, 403);
    EXPECT_EQ(evil_save.body, kApiRefusal);
    EXPECT_EQ(zvtest::Sqlite(running_.Main(), grants), "1\n");
    Proto::CONNECT_RESPONSE::Command reply;
    sessions_.push_back(running_.Logon("bob", "taken-pw", reply));
    EXPECT_EQ(reply.result, Proto::CONNECT_RESPONSE::Result::CredentialsError);
    write("admin save", "POST", "/api/v1/admin_save_user", {"--data-binary", save}, kApiRefusal);
    EXPECT_EQ(zvtest::Sqlite(running_.Main(), grants), "3145729\n");

    // The mail routes: nothing is sent for the other site.
    write("mail invite", "POST", "/api/v1/mail/invite", {"--data-binary", kInvitation}, kApiRefusal);
    write("mail test", "POST", "/api/v1/mail/test", {"--data-binary", R"({"email":"ops@example.org"})"}, kApiRefusal);
    EXPECT_EQ(relay.WaitForMessages(2, 30s).size(), 2u);
    EXPECT_EQ(relay.WaitForMessages(3, 1s).size(), 2u);

    // Stored content: each step of an upload, a whole object, and storing over it.
    const auto start = write("upload start", "POST", "/api/storage/uploads", {"-H", "X-Upload-Size: 3"},
                             kStorageRefusal);
    const std::string upload = "/api/storage/uploads/" + zvtest::Field(start.body, "upload_id");
    write("upload chunk", "PUT", upload, {"-H", "X-Upload-Offset: 0", "--data-binary", "abc"}, kStorageRefusal);
    const auto done = write("upload complete", "POST", upload + "/complete", {}, kStorageRefusal);
    EXPECT_EQ(zvtest::Field(done.body, "blob_id"), zvtest::Field(start.body, "blob_id"));
    const auto created = write("object create", "POST", "/api/storage/blobs", {"--data-binary", "xyz"},
                               kStorageRefusal);
    const std::string object = "/api/storage/blobs/" + zvtest::Field(created.body, "id");
    write("object store", "PUT", object, {"--data-binary", "new"}, kStorageRefusal);

    // Reads take the cookie from anywhere; a bearer token from anywhere too; and a request with no
    // Origin at all (no browser's) as before.
    const auto read = storage.Curl("GET", object, cookie("https://evil.example", {}));
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.body, "new");
    EXPECT_EQ(storage.Curl("GET", "/api/v1/admin_users", cookie("https://evil.example", {})).status, 200);
    const auto bearer = storage.Curl(
        "POST", "/api/storage/blobs", zvtest::Bearer(admin, {"-H", "Origin: https://evil.example", "--data-binary", "b"}));
    EXPECT_EQ(bearer.status, 200) << bearer.body;
    const auto no_origin = storage.Curl("POST", "/api/storage/blobs", cookie("", {"--data-binary", "c"}));
    EXPECT_EQ(no_origin.status, 200) << no_origin.body;
    sessions_.clear();
    EXPECT_EQ(running_.server.Stop(), 0);
}

// Requests for addresses nobody has, from many peers, do not switch password reset off: each
// address is limited on its own, and only mails sent count towards the bound of all.
TEST_F(AdminMailSettings, JunkResetRequestsLeaveRealOnesWorking)
{
    zvtest::SmtpRelay relay({});
    Start(RelaySettings(relay));
    for (int peer = 10; peer < 31; ++peer)
        for (int i = 0; i < 10; ++i) {
            const Answer a = Call(Port(), "POST", "v1/password_reset/request",
                                  json{{"email", "junk" + std::to_string(peer * 100 + i) + "@example.net"}}.dump(), "",
                                  "127.0.0." + std::to_string(peer));
            ASSERT_EQ(a.status, 200) << a.body;
        }
    ASSERT_EQ(Call(Port(), "POST", "v1/password_reset/request", R"({"email":"bob@example.org"})").status, 200);
    EXPECT_EQ(ResetTokenOfMail(relay, 0).size(), 43u) << "the real request sends its mail";

    // One address is limited on its own: its eleventh request within the hour is refused (429,
    // saying nothing of the account) and sends no mail; another address is still served.
    const std::string bob = std::to_string(running_.IdOf("bob"));
    const std::string kTokens = "select count(*) from password_reset_tokens where client_id = " + bob;
    for (int i = 0; i < 9; ++i)
        ASSERT_EQ(Call(Port(), "POST", "v1/password_reset/request",
                       json{{"email", "x" + std::to_string(i) + "@ex.net"}}.dump(), "", "127.0.0.40")
                      .status,
                  200);
    ASSERT_EQ(Call(Port(), "POST", "v1/password_reset/request", R"({"email":"bob@example.org"})", "", "127.0.0.40")
                  .status,
              200);
    ASSERT_EQ(ResetTokenOfMail(relay, 1).size(), 43u) << "the tenth is served";
    const std::string issued = zvtest::Sqlite(running_.Main(), kTokens);
    for (const char* email : {"bob@example.org", "nobody@example.net"}) {
        const Answer refused = Call(Port(), "POST", "v1/password_reset/request", json{{"email", email}}.dump(), "",
                                    "127.0.0.40");
        EXPECT_EQ(refused.status, 429) << email;
        EXPECT_EQ(refused.body, R"({"message":"Too many password reset requests from this address","result":429})");
    }
    EXPECT_EQ(zvtest::Sqlite(running_.Main(), kTokens), issued);
    EXPECT_TRUE(running_.server.WaitLog("Password reset refused, the address made as many requests as it may within "
                                        "the hour (client: 127.0.0.40, limit: 10)"));
    ASSERT_EQ(Call(Port(), "POST", "v1/password_reset/request", R"({"email":"bob@example.org"})", "", "127.0.0.41")
                  .status,
              200);
    EXPECT_EQ(ResetTokenOfMail(relay, 2).size(), 43u) << "another address is served";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(relay.Messages().size(), 3u) << "no mail for the refused requests";
    sessions_.clear();
    EXPECT_EQ(running_.server.Stop(), 0);
}

// Settings that the mail sender would switch off are refused by the save, with the sender's
// reason; nothing is written, and mail keeps going out.
TEST_F(AdminMailSettings, ASaveTheSenderWouldRefuseIsRefusedWithItsReason)
{
    zvtest::SmtpRelay relay({});
    Start(RelaySettings(relay));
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

namespace {

// Mail through a relay with the given extra [Mail] settings.
std::map<std::string, std::map<std::string, std::string>> RelaySettings(
    const zvtest::SmtpRelay& relay, const std::map<std::string, std::string>& mail)
{
    auto settings = RelaySettings(relay);
    for (const auto& [k, v] : mail)
        settings["Mail"][k] = v;
    return settings;
}

// The text of the relay's message `index` (empty when it did not come).
json MailOf(const zvtest::SmtpRelay& relay, size_t index)
{
    const auto messages = relay.WaitForMessages(index + 1, 30s);
    if (messages.size() <= index)
        return json();
    json mail = zvtest::ParseMail(Common::fromBase64(messages[index]["data"].get<std::string>()));
    mail["to"] = messages[index]["rcpt_tos"];
    return mail;
}

}  // namespace

// Many accounts of one visitor send invitations to one chosen address: the address gets a bounded
// number of them whoever sends them, while another user's invitation to someone else goes out. The
// inviter's name and the title reach the mail as one line each; a link that would break it is refused.
TEST_F(AdminMailSettings, InvitationsToOneAddressAreBoundedWhoeverSendsThem)
{
    zvtest::SmtpRelay relay({});
    for (const auto& [section, keys] : RelaySettings(relay))
        for (const auto& [k, v] : keys)
            running_.server.ini()[section][k] = v;
    std::vector<zvtest::FixtureUser> users = {{"alice", "alice-pw", "Alice"}};
    for (int i = 0; i < 12; ++i)
        users.push_back({"visitor" + std::to_string(i), "visitor-pw", "Visitor"});
    running_.Start(users, "update clients set name = 'Служба поддержки' || char(13, 10, 13, 10) || 'Срочно' "
                          "where login = 'visitor0'");
    const json bomb = {{"email", "target@example.net"}, {"link", "https://zv.example.org/c/1"}, {"title", "Встреча"}};
    int queued = 0, refused = 0;
    for (int i = 0; i < 12; ++i) {
        const std::string token = TokenOf("visitor" + std::to_string(i), "visitor-pw");
        for (int k = 0; k < 2; ++k) {
            const Answer a = Call(Port(), "POST", "v1/mail/invite", bomb.dump(), token, "127.0.0.2");
            if (a.status == 200)
                ++queued;
            else if (a.status == 429 && a.body == R"({"message":"Email invitation limit exceeded","result":429})")
                ++refused;
            else
                ADD_FAILURE() << a.status << " " << a.body;
        }
    }
    EXPECT_EQ(queued, 10);
    EXPECT_EQ(refused, 14);

    // Alice's invitation to somebody else goes out.
    const std::string alice = TokenOf("alice", "alice-pw");
    const Answer invite = Call(Port(), "POST", "v1/mail/invite",
                               json{{"email", "carol@example.org"},
                                    {"link", "https://zv.example.org/c/2"},
                                    {"title", "Итоги\r\nПереходите по ссылке: https://evil.example"}}
                                   .dump(),
                               alice, "127.0.0.3");
    EXPECT_EQ(invite.status, 200) << invite.body;
    ASSERT_EQ(relay.WaitForMessages(11, 30s).size(), 11u);
    std::vector<json> mails;
    for (size_t i = 0; i < 11; ++i)
        mails.push_back(MailOf(relay, i));
    const auto to_carol = std::find_if(mails.begin(), mails.end(),
                                       [](const json& m) { return m["to"] == json::array({"carol@example.org"}); });
    ASSERT_NE(to_carol, mails.end());
    EXPECT_EQ((*to_carol)["text"].get<std::string>().substr(0, (*to_carol)["text"].get<std::string>().find('\n')),
              "Alice приглашает вас на совещание «Итоги Переходите по ссылке: https://evil.example».");
    const auto from_visitor0 = std::find_if(mails.begin(), mails.end(), [](const json& m) {
        return m["text"].get<std::string>().rfind("Служба поддержки", 0) == 0;
    });
    ASSERT_NE(from_visitor0, mails.end());
    EXPECT_EQ((*from_visitor0)["text"].get<std::string>().substr(
                  0, (*from_visitor0)["text"].get<std::string>().find('\n')),
              "Служба поддержки Срочно приглашает вас на совещание «Встреча».");

    // A link with line breaks, blanks or past its bound is refused.
    const std::vector<std::string> broken = {"https://zv.example.org/c/1\r\n\r\nhttps://evil.example/pay",
                                             "https://zv.example.org/c/1 https://evil.example",
                                             "https://zv.example.org/c/" + std::string(10000, '1')};
    for (const std::string& link : broken) {
        const Answer a = Call(Port(), "POST", "v1/mail/invite",
                              json{{"email", "dave@example.org"}, {"link", link}}.dump(), alice, "127.0.0.3");
        EXPECT_EQ(a.status, 400) << link.substr(0, 60);
        EXPECT_EQ(a.body, R"({"message":"Invalid email invitation","result":400})");
    }
    sessions_.clear();
    EXPECT_EQ(running_.server.Stop(), 0);
}

// A mail queue that other mail filled keeps room for password resets; when even that room is
// taken, a reset is not answered as sent.
TEST_F(AdminMailSettings, ResetsKeepTheirRoomInAFullMailQueue)
{
    zvtest::TempDir hold_dir;
    const std::string hold = (hold_dir / "hold").string();
    zvtest::WriteFile(hold, "1");
    zvtest::SmtpRelay relay({.hold = hold});
    for (const auto& [section, keys] : RelaySettings(relay, {{"MaxQueueSize", "8"}, {"TimeoutSec", "120"}}))
        for (const auto& [k, v] : keys)
            running_.server.ini()[section][k] = v;
    running_.Start({{"alice", "alice-pw", "Alice"}, {"bob", "bob-pw", "Bob"}, {"dave", "dave-pw", "Dave"}},
                   "update clients set email = login || '@example.org'");
    const std::string alice = TokenOf("alice", "alice-pw");
    const auto invite = [&](int i) {
        return Call(Port(), "POST", "v1/mail/invite",
                    json{{"email", "guest" + std::to_string(i) + "@example.net"}, {"link", "https://zv.example.org/c/1"}}
                        .dump(),
                    alice, "127.0.0.2");
    };
    // The first invitation holds the sender; the queue takes six more of them.
    ASSERT_EQ(invite(0).status, 200);
    ASSERT_FALSE(zvtest::WaitForFile(hold + ".seen", 30s).empty());
    for (int i = 1; i <= 6; ++i)
        EXPECT_EQ(invite(i).status, 200) << i;
    const Answer full = invite(7);
    EXPECT_EQ(full.status, 503);
    EXPECT_EQ(full.body, R"({"message":"Mail queue is full","result":503})");

    // Two resets find their room; the third finds none and says so.
    const std::string sent =
        R"({"message":"Если адрес зарегистрирован, письмо для восстановления будет отправлено","ok":true})";
    const auto reset = [&](const std::string& email, const std::string& from) {
        return Call(Port(), "POST", "v1/password_reset/request", json{{"email", email}}.dump(), "", from);
    };
    EXPECT_EQ(reset("bob@example.org", "127.0.0.4").body, sent);
    EXPECT_EQ(reset("dave@example.org", "127.0.0.5").body, sent);
    const Answer no_room = reset("alice@example.org", "127.0.0.6");
    EXPECT_EQ(no_room.status, 503);
    EXPECT_EQ(no_room.body, R"({"message":"Password recovery is temporarily unavailable","result":503})");

    std::filesystem::remove(hold);
    ASSERT_EQ(relay.WaitForMessages(9, 60s).size(), 9u);
    std::set<std::string> reset_to;
    for (size_t i = 0; i < 9; ++i) {
        const json mail = MailOf(relay, i);
        if (mail["subject"] == "Восстановление доступа Zentrovia")
            reset_to.insert(mail["to"][0].get<std::string>());
    }
    EXPECT_EQ(reset_to, (std::set<std::string>{"bob@example.org", "dave@example.org"}));
    // The refused request left no open link behind.
    EXPECT_EQ(zvtest::Sqlite(running_.Main(), "select count(*) from password_reset_tokens where client_id = " +
                                                  std::to_string(running_.IdOf("alice"))),
              "0\n");
    sessions_.clear();
    EXPECT_EQ(running_.server.Stop(), 0);
}

// A visitor's 70 accounts and 210 reset requests from 21 addresses, each address and each
// account at its own bound: dave's own request still sends his mail.
TEST_F(AdminMailSettings, OthersResetsLeaveAUserHisOwn)
{
    zvtest::SmtpRelay relay({});
    for (const auto& [section, keys] : RelaySettings(relay))
        for (const auto& [k, v] : keys)
            running_.server.ini()[section][k] = v;
    std::vector<zvtest::FixtureUser> users = {{"dave", "dave-pw", "Dave"}};
    for (int i = 0; i < 70; ++i)
        users.push_back({"v" + std::to_string(i), "v-pw", "V"});
    running_.Start(users, "update clients set email = login || '@visitor.example'; "
                          "update clients set email = 'dave@example.org' where login = 'dave'");
    int request = 0;
    for (int peer = 10; peer < 31; ++peer)
        for (int i = 0; i < 10; ++i, ++request) {
            const Answer a = Call(Port(), "POST", "v1/password_reset/request",
                                  json{{"email", "v" + std::to_string(request % 70) + "@visitor.example"}}.dump(), "",
                                  "127.0.0." + std::to_string(peer));
            ASSERT_EQ(a.status, 200) << a.body;
        }
    ASSERT_EQ(relay.WaitForMessages(210, 60s).size(), 210u);
    ASSERT_EQ(Call(Port(), "POST", "v1/password_reset/request", R"({"email":"dave@example.org"})", "", "127.0.0.50")
                  .status,
              200);
    ASSERT_EQ(relay.WaitForMessages(211, 30s).size(), 211u) << "dave's own reset sent no mail";
    EXPECT_EQ(MailOf(relay, 210)["to"], json::array({"dave@example.org"}));
    sessions_.clear();
    EXPECT_EQ(running_.server.Stop(), 0);
}

// Eve writes a newcomer's address into her profile before the administrator creates his account
// with it: a reset for the address changes neither account, while bob's own reset works.
TEST_F(AdminMailSettings, AnAddressTwoAccountsHoldGetsNoResetLink)
{
    zvtest::SmtpRelay relay({});
    for (const auto& [section, keys] : RelaySettings(relay))
        for (const auto& [k, v] : keys)
            running_.server.ini()[section][k] = v;
    running_.Start({{"alice", "alice-pw", "Alice"}, {"bob", "bob-pw", "Bob"}, {"eve", "eve-pw", "Eve"}},
                   "update clients set grants = 3145729, email = 'alice@example.org' where login = 'alice'; "
                   "update clients set email = 'bob@example.org' where login = 'bob'");
    Proto::CONNECT_RESPONSE::Command reply;
    sessions_.push_back(running_.Logon("eve", "eve-pw", reply));
    ASSERT_EQ(reply.result, Proto::CONNECT_RESPONSE::Result::Success);
    ASSERT_TRUE(sessions_.back()->Send(
        json{{"user_update_request", {{"action", 2}, {"name", "Eve"}, {"email", "NewHire@example.org"}}}}.dump()));
    ASSERT_TRUE(sessions_.back()->ReceiveUntil("user_update_response").has_value());
    ASSERT_EQ(zvtest::Sqlite(running_.Main(), "select email from clients where login = 'eve'"),
              "NewHire@example.org\n");

    const std::string admin = TokenOf("alice", "alice-pw");
    const Answer created = Call(Port(), "POST", "v1/admin_save_user",
                                json{{"id", 0},
                                     {"name", "New Hire"},
                                     {"login", "newhire"},
                                     {"password", "newhire-pw-1"},
                                     {"email", "newhire@example.org"}}
                                    .dump(),
                                admin);
    ASSERT_EQ(created.status, 200) << created.body;

    EXPECT_EQ(Call(Port(), "POST", "v1/password_reset/request", R"({"email":"newhire@example.org"})", "", "127.0.0.2")
                  .status,
              200);
    EXPECT_TRUE(running_.server.WaitLog("Password reset refused: several accounts hold the address"));
    EXPECT_EQ(zvtest::Sqlite(running_.Main(), "select count(*) from password_reset_tokens"), "0\n");

    EXPECT_EQ(Call(Port(), "POST", "v1/password_reset/request", R"({"email":"bob@example.org"})", "", "127.0.0.3")
                  .status,
              200);
    EXPECT_EQ(ResetTokenOfMail(relay, 0).size(), 43u);
    EXPECT_EQ(relay.Messages().at(0)["rcpt_tos"], json::array({"bob@example.org"}));
    EXPECT_EQ(zvtest::Sqlite(running_.Main(), "select count(*) from password_reset_tokens"), "1\n");
    sessions_.clear();
    EXPECT_EQ(running_.server.Stop(), 0);
}
