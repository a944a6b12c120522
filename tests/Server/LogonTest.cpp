// Logon and logout end to end: the real server on a scratch main.db with fixture users, driven by
// real WebSocket clients (tests/Server/logon_client.py); tokens are signed and checked by Python's
// own hmac (tests/Server/jwt_tool.py).
#include <ctime>
#include <sstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hub/stores/Databases.h"
#include "hub/stores/MainDbMigration.h"
#include "hub/logon/Passwords.h"
#include "tests/Server/ServerTestSupport.h"
#include "tests/hub/MainDbFixture.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kSecret = "logon-test-secret-7f3a";

struct Line {
    std::string conn;  // the connection's name; empty for lines of the script itself
    std::string kind;  // "T", "B", "TIMEOUT", "CLOSED", "WAIT TIMEOUT"
    std::string text;
};

// The only key of a message object.
std::string Name(const json& message)
{
    return message.is_object() && message.size() == 1 ? message.begin().key() : std::string();
}

std::string Connect(const json& fields)
{
    return json{{"connect_request", fields}}.dump();
}

class Logon : public ::testing::Test {
protected:
    void SetUp() override
    {
        db_ = (server.dir() / "db" / "main.db").string();
        ASSERT_NO_FATAL_FAILURE(zvtest::MakeCurrentMainDb(db_));
        server.ini()["Auth"]["JwtSecret"] = kSecret;
        AddUser(1, "alice", Processor::Password::Hash("alice-pw"), "'Alice'", 1);
        AddUser(2, "bob", Processor::Password::Hash("bob-pw"), "'Bob'", 0);
        Sql("update enterprise set value = 'Acme' where key = 'name'");
    }

    // name_sql: the name as an SQL expression.
    void AddUser(int id, const std::string& login, const std::string& stored_password, const std::string& name_sql,
                 int grants)
    {
        Sql("insert into clients (id, login, password, name, number, type, grants, time_limit, creation_time) "
            "values (" +
            std::to_string(id) + ", '" + login + "', '" + stored_password + "', " + name_sql + ", " +
            std::to_string(100 + id) + ", 1, " + std::to_string(grants) + ", 0, 0)");
    }

    std::string Sql(const std::string& sql)
    {
        const auto r = zvtest::Run({"sqlite3", db_, ".timeout 5000", sql});
        EXPECT_EQ(r.exit_code, 0) << sql << ": " << r.err;
        return r.out;
    }
    // What the query gives once it gives `expected` (the work timer stores last-seen times within
    // a tick), or after five seconds.
    std::string SqlEventually(const std::string& sql, const std::string& expected)
    {
        std::string out;
        for (int i = 0; i < 100 && (out = Sql(sql)) != expected; ++i)
            std::this_thread::sleep_for(50ms);
        return out;
    }

    // Runs the scripted clients against the server; their output, one entry per line.
    std::vector<Line> Script(const json& steps)
    {
        const auto file = server.dir() / ("steps" + std::to_string(++runs_) + ".json");
        zvtest::WriteFile(file, steps.dump());
        const auto r = zvtest::Run({"/usr/bin/python3", (zvtest::SourceDir() / "tests/Server/logon_client.py").string(),
                                    "ws://127.0.0.1:" + std::to_string(server.port()), file.string()},
                                   {}, 180s);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::vector<Line> lines;
        std::istringstream in(r.out);
        for (std::string l; std::getline(in, l);) {
            if (l == "WAIT TIMEOUT") {
                lines.push_back({"", l, ""});
                continue;
            }
            const size_t sp = l.find(' ');
            const size_t sp2 = l.find(' ', sp + 1);
            Line line{l.substr(0, sp), l.substr(sp + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp - 1),
                      sp2 == std::string::npos ? "" : l.substr(sp2 + 1)};
            lines.push_back(std::move(line));
        }
        return lines;
    }

    // The text messages one connection received, in order.
    static std::vector<json> Messages(const std::vector<Line>& lines, const std::string& conn)
    {
        std::vector<json> out;
        for (const auto& l : lines)
            if (l.conn == conn && l.kind == "T")
                out.push_back(json::parse(l.text));
        return out;
    }
    static std::vector<json> Named(const std::vector<json>& messages, const std::string& name)
    {
        std::vector<json> out;
        for (const auto& m : messages)
            if (Name(m) == name)
                out.push_back(m[name]);
        return out;
    }
    static std::string Dump(const std::vector<Line>& lines)
    {
        std::string out;
        for (const auto& l : lines)
            out += l.conn + " " + l.kind + " " + l.text + "\n";
        return out;
    }

    // A token signed here, with Python's hmac.
    static std::string Sign(const json& payload, const std::string& secret = kSecret)
    {
        const auto r = zvtest::Run({"/usr/bin/python3", (zvtest::SourceDir() / "tests/Server/jwt_tool.py").string(),
                                    "sign", secret, payload.dump()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out.substr(0, r.out.find('\n'));
    }
    // What Python's hmac says of a token: its payload when the signature holds, null otherwise.
    static json Verify(const std::string& token)
    {
        const auto r = zvtest::Run(
            {"/usr/bin/python3", (zvtest::SourceDir() / "tests/Server/jwt_tool.py").string(), "verify", kSecret,
             token});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        if (r.out.rfind("valid ", 0) != 0)
            return nullptr;
        return json::parse(r.out.substr(6));
    }
    static json Claims(std::int64_t sub, const std::vector<std::string>& scopes, std::int64_t iat_offset = 0,
                       std::int64_t lifetime = 600, const std::string& jti = "0123456789abcdef0123456789abcdef")
    {
        const std::int64_t now = std::time(nullptr);
        return json{{"aud", "zentrovia"}, {"exp", now + iat_offset + lifetime}, {"grants", 0},
                    {"iat", now + iat_offset}, {"iss", "Zentrovia"}, {"jti", jti},
                    {"login", "x"}, {"name", "x"}, {"scope", scopes},
                    {"sub", sub}, {"typ", "access"}};
    }

    // A logon script step list: open the connection, send the request, read up to the answer.
    static json LogonSteps(const std::string& conn, const json& request, const std::string& until = "connect_response")
    {
        return json::array({{{"c", conn}, {"open", "/"}},
                            {{"c", conn}, {"send", Connect(request)}},
                            {{"c", conn}, {"until", until}}});
    }
    static void Append(json& steps, const json& more)
    {
        for (const auto& s : more)
            steps.push_back(s);
    }

    zvtest::ServerRun server;
    std::string db_;
    int runs_ = 0;
};

TEST_F(Logon, PasswordLogonThenTokenLogonAndTheChannels)
{
    Sql("insert into chat_mutes (owner_id, target_type, target_key, updated_at) values (1, 'contact', '2', 5), "
        "(1, 'conference', 'room1', 6), (2, 'contact', '1', 7)");
    ASSERT_TRUE(server.Start()) << server.Log();

    // The token of the logon (saved from the reply) opens the media and blob channels and logs on
    // a second control session; its password is not read.
    json steps = json::array({{{"c", "a"}, {"open", "/"}},
                              {{"c", "a"},
                               {"send", Connect({{"login", "alice"}, {"password", "alice-pw"}, {"client_version", 612},
                                                 {"control_instance_id", "inst-a"}})}},
                              {{"c", "a"},
                               {"until", "connect_response"},
                               {"save", {{"tok", "connect_response.access_token"}}}},
                              {{"c", "a"}, {"until", "conferences_list"}}});
    Append(steps, LogonSteps("m", {{"channel_type", 1}, {"access_token", "${tok}"}}));
    Append(steps, LogonSteps("b", {{"channel_type", 2}, {"access_token", "${tok}"}}));
    Append(steps, LogonSteps("t",
                             {{"access_token", "${tok}"}, {"login", "alice"}, {"password", "wrong"},
                              {"control_instance_id", "inst-t"}},
                             "conferences_list"));
    steps.push_back({{"c", "a"}, {"until", "change_contact_state"}});
    const auto lines = Script(steps);
    const auto a = Messages(lines, "a");

    // The order of a control logon.
    std::vector<std::string> names;
    for (const auto& m : a)
        names.push_back(Name(m));
    ASSERT_GE(names.size(), 6u) << Dump(lines);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 6),
              (std::vector<std::string>{"change_contact_state", "connect_response", "chat_mute_list", "group_list",
                                        "contact_list", "conferences_list"}))
        << Dump(lines);

    const json online = a[0]["change_contact_state"];
    EXPECT_EQ(online["id"], 1);
    EXPECT_EQ(online["state"], 2);
    // The stored last-seen time is that of the newest logon (the second control session's may fall
    // in the next second).
    long newest = 0;
    for (const auto& state : Named(a, "change_contact_state"))
        if (state["id"] == 1)
            newest = std::max(newest, state["last_seen"].get<long>());
    const std::string online_at = std::to_string(newest) + "\n";
    EXPECT_EQ(SqlEventually("select last_seen from clients where id = 1", online_at), online_at);

    const json reply = a[1]["connect_response"];
    EXPECT_EQ(reply["result"], 1);
    EXPECT_EQ(reply["server_version"], 330);
    EXPECT_EQ(reply["id"], 1);
    EXPECT_GE(reply["connection_id"].get<int>(), 1);
    EXPECT_EQ(reply["name"], "Alice");
    EXPECT_EQ(reply["server_name"], "Acme");
    EXPECT_EQ(reply["options"], 1);
    EXPECT_EQ(reply["grants"], 0x1C0D | 0x20000);  // stored bit 0 becomes bit 17
    EXPECT_EQ(reply["max_output_bitrate"], 0);
    EXPECT_EQ(reply["secure_key"].get<std::string>().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(reply["secure_key"].get<std::string>().size(), 64u);
    EXPECT_FALSE(reply.contains("restore_stale_session"));

    // The access token holds for an HMAC computed independently.
    const std::string token = reply["access_token"];
    const json claims = Verify(token);
    ASSERT_TRUE(claims.is_object()) << token;
    EXPECT_EQ(claims["sub"], 1);
    EXPECT_EQ(claims["login"], "alice");
    EXPECT_EQ(claims["scope"], json({"api", "blob", "control", "media"}));
    EXPECT_EQ(claims["exp"].get<long>() - claims["iat"].get<long>(), 604800);

    EXPECT_EQ(a[2], json::parse(R"({"chat_mute_list":{"items":[
        {"chat_key":"conf:room1","target_key":"room1","target_type":"conference"},
        {"chat_key":"dm:2","target_key":"2","target_type":"contact"}]}})"));

    // Media and blob channels with the control session's token.
    for (const char* channel : {"m", "b"}) {
        const auto r = Named(Messages(lines, channel), "connect_response");
        ASSERT_EQ(r.size(), 1u) << channel << "\n" << Dump(lines);
        EXPECT_EQ(r[0]["result"], 1);
        EXPECT_EQ(r[0]["id"], 1);
        EXPECT_GT(r[0]["connection_id"].get<int>(), reply["connection_id"].get<int>());
        EXPECT_EQ(r[0]["server_version"], 0);
        EXPECT_FALSE(r[0].contains("access_token"));
    }
    const std::string log = server.Log();
    EXPECT_NE(log.find("LogonWSMedia :: Connected to ws media channel (login: alice, id: 1"), std::string::npos);
    EXPECT_NE(log.find("LogonBlobChannel :: Connected to blob channel (login: alice, id: 1"), std::string::npos);

    // The token logon: the presented token back, no refresh token, the same state in order.
    const auto t = Messages(lines, "t");
    const auto t_reply = Named(t, "connect_response");
    ASSERT_EQ(t_reply.size(), 1u) << Dump(lines);
    EXPECT_EQ(t_reply[0]["result"], 1);
    EXPECT_EQ(t_reply[0]["id"], 1);
    EXPECT_EQ(t_reply[0]["access_token"], token);
    EXPECT_FALSE(t_reply[0].contains("refresh_token"));
    EXPECT_EQ(Named(t, "conferences_list").size(), 1u);
    EXPECT_NE(log.find("LogonCommandLoop :: JWT access token accepted (login: alice, id: 1, client_socket: 127.0.0.1:"),
              std::string::npos);
    // The first session heard of the second logon of its user.
    EXPECT_EQ(Named(a, "change_contact_state").size(), 2u) << Dump(lines);
    // No secret or password ever reaches the log.
    EXPECT_EQ(log.find(token), std::string::npos);
    EXPECT_EQ(log.find("alice-pw"), std::string::npos);
}

TEST_F(Logon, EachRefusalAnswersItsCodeAndLogsItsReason)
{
    // A name that is not UTF-8 cannot be written into a token.
    AddUser(3, "broken", Processor::Password::Hash("broken-pw"), "cast(x'ff41' as text)", 0);
    server.ini()["Security"]["Fail2Ban"] = "0";
    ASSERT_TRUE(server.Start()) << server.Log();
    const std::string blob_token = Sign(Claims(1, {"blob"}));

    struct Case {
        std::string name;
        json request;
        int result;  // 0: no connect_response at all
        std::string log;
    };
    const std::vector<Case> cases = {
        {"wrong password", {{"login", "alice"}, {"password", "nope"}}, 2,
         "LogonCommandLoop :: Credentials error (login: alice, client_socket: 127.0.0.1:"},
        {"password differs in case", {{"login", "alice"}, {"password", "ALICE-PW"}}, 2,
         "LogonCommandLoop :: Credentials error (login: alice,"},
        {"login differs in case", {{"login", "Alice"}, {"password", "alice-pw"}}, 8,
         "LogonCommandLoop :: Account not found (login: Alice, client_socket: 127.0.0.1:"},
        {"unknown login", {{"login", "nobody"}, {"password", "x"}}, 8, "Account not found (login: nobody,"},
        {"outdated client", {{"login", "alice"}, {"password", "alice-pw"}, {"client_version", 611}}, 3,
         "LogonCommandLoop :: Must update the client (login: alice, client_version: 611, actual_client_version: 612, "
         "client_socket: 127.0.0.1:"},
        {"invalid token", {{"access_token", "a.b.c"}}, 2,
         "LogonCommandLoop :: Invalid access token (client_socket: 127.0.0.1:"},
        {"invalid token of an unknown login", {{"access_token", "junk"}, {"login", "ghost"}}, 8,
         "LogonCommandLoop :: Account not found for access token (login: ghost, client_socket: 127.0.0.1:"},
        {"media channel with a bad token", {{"channel_type", 1}, {"access_token", "junk"}}, 2,
         "LogonWSMedia :: Invalid access token or scope (client_socket: 127.0.0.1:"},
        {"blob channel without a control session", {{"channel_type", 2}, {"access_token", blob_token}}, 2,
         "LogonBlobChannel :: Access token has no active control session (client_socket: 127.0.0.1:"},
        {"no token can be issued", {{"login", "broken"}, {"password", "broken-pw"}}, 6,
         "LogonClient :: Failed to issue JWT access token (login: broken, id: 3)"},
        {"single sign-on hand-off", {{"login", "alice"}}, 0,
         "LogonCommandLoop :: Switch to SSO auth, send SSO_NEGOTIATE_RESPONSE with Continue status to 127.0.0.1:"},
        {"unknown channel type", {{"channel_type", 3}, {"login", "alice"}, {"password", "alice-pw"}}, 0, ""},
    };
    json steps = json::array();
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string c = "c" + std::to_string(i);
        steps.push_back({{"c", c}, {"open", "/"}});
        steps.push_back({{"c", c}, {"send", Connect(cases[i].request)}});
        // A refusal is awaited (a password check can take a while under the sanitizers); where none
        // comes, a quiet spell shows that none does.
        if (cases[i].result != 0)
            steps.push_back({{"c", c}, {"until", "connect_response"}});
        else
            steps.push_back({{"c", c}, {"quiet", 0.4}});
    }
    // A second logon on a session that is already logged on: the registry refuses it.
    Append(steps, LogonSteps("twice", {{"login", "bob"}, {"password", "bob-pw"}}, "conferences_list"));
    steps.push_back({{"c", "twice"}, {"send", Connect({{"login", "bob"}, {"password", "bob-pw"}})}});
    steps.push_back({{"c", "twice"}, {"until", "\"result\":6"}});
    const auto lines = Script(steps);
    const std::string log = server.Log();

    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto messages = Messages(lines, "c" + std::to_string(i));
        const auto replies = Named(messages, "connect_response");
        if (cases[i].result == 0) {
            EXPECT_TRUE(replies.empty()) << Dump(lines);
        } else {
            ASSERT_EQ(replies.size(), 1u) << Dump(lines);
            // A refusal carries the result and nothing that identifies anyone.
            EXPECT_EQ(replies[0]["result"], cases[i].result);
            EXPECT_EQ(replies[0]["id"], 0);
            EXPECT_FALSE(replies[0].contains("access_token"));
            EXPECT_EQ(messages.size(), 1u) << Dump(lines);
        }
        if (!cases[i].log.empty()) {
            EXPECT_NE(log.find(cases[i].log), std::string::npos) << log;
        }
    }
    // The hand-off: one sso_negotiate_response with status 2 (continue) and nothing else.
    const auto sso = Messages(lines, "c10");
    ASSERT_EQ(sso.size(), 1u) << Dump(lines);
    EXPECT_EQ(Name(sso[0]), "sso_negotiate_response");
    EXPECT_EQ(sso[0]["sso_negotiate_response"]["status"], 2);
    EXPECT_TRUE(Messages(lines, "c11").empty());
    const auto twice = Named(Messages(lines, "twice"), "connect_response");
    ASSERT_EQ(twice.size(), 2u) << Dump(lines);
    EXPECT_EQ(twice[0]["result"], 1);
    EXPECT_EQ(twice[1]["result"], 6);
}

TEST_F(Logon, SignedTokensAreCheckedClaimByClaim)
{
    AddUser(4, "gone", Processor::Password::Hash("gone-pw"), "'Gone'", 0);
    Sql("update clients set deleted = 1 where id = 4");
    Sql("insert into jwt_revoked (jti, client_id, expires_at, revoked_at, reason) values "
        "('revokedrevokedrevokedrevoked0001', 1, null, 1, 'logout'), "
        "('revokedrevokedrevokedrevoked0002', 1, 1, 1, 'expired row')");
    // The service account the service tokens below name (one names none).
    Sql("insert into service_accounts (name, client_id, scopes, enabled, created_at) values "
        "('robot', 2, '[\"control\"]', 1, 1)");
    server.ini()["Security"]["Fail2Ban"] = "0";
    ASSERT_TRUE(server.Start()) << server.Log();

    const std::string valid = Sign(Claims(1, {"control"}));
    std::string tampered = valid;
    {
        // One character of the payload changed: the signature no longer holds.
        const size_t at = tampered.find('.') + 5;
        tampered[at] = tampered[at] == 'A' ? 'B' : 'A';
    }
    json service = Claims(2, {"control"});
    service["service"] = true;
    service["service_account"] = "robot";
    json stranger = service;
    stranger["service_account"] = "nobody";
    json borrowed = Claims(1, {"control"});
    borrowed["service"] = true;
    borrowed["service_account"] = "robot";
    struct Case {
        std::string name;
        std::string token;
        int result;
    };
    const std::vector<Case> cases = {
        {"signed independently", valid, 1},
        {"tampered", tampered, 2},
        {"another secret", Sign(Claims(1, {"control"}), "not-the-secret"), 2},
        {"expired", Sign(Claims(1, {"control"}, -700)), 2},
        {"issued too far ahead", Sign(Claims(1, {"control"}, 120)), 2},
        {"issued within the skew", Sign(Claims(1, {"control"}, 50)), 1},
        {"wrong scope", Sign(Claims(1, {"api", "media"})), 2},
        {"revoked", Sign(Claims(1, {"control"}, 0, 600, "revokedrevokedrevokedrevoked0001")), 2},
        {"revocation expired", Sign(Claims(1, {"control"}, 0, 600, "revokedrevokedrevokedrevoked0002")), 1},
        {"deleted user", Sign(Claims(4, {"control"})), 2},
        {"service token", Sign(service), 1},
        {"service token of no service account", Sign(stranger), 2},
        {"service token of another user's service account", Sign(borrowed), 2},
    };
    json steps = json::array();
    for (size_t i = 0; i < cases.size(); ++i)
        Append(steps, LogonSteps("c" + std::to_string(i),
                                 {{"access_token", cases[i].token}, {"control_instance_id", std::to_string(i)}}));
    auto lines = Script(steps);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto replies = Named(Messages(lines, "c" + std::to_string(i)), "connect_response");
        ASSERT_EQ(replies.size(), 1u) << Dump(lines);
        EXPECT_EQ(replies[0]["result"], cases[i].result);
    }
    // The service token logs on with the service member type.
    EXPECT_NE(server.Log().find("LogonClient :: Connected (sid_login: bob, id: 2, connection_id: 1, client type: 2,"),
              std::string::npos)
        << server.Log();

    // A revocation list that cannot be read refuses even a good token, as a failure of the server.
    Sql("alter table jwt_revoked rename to jwt_revoked_away");
    lines = Script(LogonSteps("x", {{"access_token", valid}}));
    const auto refused = Named(Messages(lines, "x"), "connect_response");
    ASSERT_EQ(refused.size(), 1u) << Dump(lines);
    EXPECT_EQ(refused[0]["result"], 6);
    EXPECT_NE(server.Log().find("Revocation check failed, token refused"), std::string::npos);
    EXPECT_NE(server.Log().find("LogonCommandLoop :: Access token could not be checked (client_socket: 127.0.0.1:"),
              std::string::npos);
}

// A service token of main.db's service accounts that its account's lapse ended stays ended when
// the account stands again (enabled again, made again, given a new expiry or given back to its
// user), whoever wrote main.db: a control logon refuses it; a token issued after works.
TEST_F(Logon, AServiceTokenEndedByItsAccountStaysEnded)
{
    Sql("insert into service_accounts (name, client_id, scopes, enabled, created_at) values "
        "('robot', 2, '[\"control\"]', 1, 1)");
    server.ini()["Security"]["Fail2Ban"] = "0";
    ASSERT_TRUE(server.Start()) << server.Log();
    // A service token of robot issued now, and the result of a control logon with it.
    const auto issue = [] {
        json claims = Claims(2, {"control"});
        claims["service"] = true;
        claims["service_account"] = "robot";
        return Sign(claims);
    };
    int runs = 0;
    const auto logon = [&](const std::string& token) {
        const std::string conn = "r" + std::to_string(++runs);
        const auto lines = Script(LogonSteps(conn, {{"access_token", token}}));
        const auto replies = Named(Messages(lines, conn), "connect_response");
        return replies.size() == 1 ? replies[0].value("result", -1) : -1;
    };
    const struct {
        const char* name;
        const char* lapse;
        const char* stands;
    } lapses[] = {
        {"disabled and enabled again", "update service_accounts set enabled = 0 where name = 'robot'",
         "update service_accounts set enabled = 1 where name = 'robot'"},
        {"removed and made again",
         "create table kept as select * from service_accounts; delete from service_accounts where name = 'robot'",
         "insert into service_accounts select * from kept; drop table kept"},
        {"expired and given a new expiry", "update service_accounts set expires_at = 1 where name = 'robot'",
         "update service_accounts set expires_at = null where name = 'robot'"},
        {"given to another user and back", "update service_accounts set client_id = 1 where name = 'robot'",
         "update service_accounts set client_id = 2 where name = 'robot'"},
    };
    // Waits until the name's cut-off (the first second whose tokens stand; several changes within
    // one second move it on by a second each) has come.
    const auto past_cut_off = [&] {
        const std::string cut_off =
            Sql("select coalesce(max(revoked_at), 0) from jwt_revoked where jti = 'service:robot'");
        const std::int64_t first = std::stoll(cut_off.empty() ? "0" : cut_off);
        while (std::time(nullptr) < first)
            std::this_thread::sleep_for(100ms);
    };
    for (const auto& l : lapses) {
        SCOPED_TRACE(l.name);
        // A token issued past the cut-off of the last lapse stands.
        past_cut_off();
        const std::string earlier = issue();
        EXPECT_EQ(logon(earlier), 1);
        Sql(l.lapse);
        EXPECT_EQ(logon(earlier), 2);
        Sql(l.stands);
        EXPECT_EQ(logon(earlier), 2);
    }
    past_cut_off();
    EXPECT_EQ(logon(issue()), 1);
}

TEST_F(Logon, FifthFailureBansTheAddressEvenAcrossARestart)
{
    ASSERT_TRUE(server.Start()) << server.Log();
    const std::string good_token = Sign(Claims(1, {"control"}));
    // Every kind of failed logon counts: wrong passwords, unknown logins and refused tokens.
    const std::vector<json> failures = {
        {{"login", "alice"}, {"password", "x1"}}, {{"login", "nobody"}, {"password", "x2"}},
        {{"access_token", "bad.token.here"}},     {{"login", "alice"}, {"password", "x3"}},
        {{"login", "ghost"}, {"password", "x4"}},
    };
    json steps = json::array({{{"open", "/"}}});
    for (const auto& f : failures) {
        steps.push_back({{"send", Connect(f)}});
        steps.push_back({{"until", "connect_response"}});
    }
    steps.push_back({{"send", Connect({{"login", "alice"}, {"password", "alice-pw"}})}});
    steps.push_back({{"until", "connect_response"}});
    steps.push_back({{"send", Connect({{"access_token", good_token}})}});
    steps.push_back({{"until", "connect_response"}});
    auto replies = Named(Messages(Script(steps), "a"), "connect_response");
    ASSERT_EQ(replies.size(), 7u);
    // The ban guards passwords: a valid token still logs on.
    const std::vector<int> expected = {2, 8, 2, 2, 8, 7, 1};
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(replies[i]["result"], expected[i]) << i;
    EXPECT_NE(server.Log().find("LogonCommandLoop :: Banned (login: alice, client_socket: 127.0.0.1:"),
              std::string::npos);

    // The ban is stored: a restarted server still refuses the address's password logons, but for
    // alice's, who logged on from it (by token) and is remembered so across the restart.
    ASSERT_EQ(server.Stop(), 0);
    std::filesystem::rename(server.log_path(), server.log_path() + ".1");
    ASSERT_TRUE(server.Start()) << server.Log();
    for (const auto& [login, result] : std::vector<std::pair<std::string, int>>{{"bob", 7}, {"alice", 1}}) {
        replies = Named(Messages(Script(LogonSteps("a", {{"login", login}, {"password", login + "-pw"}})), "a"),
                        "connect_response");
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0]["result"], result) << login;
    }
}

// A token the server signed that has expired, was revoked, lacks the scope or names a user who is
// gone is a device's stale credential, not a guess: sent for the user it was issued to (or with a
// login nobody has, answered 8), it is refused however often it comes and never bans the address.
// Tokens that are not the server's still do.
TEST_F(Logon, TheServersOwnStaleTokensAreRefusedWithoutCounting)
{
    AddUser(4, "gone", Processor::Password::Hash("gone-pw"), "'Gone'", 0);
    Sql("update clients set deleted = 1 where id = 4");
    Sql("insert into jwt_revoked (jti, client_id, expires_at, revoked_at, reason) values "
        "('revokedrevokedrevokedrevoked0001', 1, null, 1, 'logout'), ('user:2', 2, null, " +
        std::to_string(std::time(nullptr) + 30) + ", 'password change')");
    ASSERT_TRUE(server.Start()) << server.Log();
    struct Stale {
        std::string name;
        std::string token;
        std::string own_login;
        int own_result;  // the answer with its own login (a deleted user's is nobody's any more)
    };
    const std::vector<Stale> stale = {
        {"expired", Sign(Claims(1, {"control"}, -700)), "alice", 2},
        {"revoked", Sign(Claims(1, {"control"}, 0, 600, "revokedrevokedrevokedrevoked0001")), "alice", 2},
        {"issued before a password change", Sign(Claims(2, {"control"})), "bob", 2},
        {"without the scope", Sign(Claims(1, {"media"})), "alice", 2},
        {"of a deleted user", Sign(Claims(4, {"control"})), "gone", 8},
    };
    json steps = json::array({{{"open", "/"}}});
    for (const Stale& s : stale)
        for (const std::string& login : {std::string(), s.own_login, std::string("ghost")}) {
            steps.push_back({{"send", Connect({{"access_token", s.token}, {"login", login}})}});
            steps.push_back({{"until", "connect_response"}});
        }
    steps.push_back({{"send", Connect({{"login", "alice"}, {"password", "alice-pw"}})}});
    steps.push_back({{"until", "connect_response"}});
    auto lines = Script(steps);
    auto replies = Named(Messages(lines, "a"), "connect_response");
    ASSERT_EQ(replies.size(), stale.size() * 3 + 1) << Dump(lines);
    for (size_t i = 0; i < stale.size() * 3; ++i) {
        const int expected[] = {2, stale[i / 3].own_result, 8};
        EXPECT_EQ(replies[i]["result"], expected[i % 3]) << stale[i / 3].name << " " << i % 3;
    }
    EXPECT_EQ(replies.back()["result"], 1) << "fifteen stale tokens do not ban";

    // Tokens the server never signed are guesses: the fifth bans.
    steps = json::array({{{"open", "/"}}});
    for (const std::string& token : {std::string("junk"), Sign(Claims(1, {"control"}), "not-the-secret"),
                                     std::string("a.b.c"), std::string("x"), std::string("y.z")}) {
        steps.push_back({{"send", Connect({{"access_token", token}})}});
        steps.push_back({{"until", "connect_response"}});
    }
    steps.push_back({{"send", Connect({{"login", "bob"}, {"password", "bob-pw"}})}});
    steps.push_back({{"until", "connect_response"}});
    lines = Script(steps);
    replies = Named(Messages(lines, "a"), "connect_response");
    ASSERT_EQ(replies.size(), 6u) << Dump(lines);
    EXPECT_EQ(replies.back()["result"], 7);
}

// A refused token logon tried again and again from one address.
struct TokenTry {
    std::string name;
    std::string token;
    std::string login;
    int result;    // the answer to each try
    bool counted;  // whether the tries ban the address
};

class TokenGuesses : public Logon {
protected:
    // Each try five times from an address of its own (forwarded by a trusted proxy), then a
    // password logon from there: banned (7) exactly when the tries count.
    void Run(const std::vector<TokenTry>& tries)
    {
        server.ini()["Network"]["TrustedProxies"] = "127.0.0.1";
        ASSERT_TRUE(server.Start()) << server.Log();
        json steps = json::array();
        for (size_t i = 0; i < tries.size(); ++i) {
            const std::string c = "c" + std::to_string(i);
            const json via = {{"X-Forwarded-For", "203.0.113." + std::to_string(10 + i)}};
            steps.push_back({{"c", c}, {"open", "/"}, {"headers", via}});
            for (int n = 0; n < 5; ++n) {
                steps.push_back({{"c", c}, {"send", Connect({{"access_token", tries[i].token}, {"login", tries[i].login}})}});
                steps.push_back({{"c", c}, {"until", "connect_response"}});
            }
            steps.push_back({{"c", c}, {"send", Connect({{"login", "bob"}, {"password", "bob-pw"}})}});
            steps.push_back({{"c", c}, {"until", "connect_response"}});
        }
        const auto lines = Script(steps);
        for (size_t i = 0; i < tries.size(); ++i) {
            SCOPED_TRACE(tries[i].name);
            const auto replies = Named(Messages(lines, "c" + std::to_string(i)), "connect_response");
            ASSERT_EQ(replies.size(), 6u) << Dump(lines);
            for (size_t n = 0; n < 5; ++n)
                EXPECT_EQ(replies[n]["result"], tries[i].result) << n;
            EXPECT_EQ(replies[5]["result"], tries[i].counted ? 7 : 1);
        }
    }
};

// The server's own stale token goes uncounted only for the user it was issued to: sent with
// another user's login it probes that login, and is counted as a guess. A token that is not the
// server's counts, but for a login nobody has, which is answered 8 and not counted.
TEST_F(TokenGuesses, AStaleTokenSentWithAnotherUsersLoginCounts)
{
    AddUser(4, "gone", Processor::Password::Hash("gone-pw"), "'Gone'", 0);
    Sql("update clients set deleted = 1 where id = 4");
    const std::string expired = Sign(Claims(1, {"control"}, -700));
    const std::string deleted = Sign(Claims(4, {"control"}));
    Run({
        {"expired, own login", expired, "alice", 2, false},
        {"expired, no login", expired, "", 2, false},
        {"expired, another user's login", expired, "bob", 2, true},
        {"expired, a login nobody has", expired, "ghost", 8, false},
        {"a deleted user's, another user's login", deleted, "alice", 2, true},
        {"not the server's, a known login", Sign(Claims(1, {"control"}), "not-the-secret"), "alice", 2, true},
        {"not the server's, a login nobody has", "junk", "ghost", 8, false},
    });
}

// Without a signing secret no token is the server's: every refused token logon is a guess, but
// for a login nobody has, which is answered 8 and not counted.
TEST_F(TokenGuesses, WithoutASecretEveryTokenLogonCounts)
{
    server.ini()["Auth"].erase("JwtSecret");
    Run({
        {"no login", "junk", "", 2, true},
        {"a known login", "junk", "alice", 2, true},
        {"a signed token with its own login", Sign(Claims(1, {"control"})), "alice", 2, true},
        {"a login nobody has", "junk", "ghost", 8, false},
    });
}

TEST_F(Logon, BehindATrustedProxyFailuresCountAgainstTheForwardedAddress)
{
    server.ini()["Network"]["TrustedProxies"] = "127.0.0.1";
    ASSERT_TRUE(server.Start()) << server.Log();
    const json via = {{"X-Forwarded-For", "203.0.113.5"}};
    json steps = json::array({{{"open", "/"}, {"headers", via}}});
    for (int i = 0; i < 5; ++i) {
        steps.push_back({{"send", Connect({{"login", "alice"}, {"password", "wrong"}})}});
        steps.push_back({{"until", "connect_response"}});
    }
    steps.push_back({{"send", Connect({{"login", "alice"}, {"password", "alice-pw"}})}});
    steps.push_back({{"until", "connect_response"}});
    // The proxy's other clients are not banned with it.
    steps.push_back({{"open", "/"}, {"c", "b"}, {"headers", {{"X-Forwarded-For", "203.0.113.6"}}}});
    steps.push_back({{"c", "b"}, {"send", Connect({{"login", "bob"}, {"password", "bob-pw"}})}});
    steps.push_back({{"c", "b"}, {"until", "connect_response"}});
    const auto lines = Script(steps);
    const auto banned = Named(Messages(lines, "a"), "connect_response");
    ASSERT_EQ(banned.size(), 6u) << Dump(lines);
    EXPECT_EQ(banned.back()["result"], 7);
    const auto other = Named(Messages(lines, "b"), "connect_response");
    ASSERT_EQ(other.size(), 1u) << Dump(lines);
    EXPECT_EQ(other[0]["result"], 1);
    EXPECT_NE(server.Log().find("Banned (login: alice, client_socket: 203.0.113.5:"), std::string::npos);
}

TEST_F(Logon, IPv6FailuresCountAgainstTheWholeSlash64OfTheForwardedAddress)
{
    server.ini()["Network"]["TrustedProxies"] = "127.0.0.1";
    ASSERT_TRUE(server.Start()) << server.Log();
    // Five wrong passwords, each from another address of 2001:db8:5:6::/64 on a connection of its
    // own; then the right one from yet another address of it, and from the next /64.
    const std::vector<std::pair<std::string, std::string>> tries = {
        {"f1", "2001:db8:5:6::1"}, {"f2", "2001:db8:5:6::2"},      {"f3", "2001:db8:5:6:1::3"},
        {"f4", "2001:db8:5:6::4"}, {"f5", "2001:db8:5:6:a:b:c:d"}, {"in", "2001:db8:5:6:ffff::9"},
        {"next", "2001:db8:5:7::1"},
    };
    json steps = json::array();
    for (const auto& [c, from] : tries) {
        const bool guess = c.front() == 'f';
        steps.push_back({{"open", "/"}, {"c", c}, {"headers", {{"X-Forwarded-For", from}}}});
        steps.push_back({{"c", c}, {"send", Connect({{"login", "alice"}, {"password", guess ? "wrong" : "alice-pw"}})}});
        steps.push_back({{"c", c}, {"until", "connect_response"}});
    }
    const auto lines = Script(steps);
    const auto result = [&](const std::string& c) {
        const auto replies = Named(Messages(lines, c), "connect_response");
        return replies.size() == 1 ? replies[0]["result"].get<int>() : -1;
    };
    for (const char* c : {"f1", "f2", "f3", "f4", "f5"})
        EXPECT_EQ(result(c), 2) << c << Dump(lines);
    EXPECT_EQ(result("in"), 7) << Dump(lines);
    EXPECT_EQ(result("next"), 1) << Dump(lines);
    EXPECT_NE(server.Log().find("Fail2Ban::Banned: 2001:db8:5:6::/64, interface: ClientApplication"),
              std::string::npos);
}

TEST_F(Logon, DroppedSessionIsTakenOverThenSweptAndOthersSeeItGo)
{
    Sql("insert into conferences (id, tag, name, descr, founder_id, type, grants, creation_time) values "
        "(10, 'room', 'Room', '', 1, 0, 0, 0)");
    Sql("insert into conference_clients (conference_id, client_id, rank, grants) values (10, 1, 1, 0)");
    server.ini()["Network"]["StaleSessionGraceSec"] = "4";
    ASSERT_TRUE(server.Start()) << server.Log();
    const std::string log = server.log_path();
    const json alice = {{"login", "alice"}, {"password", "alice-pw"}, {"control_instance_id", "inst-1"}};
    const std::string join = json{{"connect_to_conference_request", {{"tag", "room"}}}}.dump();

    json steps = LogonSteps("o", {{"login", "bob"}, {"password", "bob-pw"}}, "conferences_list");
    Append(steps, LogonSteps("a", alice, "conferences_list"));
    // Alice sits in a conference when her connection drops.
    Append(steps,
           json::array({{{"c", "a"}, {"send", join}}, {{"c", "a"}, {"until", "connect_to_conference_response"}}}));
    Append(steps, json::array({
                      {{"c", "a"}, {"drop", true}},
                      {{"wait_file", log},
                       {"contains", "Command session stale, delayed cleanup scheduled (client_id: 1"}},
                      // Stale is not gone: nobody is told.
                      {{"c", "o"}, {"quiet", 0.3}},
                  }));
    // The same client instance comes back within the grace and takes the session over.
    Append(steps, LogonSteps("a2", alice, "conferences_list"));
    Append(steps, json::array({
                      {{"c", "a2"}, {"drop", true}},
                      {{"wait_file", log}, {"contains", "stale command session expired, hard cleanup (client_id: 1"}},
                      {{"c", "o"}, {"until", "\"state\":1"}},
                  }));
    const auto lines = Script(steps);
    const std::string text = server.Log();

    const auto first = Named(Messages(lines, "a"), "connect_response");
    const auto second = Named(Messages(lines, "a2"), "connect_response");
    ASSERT_EQ(first.size(), 1u) << Dump(lines);
    ASSERT_EQ(second.size(), 1u) << Dump(lines);
    EXPECT_EQ(second[0]["result"], 1);
    EXPECT_EQ(second[0]["connection_id"], first[0]["connection_id"]);  // the same record, taken over
    const auto joined = Named(Messages(lines, "a"), "connect_to_conference_response");
    ASSERT_EQ(joined.size(), 1u) << Dump(lines);
    ASSERT_EQ(joined[0]["result"], 1) << Dump(lines);
    // ...with its conference place.
    EXPECT_EQ(second[0]["restore_stale_session"], true) << Dump(lines);
    EXPECT_EQ(second[0]["stale_conference_tag"], "room");
    EXPECT_FALSE(second[0].contains("reset_media_transport"));  // the same address
    EXPECT_NE(text.find("Logout :: Command session stale, delayed cleanup scheduled (client_id: 1, connection_id: " +
                        std::to_string(first[0]["connection_id"].get<int>()) + ", grace_sec: 4, client_socket: "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("LogonClient :: Restored stale command session (sid_login: alice, id: 1, connection_id: " +
                        std::to_string(first[0]["connection_id"].get<int>()) + ", restored: true, conference: room"),
              std::string::npos)
        << text;

    // The observer saw alice come online twice and go offline exactly once, after the sweep.
    std::vector<int> states;
    json offline;
    for (const auto& s : Named(Messages(lines, "o"), "change_contact_state"))
        if (s["id"] == 1) {
            states.push_back(s["state"]);
            if (s["state"] == 1)
                offline = s;
        }
    EXPECT_EQ(states, (std::vector<int>{2, 2, 1})) << Dump(lines);
    EXPECT_LT(text.find("Restored stale command session"), text.find("stale command session expired"));
    EXPECT_NE(text.find("Logout :: Logouted (client_id: 1,"), std::string::npos);
    ASSERT_TRUE(offline.is_object());
    const std::string offline_at = std::to_string(offline["last_seen"].get<long>()) + "\n";
    EXPECT_EQ(SqlEventually("select last_seen from clients where id = 1", offline_at), offline_at);
}

}  // namespace
