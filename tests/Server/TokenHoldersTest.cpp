// Who a token lets act, on the real server: the channels a password change keeps (those that
// presented their control session's secret, or its token from its own host; not a copy of its
// token elsewhere, with or without the key its announcements carry), what media and blob channels
// may send, what a logout and an expired token end, re-sent tokens and the ban list without a
// signing secret, and a partner's service token after its account is disabled or given a new
// secret.
// The owner's clients come from 127.0.0.2, a holder of a copied token from 127.0.0.3.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "tests/Server/AccountServer.h"
#include "tests/Server/PartnerServer.h"
#include "tests/support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kOwner = "127.0.0.2";
constexpr const char* kThief = "127.0.0.3";

// A connect_request of a media (1) or blob (2) channel; `key` goes where the channel presents
// its control session's key.
std::string ChannelLogon(int channel, const std::string& token, const std::string& key = "")
{
    json request{{"channel_type", channel}, {"access_token", token}};
    if (!key.empty())
        request["password"] = key;
    return json{{"connect_request", request}}.dump();
}

// The result of the first connect_response, -1 when none came.
int ResultOf(zvtest::WsClient& ws, std::vector<std::string>* seen = nullptr)
{
    const auto text = ws.ReceiveUntil("connect_response", seen);
    if (!text)
        return -1;
    return json::parse(*text)["connect_response"].value("result", -1);
}

// Whether the server ended the connection (reading until it does, for up to ten seconds).
bool Ended(zvtest::WsClient& ws)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline)
        if (!ws.Receive(std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now())) &&
            !ws.open())
            return true;
    return !ws.open();
}

// Whether the connection is still served: a second connect_request is answered (6) at once.
bool Served(zvtest::WsClient& ws)
{
    return ws.Send(ChannelLogon(1, "x")) && ResultOf(ws) == 6;
}

class TokenHolders : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Room for the owner's and the thief's channels side by side.
        running_.server.ini()["Network"]["ChannelsPerSession"] = "12";
        running_.Start({{"alice", "alice-pw", "Alice"}, {"bob", "bob-pw", "Bob"}});
    }
    void TearDown() override { EXPECT_EQ(running_.server.Stop(), 0); }

    int Port() const { return running_.server.port(); }

    std::unique_ptr<zvtest::WsClient> Client(const char* from)
    {
        auto ws = std::make_unique<zvtest::WsClient>(Port(), "/", "", from);
        EXPECT_TRUE(ws->open());
        return ws;
    }

    // A channel logged on from `from`; its logon result in `result`.
    std::unique_ptr<zvtest::WsClient> Channel(int channel, const std::string& token, const std::string& key,
                                              const char* from, int& result)
    {
        auto ws = Client(from);
        EXPECT_TRUE(ws->Send(ChannelLogon(channel, token, key)));
        result = ResultOf(*ws);
        return ws;
    }

    // A control session logged on with a token from `from`; its result in `result`.
    std::unique_ptr<zvtest::WsClient> TokenLogon(const std::string& token, const char* from, int& result,
                                                 const std::string& login = "")
    {
        auto ws = Client(from);
        const Proto::CONNECT_REQUEST::Command request(Proto::CONNECT_REQUEST::ClientType::Undefined,
                                                      Proto::CONNECT_REQUEST::ChannelType::Control, 0, "test",
                                                      login, "", token, "");
        EXPECT_TRUE(ws->Send(request.Serialize()));
        result = ResultOf(*ws);
        return ws;
    }

    int PasswordLogon(const std::string& login, const std::string& password, const char* from)
    {
        Proto::CONNECT_RESPONSE::Command reply;
        auto ws = running_.Logon(login, password, reply, nullptr, from);
        return static_cast<int>(reply.result);
    }

    zvtest::RunResult Api(const std::string& endpoint, const std::string& bearer, const std::string& body = "{}")
    {
        return zvtest::Run({"curl", "-s", "-o", "-", "-w", "\n%{http_code}", "--interface", kOwner, "-X", "POST",
                            "-H", "Content-Type: application/json", "-H", "Authorization: Bearer " + bearer,
                            "--data-binary", body,
                            "http://127.0.0.1:" + std::to_string(Port()) + "/api/v1.0/" + endpoint});
    }

    zvtest::AccountServer running_;
};

// A password change from the owner's own session keeps the channels that presented its secret, and
// those that presented its token from its own host, and ends those that carry its token (a copy's)
// on another host, with a made-up key or with the session's secure_key (which the announcements of
// its devices carry to every viewer), media and blob alike; the renewed connect_response carries a
// new refresh token beside the new access token, and the same secret.
TEST_F(TokenHolders, APasswordChangeKeepsOnlyTheChannelsProvenItsOwn)
{
    Proto::CONNECT_RESPONSE::Command logon;
    auto own = running_.Logon("alice", "alice-pw", logon, nullptr, kOwner);
    ASSERT_EQ(logon.result, Proto::CONNECT_RESPONSE::Result::Success);
    ASSERT_EQ(logon.secure_key.size(), 64u);
    ASSERT_EQ(logon.session_secret.size(), 64u);
    ASSERT_NE(logon.session_secret, logon.secure_key);
    struct Held {
        const char* who;
        std::unique_ptr<zvtest::WsClient> ws;
    };
    std::vector<Held> owners, thieves;
    for (const int channel : {1, 2}) {
        int result = 0;
        owners.push_back({"own channel", Channel(channel, logon.access_token, logon.session_secret, kOwner, result)});
        ASSERT_EQ(result, 1);
        owners.push_back({"its token from its host", Channel(channel, logon.access_token, "", kOwner, result)});
        ASSERT_EQ(result, 1);
        thieves.push_back({"copied token, announced key",
                           Channel(channel, logon.access_token, logon.secure_key, kThief, result)});
        ASSERT_EQ(result, 1);
        thieves.push_back({"copied token", Channel(channel, logon.access_token, "", kThief, result)});
        ASSERT_EQ(result, 1);
        thieves.push_back({"copied token, made-up key",
                           Channel(channel, logon.access_token, std::string(64, 'a'), kThief, result)});
        ASSERT_EQ(result, 1);
    }

    ASSERT_TRUE(own->Send(json{{"user_update_request", {{"action", 2}, {"password", "alice-pw2"}}}}.dump()));
    std::vector<std::string> seen;
    const auto renewed = own->ReceiveUntil("connect_response", &seen);
    ASSERT_TRUE(renewed.has_value()) << running_.server.Log();
    Proto::CONNECT_RESPONSE::Command reply;
    ASSERT_TRUE(reply.Parse(*renewed));
    EXPECT_EQ(reply.result, Proto::CONNECT_RESPONSE::Result::Success);
    EXPECT_NE(reply.access_token, logon.access_token);
    EXPECT_EQ(reply.refresh_token.size(), 64u) << *renewed;
    EXPECT_EQ(reply.session_secret, logon.session_secret);

    for (auto& [who, ws] : thieves)
        EXPECT_TRUE(Ended(*ws)) << who;
    for (auto& [who, ws] : owners)
        EXPECT_TRUE(Served(*ws)) << who;

    // The new refresh token is good, the one of the logon is revoked.
    const auto body = [](const std::string& t) { return json{{"login", "alice"}, {"refresh_token", t}}.dump(); };
    const auto fresh = Api("auth_refresh", "", body(reply.refresh_token));
    EXPECT_EQ(fresh.out.substr(fresh.out.rfind('\n') + 1), "200") << fresh.out;
    const auto old = Api("auth_refresh", "", body(logon.refresh_token));
    EXPECT_EQ(old.out.substr(old.out.rfind('\n') + 1), "401") << old.out;
    EXPECT_EQ(PasswordLogon("alice", "alice-pw2", kOwner), 1);
}

// Media and blob channels carry no control command, whoever holds their token: a copy of the
// owner's token opens a channel, but reads no contact list, conference list or chat and changes
// no password through it (a command with a reply of its own is answered only with its refusal);
// the owner's control session is answered the same commands.
TEST_F(TokenHolders, ChannelsCarryNoControlCommands)
{
    Proto::CONNECT_RESPONSE::Command logon;
    auto own = running_.Logon("alice", "alice-pw", logon, nullptr, kOwner);
    ASSERT_EQ(logon.result, Proto::CONNECT_RESPONSE::Result::Success);
    const std::vector<std::pair<std::string, std::string>> commands = {
        {json{{"search_contact", {{"query", "==UPDATE=="}}}}.dump(), "contact_list"},
        {R"({"conferences_list":{}})", "conferences_list"},
        {R"({"group_list":{}})", "group_list"},
        {json{{"load_messages", {{"tag", "x"}}}}.dump(), "\"load_messages\""},
        {json{{"user_update_request", {{"action", 2}, {"password", "thief-pw"}}}}.dump(), "user_update_response"},
    };
    for (const int channel : {1, 2}) {
        int result = 0;
        auto thief = Channel(channel, logon.access_token, "", kThief, result);
        ASSERT_EQ(result, 1);
        for (const auto& [command, answer] : commands) {
            ASSERT_TRUE(thief->Send(command));
            // The channel's second logon is answered at once, after whatever the command wrote.
            std::vector<std::string> seen;
            ASSERT_TRUE(thief->Send(ChannelLogon(1, "x")));
            EXPECT_EQ(ResultOf(*thief, &seen), 6) << command;
            // Nothing is answered but a refusal (a command with a reply of its own is told so).
            for (const auto& m : seen)
                if (m.find(answer) != std::string::npos) {
                    EXPECT_NE(m.find(R"("message":"refused")"), std::string::npos)
                        << "channel " << channel << " answered: " << m;
                }
        }
    }
    EXPECT_EQ(PasswordLogon("alice", "thief-pw", kThief), 2);
    EXPECT_EQ(PasswordLogon("alice", "alice-pw", kOwner), 1);
    // The control session is answered.
    ASSERT_TRUE(own->Send(R"({"conferences_list":{}})"));
    EXPECT_TRUE(own->ReceiveUntil("conferences_list").has_value());
}

// A logout ends every session and channel that carries the revoked token: the owner's own and a
// control session and channel that logged on with a copy. Whether the owner's session is still
// there when it logs out or said "disconnect" first, the copy's sessions end.
TEST_F(TokenHolders, ALogoutEndsEverySessionOfItsToken)
{
    for (const bool disconnect_first : {false, true}) {
        SCOPED_TRACE(disconnect_first ? "disconnect, then logout" : "logout while connected");
        Proto::CONNECT_RESPONSE::Command logon;
        auto own = running_.Logon("alice", "alice-pw", logon, nullptr, kOwner);
        ASSERT_EQ(logon.result, Proto::CONNECT_RESPONSE::Result::Success);
        int result = 0;
        auto thief = TokenLogon(logon.access_token, kThief, result);
        ASSERT_EQ(result, 1);
        auto thief_media = Channel(1, logon.access_token, "", kThief, result);
        ASSERT_EQ(result, 1);
        // Bob's session carries a token of his own and is untouched.
        Proto::CONNECT_RESPONSE::Command bob_logon;
        auto bob = running_.Logon("bob", "bob-pw", bob_logon, nullptr, kOwner);
        ASSERT_EQ(bob_logon.result, Proto::CONNECT_RESPONSE::Result::Success);

        if (disconnect_first) {
            ASSERT_TRUE(own->Send(R"({"disconnect":{}})"));
            EXPECT_TRUE(Ended(*own));
        }
        const auto out = Api("auth_logout", logon.access_token).out;
        ASSERT_EQ(out.substr(out.rfind('\n') + 1), "200") << out;
        EXPECT_TRUE(Ended(*thief));
        EXPECT_TRUE(Ended(*thief_media));
        if (!disconnect_first) {
            EXPECT_TRUE(Ended(*own));
        }
        EXPECT_TRUE(bob->Send(R"({"conferences_list":{}})"));
        EXPECT_TRUE(bob->ReceiveUntil("conferences_list").has_value());
        auto refused = TokenLogon(logon.access_token, kThief, result);
        EXPECT_EQ(result, 2);
    }
    EXPECT_EQ(PasswordLogon("alice", "alice-pw", kOwner), 1);
}

// A session that logged on with a token ends when the token expires; a session logged on with a
// password beside it, whose token is of the same lifetime, goes on. The expired session is never
// handed a fresh token: its password change is refused, and the password stays.
TEST_F(TokenHolders, ASessionEndsWithItsToken)
{
    const std::int64_t now = std::time(nullptr);
    const json claims{{"aud", "zentrovia"}, {"exp", now + 3}, {"grants", 0}, {"iat", now}, {"iss", "Zentrovia"},
                      {"jti", "00112233445566778899aabbccddeeff"}, {"login", "alice"}, {"name", "Alice"},
                      {"scope", {"control", "media", "blob", "api"}}, {"sub", running_.IdOf("alice")},
                      {"typ", "access"}};
    const auto signed_token =
        zvtest::Run({"/usr/bin/python3", (zvtest::SourceDir() / "tests/Server/jwt_tool.py").string(), "sign",
                     zvtest::AccountServer::kSecret, claims.dump()});
    const std::string token = signed_token.out.substr(0, signed_token.out.find('\n'));
    int result = 0;
    auto holder = TokenLogon(token, kThief, result);
    ASSERT_EQ(result, 1) << running_.server.Log();
    Proto::CONNECT_RESPONSE::Command logon;
    auto own = running_.Logon("alice", "alice-pw", logon, nullptr, kOwner);
    ASSERT_EQ(logon.result, Proto::CONNECT_RESPONSE::Result::Success);

    EXPECT_TRUE(zvtest::WaitFor([&] { return std::time(nullptr) > now + 3; }, 10s));
    // Sent as the token runs out: answered with a refusal or not at all, never with a new token.
    holder->Send(json{{"user_update_request", {{"action", 2}, {"password", "holder-pw"}}}}.dump());
    std::vector<std::string> seen;
    EXPECT_FALSE(holder->ReceiveUntil("connect_response", &seen).has_value());
    EXPECT_TRUE(Ended(*holder));
    EXPECT_EQ(PasswordLogon("alice", "holder-pw", kOwner), 2);
    EXPECT_EQ(PasswordLogon("alice", "alice-pw", kOwner), 1);
    EXPECT_TRUE(own->Send(R"({"conferences_list":{}})"));
    EXPECT_TRUE(own->ReceiveUntil("conferences_list").has_value());
}

// Without a signing secret the sessions carry opaque tokens. A client that sends its live
// session's token again (as a control logon, which it does not open) is refused without a count
// against its address; tokens the server never issued, sent from another address beside it, are
// guesses that ban that address, not the owner's.
TEST(TokenHoldersWithoutSecret, ResentSessionTokensAreNoGuesses)
{
    zvtest::AccountServer running;
    ASSERT_NO_FATAL_FAILURE(running.Start({{"alice", "alice-pw", "Alice"}}, "", false));
    const int port = running.server.port();
    Proto::CONNECT_RESPONSE::Command logon;
    auto own = running.Logon("alice", "alice-pw", logon, nullptr, kOwner);
    ASSERT_EQ(logon.result, Proto::CONNECT_RESPONSE::Result::Success);
    ASSERT_EQ(logon.access_token.size(), 32u);

    const auto token_logon = [&](const std::string& token, const std::string& login, const char* from) {
        zvtest::WsClient ws(port, "/", "", from);
        const Proto::CONNECT_REQUEST::Command request(Proto::CONNECT_REQUEST::ClientType::Undefined,
                                                      Proto::CONNECT_REQUEST::ChannelType::Control, 0, "test",
                                                      login, "", token, "");
        EXPECT_TRUE(ws.Send(request.Serialize()));
        return ResultOf(ws);
    };
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(token_logon(logon.access_token, i % 2 ? "alice" : "", kOwner), 2) << i;
    Proto::CONNECT_RESPONSE::Command again;
    auto second = running.Logon("alice", "alice-pw", again, nullptr, kOwner);
    EXPECT_EQ(again.result, Proto::CONNECT_RESPONSE::Result::Success);

    const char* kGuesser = "127.0.0.4";
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(token_logon("0123456789abcdef0123456789abcde" + std::to_string(i), "", kGuesser), 2) << i;
    Proto::CONNECT_RESPONSE::Command banned;
    auto refused = running.Logon("alice", "alice-pw", banned, nullptr, kGuesser);
    EXPECT_EQ(banned.result, Proto::CONNECT_RESPONSE::Result::Banned);
    EXPECT_EQ(token_logon(logon.access_token, "", kOwner), 2);
    EXPECT_EQ(running.server.Stop(), 0);
}

// A partner's service token ends when its account is disabled or given a new secret, on every
// route; a token the new secret obtains works, and the other partner's token is untouched.
TEST(PartnerServiceTokens, EndWithTheirAccountAndSecret)
{
    zvtest::PartnerServer partner;
    ASSERT_NO_FATAL_FAILURE(partner.Start());
    const std::string leaked = partner.Token("lms");
    const std::string other = partner.Token("other-lms");
    ASSERT_FALSE(leaked.empty());
    const auto status = [&](const std::string& method, const std::string& path, const std::string& token) {
        return partner.Call(method, path, token).status;
    };
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"GET", "integration/server_info"}, {"GET", "integration/webhook"}, {"GET", "integration/rooms/r1/status"}};
    EXPECT_EQ(status("GET", "integration/server_info", leaked), 200);

    zvtest::Sqlite(partner.IntegrationDb(), "update service_accounts set enabled = 0 where name = 'lms'");
    for (const auto& [method, path] : routes) {
        EXPECT_EQ(status(method, path, leaked), 401) << "disabled: " << path;
        EXPECT_NE(status(method, path, other), 401) << "the other partner: " << path;
    }
    zvtest::Sqlite(partner.IntegrationDb(),
                   "update service_accounts set enabled = 1, secret_hash = 'plain:lms-secret-2' where name = 'lms'");
    for (const auto& [method, path] : routes)
        EXPECT_EQ(status(method, path, leaked), 401) << "new secret: " << path;
    const auto fresh = partner.Call("POST", "integration/auth/token", "",
                                    json{{"service_account", "lms"}, {"client_secret", "lms-secret-2"}}.dump());
    ASSERT_EQ(fresh.status, 200) << fresh.text;
    EXPECT_EQ(status("GET", "integration/server_info", fresh.body.value("access_token", "")), 200);
    EXPECT_EQ(status("GET", "integration/server_info", other), 200);
    EXPECT_EQ(partner.running.server.Stop(), 0);
}

// A partner's service token with the scopes of the API, stored content and control sessions is
// held to its account on every route that takes it, not on the partner routes alone: once the
// account is disabled or given a new secret, stored content refuses it (reading and writing), so
// do the API and a control logon; a token of the new secret works everywhere, and its logout
// revokes it, ending the control session it opened. Every client comes from another address
// than the server's.
TEST(PartnerServiceTokens, AreHeldToTheirAccountOnEveryRoute)
{
    zvtest::PartnerServer partner;
    // The partner's user reads the recordings archive through the API.
    constexpr std::uint32_t kRecordingsAccess = 1u << 23;
    ASSERT_NO_FATAL_FAILURE(partner.Start("update clients set grants = " + std::to_string(kRecordingsAccess | 1) +
                                          " where login = 'lms'"));
    zvtest::Sqlite(partner.IntegrationDb(), "update service_accounts set scopes = "
                                            "'[\"integration:rooms\",\"blob\",\"api\",\"control\"]' where name = 'lms'");
    const int port = partner.running.server.port();
    // The status of a stored-content request (and its body, when `body_out` is given).
    const auto storage = [&](const std::string& method, const std::string& path, const std::string& token,
                             const std::string& body = "", std::string* body_out = nullptr) {
        std::vector<std::string> argv = {"curl", "-s", "-o", "-", "-w", "\n%{http_code}", "--interface",
                                         kThief, "-X", method, "-H", "Authorization: Bearer " + token};
        if (!body.empty())
            argv.insert(argv.end(), {"-H", "Content-Type: text/plain", "--data-binary", body});
        argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
        const auto r = zvtest::Run(argv);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const size_t cut = r.out.rfind('\n');
        if (body_out)
            *body_out = r.out.substr(0, cut);
        return std::atoi(r.out.c_str() + cut + 1);
    };
    const auto control_logon = [&](const std::string& token) {
        auto ws = std::make_unique<zvtest::WsClient>(port, "/", "", kThief);
        EXPECT_TRUE(ws->Send(json{{"connect_request",
                                   {{"channel_type", 0}, {"client_version", 612}, {"access_token", token}}}}
                                 .dump()));
        return std::make_pair(ResultOf(*ws), std::move(ws));
    };
    const auto api = [&](const std::string& token) {
        return partner.Call("GET", "recordings", token, "", kThief).status;
    };

    const std::string leaked = partner.Token("lms");
    ASSERT_FALSE(leaked.empty());
    // Everything the scopes give works while the account stands.
    std::string created;
    ASSERT_EQ(storage("POST", "/api/storage/blobs", leaked, "kept", &created), 200) << created;
    const json answer = json::parse(created, nullptr, false);
    const std::string blob = answer.is_object() ? answer.value("id", std::string()) : std::string();
    ASSERT_FALSE(blob.empty()) << created;
    EXPECT_EQ(storage("GET", "/api/storage/blobs/" + blob, leaked), 200);
    EXPECT_EQ(api(leaked), 200);
    EXPECT_EQ(control_logon(leaked).first, 1);

    const struct {
        const char* name;
        const char* sql;
    } ends[] = {
        {"disabled", "update service_accounts set enabled = 0 where name = 'lms'"},
        {"given a new secret", "update service_accounts set enabled = 1, secret_hash = 'plain:lms-secret-2' where "
                               "name = 'lms'"},
    };
    for (const auto& end : ends) {
        SCOPED_TRACE(end.name);
        zvtest::Sqlite(partner.IntegrationDb(), end.sql);
        EXPECT_EQ(partner.Call("GET", "integration/server_info", leaked, "", kThief).status, 401);
        EXPECT_EQ(storage("GET", "/api/storage/blobs/" + blob, leaked), 403);
        EXPECT_EQ(storage("POST", "/api/storage/blobs", leaked, "more"), 401);
        EXPECT_EQ(api(leaked), 401);
        EXPECT_EQ(control_logon(leaked).first, 2);
    }

    // The new secret's token works everywhere; its logout revokes it and ends its session.
    const auto fresh = partner.Call("POST", "integration/auth/token", "",
                                    json{{"service_account", "lms"}, {"client_secret", "lms-secret-2"}}.dump(),
                                    kThief);
    ASSERT_EQ(fresh.status, 200) << fresh.text;
    const std::string token = fresh.body.value("access_token", "");
    EXPECT_EQ(storage("GET", "/api/storage/blobs/" + blob, token), 200);
    auto [result, session] = control_logon(token);
    ASSERT_EQ(result, 1);
    const auto out = partner.Call("POST", "auth_logout", token, "", kThief);
    EXPECT_EQ(out.status, 200) << out.text;
    EXPECT_TRUE(Ended(*session));
    EXPECT_EQ(partner.Call("GET", "integration/server_info", token, "", kThief).status, 401);
    EXPECT_EQ(storage("GET", "/api/storage/blobs/" + blob, token), 403);
    EXPECT_EQ(control_logon(token).first, 2);
    EXPECT_EQ(partner.running.server.Stop(), 0);
}

// A partner's service token ended by its account's disabling stays ended when the account is
// enabled again with the same secret: the partner API, stored content, the administration API,
// control logons and the channels of the control session it opened before all refuse it. So do
// they once the account is removed and made again, or expired and given a new expiry. A token
// issued after the account stands again works.
TEST(PartnerServiceTokens, StayEndedWhenTheirAccountStandsAgain)
{
    zvtest::PartnerServer partner;
    // The sessions the partner's tokens open, and leave in their grace, side by side.
    partner.running.server.ini()["Network"]["SessionsPerUser"] = "200";
    constexpr std::uint32_t kRecordingsAccess = 1u << 23;
    ASSERT_NO_FATAL_FAILURE(partner.Start("update clients set grants = " + std::to_string(kRecordingsAccess | 1) +
                                          " where login = 'lms'"));
    zvtest::Sqlite(partner.IntegrationDb(),
                   "update service_accounts set scopes = '[\"integration:rooms\",\"blob\",\"api\",\"control\"]' "
                   "where name = 'lms'");
    const int port = partner.running.server.port();
    const auto storage = [&](const std::string& token) {
        const auto r = zvtest::Run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--interface", kThief, "-X",
                                    "POST", "-H", "Authorization: Bearer " + token, "-H", "Content-Type: text/plain",
                                    "--data-binary", "kept",
                                    "http://127.0.0.1:" + std::to_string(port) + "/api/storage/blobs"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return std::atoi(r.out.c_str());
    };
    const auto logon = [&](int channel, const std::string& token) {
        auto ws = std::make_unique<zvtest::WsClient>(port, "/", "", kThief);
        const json control{{"connect_request",
                            {{"channel_type", 0}, {"client_version", 612}, {"access_token", token}}}};
        EXPECT_TRUE(ws->Send(channel == 0 ? control.dump() : ChannelLogon(channel, token)));
        return std::make_pair(ResultOf(*ws), std::move(ws));
    };
    // Every route refuses the token (`routes` true) or takes it.
    const auto routes = [&](const std::string& token, bool refused) {
        EXPECT_EQ(partner.Call("GET", "integration/server_info", token, "", kThief).status, refused ? 401 : 200);
        EXPECT_EQ(storage(token), refused ? 401 : 200);
        EXPECT_EQ(partner.Call("GET", "recordings", token, "", kThief).status, refused ? 401 : 200);
        auto [result, control] = logon(0, token);
        EXPECT_EQ(result, refused ? 2 : 1);
        EXPECT_EQ(logon(2, token).first, refused ? 2 : 1);
    };
    const auto fresh = [&] {
        const auto answer = partner.Call("POST", "integration/auth/token", "",
                                         json{{"service_account", "lms"}, {"client_secret", "lms-secret-1"}}.dump(),
                                         kThief);
        EXPECT_EQ(answer.status, 200) << answer.text;
        return answer.body.is_object() ? answer.body.value("access_token", "") : std::string();
    };

    const struct {
        const char* name;
        std::vector<std::string> sql;  // ends the account's standing, then makes it stand again
    } lapses[] = {
        {"disabled and enabled again",
         {"update service_accounts set enabled = 0 where name = 'lms'",
          "update service_accounts set enabled = 1 where name = 'lms'"}},
        {"removed and made again",
         {"create table kept as select * from service_accounts where name = 'lms'; delete from service_accounts "
          "where name = 'lms'",
          "insert into service_accounts select * from kept; drop table kept"}},
        {"expired and given a new expiry",
         {"update service_accounts set expires_at = 1 where name = 'lms'",
          "update service_accounts set expires_at = null where name = 'lms'"}},
    };
    for (const auto& lapse : lapses) {
        SCOPED_TRACE(lapse.name);
        const std::string earlier = fresh();
        ASSERT_FALSE(earlier.empty());
        routes(earlier, false);
        // The control session it opened before lives on (until the token expires or is logged out).
        auto [opened, control] = logon(0, earlier);
        ASSERT_EQ(opened, 1);
        zvtest::Sqlite(partner.IntegrationDb(), lapse.sql[0]);
        routes(earlier, true);
        zvtest::Sqlite(partner.IntegrationDb(), lapse.sql[1]);
        routes(earlier, true);
        routes(fresh(), false);
    }
    // The other partner's token never stopped working.
    EXPECT_EQ(partner.Call("GET", "integration/server_info", partner.Token("other-lms"), "", kThief).status, 200);
    EXPECT_EQ(partner.running.server.Stop(), 0);
}

}  // namespace
