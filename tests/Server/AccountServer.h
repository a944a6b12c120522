#pragma once
// The real server on a main database that already holds user accounts (passwords as Argon2id
// hashes), and a control session logged on with a password over a real WebSocket.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hub/stores/MainDbMigration.h"
#include "hub/logon/Passwords.h"
#include "protocol/CmdConnectRequest.h"
#include "protocol/CmdConnectResponse.h"
#include "tests/Server/ServerTestSupport.h"
#include "tests/Server/WsClient.h"
#include "tests/hub/MainDbFixture.h"

namespace zvtest {

struct FixtureUser {
    std::string login;
    std::string password;
    std::string name;
};

// The text of a connect_request of a client of no particular type.
inline std::string ConnectRequest(Proto::CONNECT_REQUEST::ChannelType channel, const std::string& login,
                                  const std::string& password, const std::string& token = "",
                                  const std::string& instance = "")
{
    return Proto::CONNECT_REQUEST::Command(Proto::CONNECT_REQUEST::ClientType::Undefined, channel, 0, "test", login,
                                           password, token, instance)
        .Serialize();
}

// The next connect_response of the client (a default one, result 0, when none comes in time).
inline Proto::CONNECT_RESPONSE::Command ConnectAnswer(WsClient& ws, std::chrono::milliseconds timeout)
{
    Proto::CONNECT_RESPONSE::Command reply;
    if (const auto text = ws.ReceiveUntil("connect_response", nullptr, timeout)) {
        EXPECT_TRUE(reply.Parse(*text)) << *text;
    }
    return reply;
}

// One control logon on a connection of its own, with a password or a token (from another loopback
// address when `from` names one); its "connect_response" (result 0 when none came).
inline Proto::CONNECT_RESPONSE::Command LogonOnce(int port, const std::string& login, const std::string& password,
                                                  const std::string& token, const char* from = nullptr)
{
    WsClient ws(port, "/", "", from);
    EXPECT_TRUE(ws.open());
    EXPECT_TRUE(ws.Send(ConnectRequest(Proto::CONNECT_REQUEST::ChannelType::Control, login, password, token)));
    return ConnectAnswer(ws, std::chrono::seconds(30));
}

// A client's rename of its own account on its session: the user_update_response's result, -1 when
// none came.
inline int RenameOwnAccount(WsClient& ws, const std::string& login, const std::string& name = "N")
{
    EXPECT_TRUE(
        ws.Send(nlohmann::json{{"user_update_request", {{"action", 2}, {"name", name}, {"login", login}}}}.dump()));
    const auto text = ws.ReceiveUntil("user_update_response");
    if (!text)
        return -1;
    const auto answer = nlohmann::json::parse(*text, nullptr, false);
    return answer.is_object() ? answer["user_update_response"].value("result", -1) : -1;
}

struct HttpAnswer {
    int status = 0;
    std::string body;
};

// One POST from a loopback address of the client's own (an IPv6 one in the test's own network
// namespace), read to its end.
inline HttpAnswer PostFrom(int port, const char* from, const std::string& target, const std::string& body)
{
    Conn c(port, from);
    EXPECT_TRUE(c.connected()) << from;
    c.Send("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
    const std::string raw = c.ReadUntilClose(std::chrono::seconds(30));
    HttpAnswer a;
    if (raw.rfind("HTTP/1.1 ", 0) == 0)
        a.status = std::stoi(raw.substr(9, 3));
    if (const auto end = raw.find("\r\n\r\n"); end != std::string::npos)
        a.body = raw.substr(end + 4);
    return a;
}

// A self-registration of the login from the address (its password: the login and "-pw").
inline HttpAnswer Register(int port, const char* from, const std::string& login)
{
    return PostFrom(port, from, "/api/v1/register_user",
                    nlohmann::json{{"name", "N " + login}, {"login", login}, {"password", login + "-pw"}}.dump());
}

class AccountServer {
public:
    static constexpr const char* kSecret = "account-server-secret";

    std::string Main() const { return (server.dir() / "db" / "main.db").string(); }

    // Call from SetUp (uses ASSERT): the database with the users (and whatever `setup_sql` adds),
    // then the server; without `signing_secret` it issues opaque session tokens.
    void Start(const std::vector<FixtureUser>& users, const std::string& setup_sql = "", bool signing_secret = true)
    {
        MakeCurrentMainDb(Main());
        int number = 100;
        // Users of one password share its hash (each hash takes tens of milliseconds).
        std::map<std::string, std::string> hashes;
        std::string inserts;
        for (const auto& u : users) {
            std::string& hash = hashes[u.password];
            if (hash.empty())
                hash = Processor::Password::Hash(u.password);
            ASSERT_FALSE(hash.empty());
            inserts += "insert into clients (name, login, password, type, number, grants, time_limit, "
                       "creation_time) values ('" + u.name + "', '" + u.login + "', '" + hash + "', 1, " +
                       std::to_string(++number) + ", 1, 0, 1);";
        }
        if (!inserts.empty())
            Sqlite(Main(), "begin;" + inserts + "commit;");
        if (!setup_sql.empty())
            Sqlite(Main(), setup_sql);
        if (signing_secret)
            server.ini()["Auth"]["JwtSecret"] = kSecret;
        ASSERT_TRUE(server.Start()) << server.Log();
    }

    std::int64_t IdOf(const std::string& login) const
    {
        const std::string out = Sqlite(Main(), "select id from clients where login = '" + login + "'");
        return out.empty() ? -1 : std::stoll(out);
    }

    // A control session logged on with login and password (from another loopback address when
    // `from` names one); its "connect_response" in `reply`.
    std::unique_ptr<WsClient> Logon(const std::string& login, const std::string& password,
                                    Proto::CONNECT_RESPONSE::Command& reply, std::vector<std::string>* seen = nullptr,
                                    const char* from = nullptr)
    {
        auto ws = std::make_unique<WsClient>(server.port(), "/", "", from);
        EXPECT_TRUE(ws->open());
        const Proto::CONNECT_REQUEST::Command request(Proto::CONNECT_REQUEST::ClientType::Undefined,
                                                      Proto::CONNECT_REQUEST::ChannelType::Control, 0, "test",
                                                      login, password, "", "");
        EXPECT_TRUE(ws->Send(request.Serialize()));
        const auto text = ws->ReceiveUntil("connect_response", seen);
        EXPECT_TRUE(text.has_value()) << server.Log();
        reply = Proto::CONNECT_RESPONSE::Command();
        if (text) {
            EXPECT_TRUE(reply.Parse(*text)) << *text;
        }
        return ws;
    }

    ServerRun server;
};

}  // namespace zvtest
