// Kerberos single sign-on against the real server: a throw-away realm with its own KDC, the
// server as acceptor with the realm's service keytab, and a GSS initiator that drives
// "sso_negotiate_request" over a real WebSocket until the server logs the session on; a principal
// lands only in an account made for it, never in one a user took under its name.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/Text.h"
#include "hub/logon/Passwords.h"
#include "hub/stores/Databases.h"
#include "protocol/CmdConnectRequest.h"
#include "protocol/CmdConnectResponse.h"
#include "protocol/CmdSsoNegotiate.h"
#include "tests/Server/ServerTestSupport.h"
#include "tests/Server/StorageHttp.h"
#include "tests/hub/MainDbFixture.h"
#include "tests/Server/WsClient.h"
#include "tests/support/Kdc.h"

namespace {

using namespace std::chrono_literals;
using Response = Proto::SSO_NEGOTIATE_RESPONSE::Command;
using Status = Proto::SSO_NEGOTIATE_RESPONSE::SSOStatus;

class SingleSignOn : public ::testing::Test {
protected:
    void SetUp() override
    {
        kdc_ = std::make_unique<zvtest::Kdc>();
        ASSERT_TRUE(kdc_->Ok()) << "no KDC for the single sign-on tests: " << kdc_->Error();
        ASSERT_EQ(kdc_->AddService("HTTP/localhost"), "HTTP/localhost@ZVTEST.LOCAL") << kdc_->Error();
        ASSERT_EQ(kdc_->AddUser("alice", "alice-pw"), "alice@ZVTEST.LOCAL") << kdc_->Error();
        alice_ = kdc_->Kinit("alice", "alice-pw");
        ASSERT_FALSE(alice_.empty()) << kdc_->Error();

        ASSERT_NO_FATAL_FAILURE(MakeDb());
        server_.ini()["Auth"] = {{"JwtSecret", "sso-test-secret"}};
        server_.ini()["User"]["LogLevel"] = "0";
        for (const auto& [k, v] : kdc_->AcceptorEnv())
            server_.env()[k] = v;
        ASSERT_TRUE(server_.Start()) << server_.Log();
    }

    void TearDown() override
    {
        initiators_.clear();
        if (kdc_ && kdc_->Ok()) {
            EXPECT_EQ(server_.Stop(), 0);
        }
    }

    std::string Main() const { return (server_.dir() / "db" / "main.db").string(); }
    // The main database the server starts on.
    virtual void MakeDb() { zvtest::MakeBaseMainDb(Main()); }

    zvtest::GssInitiator& Initiator(const std::string& ccache, zvtest::GssInitiator::Options options = {})
    {
        initiators_.push_back(
            std::make_unique<zvtest::GssInitiator>(*kdc_, ccache, "HTTP/localhost@ZVTEST.LOCAL", options));
        return *initiators_.back();
    }

    static std::string Request(std::uint32_t step, const std::string& token_b64)
    {
        return Proto::SSO_NEGOTIATE_REQUEST::Command(step, "HTTP/localhost", token_b64).Serialize();
    }

    // One request and the server's answer to it.
    static Response Exchange(zvtest::WsClient& ws, std::uint32_t step, const std::string& token_b64)
    {
        Response r;
        EXPECT_TRUE(ws.Send(Request(step, token_b64)));
        const auto text = ws.ReceiveUntil("sso_negotiate_response");
        EXPECT_TRUE(text.has_value());
        if (text) {
            EXPECT_TRUE(r.Parse(*text)) << *text;
        }
        return r;
    }

    // Runs a whole exchange: the answers of the server, in order, up to its last one.
    std::vector<Response> Negotiate(zvtest::WsClient& ws, zvtest::GssInitiator& initiator)
    {
        std::vector<Response> answers;
        std::string from_server;
        bool initiator_done = false;
        for (std::uint32_t step = 1; step <= 5; ++step) {
            const auto mine = initiator.Step(from_server);
            EXPECT_TRUE(mine.ok) << mine.error;
            if (!mine.ok)
                break;
            initiator_done = mine.complete;
            answers.push_back(Exchange(ws, step, mine.token_b64));
            if (answers.back().status != Status::Continue)
                break;
            from_server = answers.back().out_token_b64;
        }
        if (!answers.empty() && answers.back().status == Status::Complete && !initiator_done) {
            // The server's last token completes the initiator's side (mutual authentication).
            const auto last = initiator.Step(answers.back().out_token_b64);
            EXPECT_TRUE(last.ok) << last.error;
            EXPECT_TRUE(last.complete);
        }
        return answers;
    }

    std::unique_ptr<zvtest::Kdc> kdc_;
    std::string alice_;
    zvtest::ServerRun server_;
    std::vector<std::unique_ptr<zvtest::GssInitiator>> initiators_;
};

TEST_F(SingleSignOn, FirstSightRegistersThePrincipalAndLogsOn)
{
    for (int round = 0; round < 2; ++round) {
        zvtest::WsClient ws(server_.port());
        ASSERT_TRUE(ws.open());
        // A logon without credentials is invited to single sign-on.
        ASSERT_TRUE(ws.Send(Proto::CONNECT_REQUEST::Command(Proto::CONNECT_REQUEST::ClientType::Undefined,
                                                            Proto::CONNECT_REQUEST::ChannelType::Control, 0, "test",
                                                            "", "", "", "")
                                .Serialize()));
        Response invitation;
        const auto first = ws.ReceiveUntil("sso_negotiate_response");
        ASSERT_TRUE(first && invitation.Parse(*first));
        EXPECT_EQ(invitation.status, Status::Continue);

        const auto answers = Negotiate(ws, Initiator(alice_));
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].status, Status::Complete);
        EXPECT_EQ(answers[0].user, "alice@ZVTEST.LOCAL");
        EXPECT_FALSE(answers[0].out_token_b64.empty());
        EXPECT_EQ(answers[0].err_code, 0u);
        // The account: login and guid the whole principal, name its user part, no password.
        EXPECT_TRUE(server_.WaitLog("SSO Negotiate OK, user: alice@ZVTEST.LOCAL, sid: alice@ZVTEST.LOCAL, simple: "
                                    "alice",
                                    round + 1));
        EXPECT_EQ(zvtest::Sqlite(Main(), "select login, name, guid, ifnull(password, '-'), type from clients"),
                  "alice@ZVTEST.LOCAL|alice|alice@ZVTEST.LOCAL||1\n");

        // Then the session is logged on as after a password, with a refresh token.
        Proto::CONNECT_RESPONSE::Command reply;
        const auto text = ws.ReceiveUntil("connect_response");
        ASSERT_TRUE(text && reply.Parse(*text)) << server_.Log();
        EXPECT_EQ(reply.result, Proto::CONNECT_RESPONSE::Result::Success);
        EXPECT_EQ(reply.name, "alice");
        EXPECT_EQ(std::to_string(reply.id) + "\n", zvtest::Sqlite(Main(), "select id from clients"));
        EXPECT_EQ(reply.refresh_token.size(), 64u);
        EXPECT_FALSE(reply.access_token.empty());
    }
    EXPECT_EQ(zvtest::Sqlite(Main(), "select count(*) from refresh_tokens"), "2\n");
    // No token text in the log.
    EXPECT_EQ(server_.Log().find("token: YII"), std::string::npos);
    EXPECT_NE(server_.Log().find("SSO Negotiate response, cont: N, token: ***"), std::string::npos);
}

TEST_F(SingleSignOn, TwoStepExchangeContinuesTheSameContext)
{
    zvtest::GssInitiator::Options dce;
    dce.dce = true;
    zvtest::WsClient ws(server_.port());
    ASSERT_TRUE(ws.open());
    const auto answers = Negotiate(ws, Initiator(alice_, dce));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].status, Status::Continue);
    EXPECT_FALSE(answers[0].out_token_b64.empty());
    EXPECT_EQ(answers[0].user, "");
    EXPECT_EQ(answers[1].status, Status::Complete);
    EXPECT_EQ(answers[1].user, "alice@ZVTEST.LOCAL");
}

TEST_F(SingleSignOn, BadTokensAreRefusedAndAFreshExchangeWorks)
{
    zvtest::WsClient ws(server_.port());
    ASSERT_TRUE(ws.open());
    for (const std::string& bad : {Common::toBase64("this is no GSS token"), std::string("%%not base64%%")}) {
        const Response r = Exchange(ws, 1, bad);
        EXPECT_EQ(r.status, Status::Failed);
        EXPECT_EQ(r.error, "gss_accept_sec_context");
        EXPECT_NE(r.err_code, 0u);
        EXPECT_EQ(r.user, "");
        EXPECT_EQ(r.out_token_b64, "");
    }
    EXPECT_TRUE(server_.WaitLog("SSO Negotiate error : gss_accept_sec_context, err code: 0x", 2));
    EXPECT_EQ(zvtest::Sqlite(Main(), "select count(*) from clients"), "0\n");

    const auto answers = Negotiate(ws, Initiator(alice_));
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back().status, Status::Complete);
}

TEST_F(SingleSignOn, AnAccountThatCannotBeCreatedEndsWithAServerError)
{
    zvtest::Sqlite(Main(), "create trigger refuse_clients before insert on clients begin select raise(abort, 'no'); end");
    zvtest::WsClient ws(server_.port());
    ASSERT_TRUE(ws.open());
    const auto answers = Negotiate(ws, Initiator(alice_));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, Status::Complete);
    Proto::CONNECT_RESPONSE::Command reply;
    const auto text = ws.ReceiveUntil("connect_response");
    ASSERT_TRUE(text && reply.Parse(*text));
    EXPECT_EQ(reply.result, Proto::CONNECT_RESPONSE::Result::ServerError);
    EXPECT_TRUE(server_.WaitLog("LogonSSOUser :: Inconsistency error (sid: alice@ZVTEST.LOCAL, client_socket: "));
    EXPECT_EQ(zvtest::Sqlite(Main(), "select count(*) from clients"), "0\n");
}

TEST_F(SingleSignOn, AnAnonymousPeerIsNeverRegistered)
{
    ASSERT_TRUE(zvtest::Kdc::PkinitAvailable()) << "the PKINIT plugin (krb5-pkinit) is not installed";
    ASSERT_TRUE(kdc_->EnableAnonymous()) << "the KDC cannot issue anonymous tickets: " << kdc_->Error();
    const std::string anonymous = kdc_->KinitAnonymous();
    ASSERT_FALSE(anonymous.empty()) << kdc_->Error();
    zvtest::WsClient ws(server_.port());
    ASSERT_TRUE(ws.open());
    zvtest::GssInitiator& initiator = Initiator(anonymous);
    const auto mine = initiator.Step("");
    ASSERT_TRUE(mine.ok) << mine.error;
    const Response r = Exchange(ws, 1, mine.token_b64);
    EXPECT_EQ(r.status, Status::Failed);
    EXPECT_EQ(r.error, "anonymous principal");
    EXPECT_EQ(r.user, "");
    EXPECT_EQ(zvtest::Sqlite(Main(), "select count(*) from clients"), "0\n");
}

// Accounts under principals' names that single sign-on did not make: users register or rename
// into them, or an older server let them do so; and the accounts it made before, or an
// administrator made or linked.
class SingleSignOnAccounts : public SingleSignOn {
protected:
    void MakeDb() override
    {
        zvtest::MakeCurrentMainDb(Main());
        std::string sql = "update enterprise set value = '1' where key = 'allow_register_on_client';";
        const auto add = [&](const std::string& login, const std::string& password, const std::string& guid) {
            const std::string stored = password.empty() ? std::string() : Processor::Password::Hash(password);
            sql += "insert into clients (name, login, password, type, number, grants, time_limit, creation_time, "
                   "guid) values ('" + login + "', '" + login + "', '" + stored + "', 1, " +
                   std::to_string(100 + ++users_) + ", 1, 0, 1, '" + guid + "');";
        };
        add("mallory", "mallory-pw", "");
        // An older server's: a user's own registration under gus's name, single sign-on's own
        // account of dan, fay's with its guid cleared by an administrator's edit, an account an
        // administrator linked to hal, and a registration under ivy's name but for letter case.
        add("gus@ZVTEST.LOCAL", "squatter-pw", "");
        add("dan@ZVTEST.LOCAL", "", "dan@ZVTEST.LOCAL");
        add("fay@ZVTEST.LOCAL", "", "");
        add("hal-account", "hal-pw", "hal@ZVTEST.LOCAL");
        add("ivy@zvtest.local", "squatter-pw", "");
        zvtest::Sqlite(Main(), sql);
    }

    std::int64_t IdOf(const std::string& login)
    {
        const std::string id = zvtest::Sqlite(Main(), "select id from clients where login = '" + login + "'");
        return id.empty() ? -1 : std::stoll(id);
    }

    // A password logon's answer, and its session (logged on when the answer says so).
    std::unique_ptr<zvtest::WsClient> Logon(const std::string& login, const std::string& password,
                                            Proto::CONNECT_RESPONSE::Command& reply)
    {
        auto ws = std::make_unique<zvtest::WsClient>(server_.port());
        EXPECT_TRUE(ws->open());
        EXPECT_TRUE(ws->Send(Proto::CONNECT_REQUEST::Command(Proto::CONNECT_REQUEST::ClientType::Undefined,
                                                             Proto::CONNECT_REQUEST::ChannelType::Control, 0, "test",
                                                             login, password, "", "")
                                 .Serialize()));
        const auto text = ws->ReceiveUntil("connect_response");
        EXPECT_TRUE(text && reply.Parse(*text)) << server_.Log();
        return ws;
    }

    // The first or a later sign-on of a principal of the realm: the logon's answer.
    Proto::CONNECT_RESPONSE::Command SignOn(const std::string& name)
    {
        EXPECT_EQ(kdc_->AddUser(name, name + "-krb-pw"), name + "@ZVTEST.LOCAL") << kdc_->Error();
        const std::string cache = kdc_->Kinit(name, name + "-krb-pw");
        EXPECT_FALSE(cache.empty()) << kdc_->Error();
        zvtest::WsClient ws(server_.port());
        EXPECT_TRUE(ws.open());
        const auto answers = Negotiate(ws, Initiator(cache));
        EXPECT_FALSE(answers.empty());
        if (!answers.empty()) {
            EXPECT_EQ(answers.back().status, Status::Complete);
        }
        Proto::CONNECT_RESPONSE::Command reply;
        const auto text = ws.ReceiveUntil("connect_response");
        EXPECT_TRUE(text && reply.Parse(*text)) << server_.Log();
        return reply;
    }

    int users_ = 0;
};

TEST_F(SingleSignOnAccounts, APrincipalLandsOnlyInAnAccountMadeForIt)
{
    using Result = Proto::CONNECT_RESPONSE::Result;
    Proto::CONNECT_RESPONSE::Command reply;
    auto mallory = Logon("mallory", "mallory-pw", reply);
    ASSERT_EQ(reply.result, Result::Success);
    const auto ask = [&](const nlohmann::json& fields) {
        EXPECT_TRUE(mallory->Send(nlohmann::json{{"user_update_request", fields}}.dump()));
        const auto text = mallory->ReceiveUntil("user_update_response");
        return text ? nlohmann::json::parse(*text)["user_update_response"]["result"] : nlohmann::json();
    };
    // Nobody registers or renames into a principal's name, of the server's realm in any letter
    // case or in characters that pass for its own, or of another realm written as realms are,
    // whatever the blanks around it; addresses of other domains and plain names stay free.
    const struct {
        int action;
        std::string login;
        int result;
    } requests[] = {
        {1, "ceo@ZVTEST.LOCAL", 3},   {1, "cto@zvtest.local", 3},    {1, " ceo@ZVTEST.LOCAL ", 3},
        {1, "a@b@ZVTEST.LOCAL", 3},   {1, "ceo@ELSEWHERE.TEST", 3},  {1, "@ZVTEST.LOCAL", 1},
        {1, "CTO@zvtest.local", 3},   {2, "mallory@example.com", 1}, {2, "cmo@ZvTest.Local", 3},
        {2, "cfo@ZVTEST.LOCAL", 3},   {2, "cfo@zvtest.local.", 3},   {1, "cto\uff20zvtest.local", 3},
        {1, "cto@zvtest.l\u043ecal", 3}, {2, "cmo@zvtest.l0cal", 3},
    };
    for (const auto& r : requests) {
        nlohmann::json fields{{"action", r.action}, {"name", "M"}, {"login", r.login}};
        if (r.action == 1)
            fields["password"] = "taken-pw";
        EXPECT_EQ(ask(fields), r.result) << r.action << " " << r.login;
    }
    // The same through the administration API's self-registration, which needs no logon.
    const zvtest::StorageHttp http(server_);
    const struct {
        std::string login;
        int status;
    } registrations[] = {{"ceo@ZVTEST.LOCAL", 409},
                         {"Cso@zvtest.local", 409},
                         {"coo@ELSEWHERE.TEST", 409},
                         {"CMO@zvtest.local", 409},
                         {"cso@zvtest.example", 200}};
    for (const auto& r : registrations) {
        const auto answer = http.Curl(
            "POST", "/api/v1/register_user",
            {"--data-binary", nlohmann::json{{"name", "R"}, {"login", r.login}, {"password", "taken-pw"}}.dump()});
        EXPECT_EQ(answer.status, r.status) << r.login << " " << answer.body;
        // Refused as a principal's name, not as another account's: the answer says so.
        if (r.status == 409) {
            EXPECT_EQ(nlohmann::json::parse(answer.body, nullptr, false).value("message", ""),
                      "User login is kept for single sign-on")
                << r.login;
        }
    }
    EXPECT_EQ(zvtest::Sqlite(Main(), "select login from clients where guid = '' order by id"),
              "mallory@example.com\ngus@ZVTEST.LOCAL\nfay@ZVTEST.LOCAL\nivy@zvtest.local\n@ZVTEST.LOCAL\n"
              "cso@zvtest.example\n");

    // The first sign-ons of the principals asked for make their own accounts; mallory's password
    // opens none of them.
    for (const char* name : {"ceo", "cfo", "cto", "cmo", "cso"}) {
        const std::string principal = std::string(name) + "@ZVTEST.LOCAL";
        const auto signed_on = SignOn(name);
        EXPECT_EQ(signed_on.result, Result::Success) << name;
        EXPECT_EQ(zvtest::Sqlite(Main(), "select login, guid, ifnull(password, '') from clients where id = " +
                                             std::to_string(signed_on.id)),
                  principal + "|" + principal + "|\n");
        for (const char* password : {"taken-pw", "mallory-pw"}) {
            Proto::CONNECT_RESPONSE::Command guess;
            Logon(principal, password, guess);
            EXPECT_NE(guess.result, Result::Success) << name << " " << password;
        }
    }

    // Accounts single sign-on made before, or an administrator made or linked, take their
    // principals as ever; the older registration under gus's name takes him nowhere.
    const struct {
        std::string name;
        std::int64_t account;
    } earlier[] = {{"dan", IdOf("dan@ZVTEST.LOCAL")}, {"fay", IdOf("fay@ZVTEST.LOCAL")}, {"hal", IdOf("hal-account")}};
    for (const auto& e : earlier) {
        const auto signed_on = SignOn(e.name);
        EXPECT_EQ(signed_on.result, Result::Success) << e.name;
        EXPECT_EQ(signed_on.id, e.account) << e.name;
    }
    // Nor does the registration under ivy's name but for letter case (an address in the realm's
    // domain): no account is made beside it that would pass for it, until an administrator links
    // the principal to an account.
    const std::string clients = zvtest::Sqlite(Main(), "select count(*) from clients");
    for (const char* name : {"gus", "ivy"}) {
        EXPECT_EQ(SignOn(name).result, Result::ServerError) << name;
        EXPECT_TRUE(server_.WaitLog("SSONegotiate :: the principal's login belongs to an account not made for it, "
                                    "logon refused; an administrator may link the account by its guid (sid: " +
                                    std::string(name) + "@ZVTEST.LOCAL)"));
    }
    EXPECT_EQ(zvtest::Sqlite(Main(), "select count(*) from clients"), clients);
}

// Logins beside the principals of a realm BARS.TEST: the host's default realm is BARS.TEST or
// another one, and the host holds the service's keys (single sign-on in use) or not.
class PrincipalNames : public SingleSignOn {
protected:
    void SetUp() override {}

    void StartWith(const std::string& host_realm, bool keys)
    {
        kdc_ = std::make_unique<zvtest::Kdc>("BARS.TEST");
        ASSERT_TRUE(kdc_->Ok()) << "no KDC for the single sign-on tests: " << kdc_->Error();
        if (keys) {
            ASSERT_EQ(kdc_->AddService("HTTP/localhost"), "HTTP/localhost@BARS.TEST") << kdc_->Error();
        }
        std::string conf = zvtest::ReadFile(kdc_->Krb5Conf());
        const std::string realm_line = "default_realm = BARS.TEST";
        ASSERT_NE(conf.find(realm_line), std::string::npos) << conf;
        conf.replace(conf.find(realm_line), realm_line.size(), "default_realm = " + host_realm);
        const auto host_conf = kdc_->Dir() / "host-krb5.conf";
        zvtest::WriteFile(host_conf, conf);

        zvtest::MakeCurrentMainDb(Main());
        std::string sql = "update enterprise set value = '1' where key = 'allow_register_on_client';";
        const auto add = [&](const std::string& login, const std::string& password, const std::string& guid,
                             int grants) {
            sql += "insert into clients (name, login, password, type, number, grants, time_limit, creation_time, "
                   "guid) values ('" + login + "', '" + login + "', '" + Processor::Password::Hash(password) +
                   "', 1, " + std::to_string(200 + ++users_) + ", " + std::to_string(grants) + ", 0, 1, '" + guid +
                   "');";
        };
        add("admin", "admin-pw", "", 3145729);
        add("mallory", "mallory-pw", "", 1);
        add("hal-account", "hal-pw", "hal@BARS.TEST", 1);
        zvtest::Sqlite(Main(), sql);

        server_.ini()["Auth"] = {{"JwtSecret", "sso-test-secret"}};
        server_.ini()["User"]["LogLevel"] = "0";
        for (const auto& [k, v] : kdc_->AcceptorEnv())
            server_.env()[k] = v;
        server_.env()["KRB5_CONFIG"] = host_conf.string();
        ASSERT_TRUE(server_.Start()) << server_.Log();
    }

    int Register(const std::string& login)
    {
        const zvtest::StorageHttp http(server_);
        return http
            .Curl("POST", "/api/v1/register_user",
                  {"--interface", "127.0.0.2", "--data-binary",
                   nlohmann::json{{"name", "R"}, {"login", login}, {"password", "visitor-pw"}}.dump()})
            .status;
    }

    // A password logon's session and its answer.
    std::unique_ptr<zvtest::WsClient> Logon(const std::string& login, const std::string& password,
                                            Proto::CONNECT_RESPONSE::Command& reply)
    {
        auto ws = std::make_unique<zvtest::WsClient>(server_.port());
        EXPECT_TRUE(ws->open());
        EXPECT_TRUE(ws->Send(Proto::CONNECT_REQUEST::Command(Proto::CONNECT_REQUEST::ClientType::Undefined,
                                                             Proto::CONNECT_REQUEST::ChannelType::Control, 0, "test",
                                                             login, password, "", "")
                                 .Serialize()));
        const auto text = ws->ReceiveUntil("connect_response");
        EXPECT_TRUE(text && reply.Parse(*text)) << server_.Log();
        return ws;
    }

    // A rename of the session's own account: the answer's result.
    static int Rename(zvtest::WsClient& ws, const std::string& login)
    {
        EXPECT_TRUE(ws.Send(
            nlohmann::json{{"user_update_request", {{"action", 2}, {"name", "M"}, {"login", login}}}}.dump()));
        const auto text = ws.ReceiveUntil("user_update_response");
        return text ? nlohmann::json::parse(*text)["user_update_response"]["result"].get<int>() : -1;
    }

    // The sign-on of a principal of BARS.TEST: the logon's answer.
    Proto::CONNECT_RESPONSE::Command SignOn(const std::string& name)
    {
        EXPECT_EQ(kdc_->AddUser(name, name + "-krb-pw"), name + "@BARS.TEST") << kdc_->Error();
        const std::string cache = kdc_->Kinit(name, name + "-krb-pw");
        EXPECT_FALSE(cache.empty()) << kdc_->Error();
        initiators_.push_back(std::make_unique<zvtest::GssInitiator>(*kdc_, cache, "HTTP/localhost@BARS.TEST",
                                                                     zvtest::GssInitiator::Options{}));
        zvtest::WsClient ws(server_.port());
        EXPECT_TRUE(ws.open());
        const auto answers = Negotiate(ws, *initiators_.back());
        EXPECT_FALSE(answers.empty());
        Proto::CONNECT_RESPONSE::Command reply;
        const auto text = ws.ReceiveUntil("connect_response");
        EXPECT_TRUE(text && reply.Parse(*text)) << server_.Log();
        return reply;
    }

    int users_ = 0;
};

// With single sign-on in realm BARS.TEST, an address in the realm's domain stands for the
// principal that equals it but for letter case: nobody registers or takes it, nor the realm's
// principals and look-alikes of them, so each principal's sign-on makes its own account.
TEST_F(PrincipalNames, AddressesInTheRealmsDomainStandForItsPrincipals)
{
    ASSERT_NO_FATAL_FAILURE(StartWith("BARS.TEST", true));
    using Result = Proto::CONNECT_RESPONSE::Result;
    EXPECT_EQ(Register("john.smith@bars.test"), 409);
    EXPECT_EQ(Register("john.smith@bars.example"), 200);
    Proto::CONNECT_RESPONSE::Command reply;
    auto mallory = Logon("mallory", "mallory-pw", reply);
    ASSERT_EQ(reply.result, Result::Success);
    EXPECT_EQ(Rename(*mallory, "jane.doe@Bars.Test"), 3);

    const struct {
        std::string login;
        int registered;  // register_user's status
        int renamed;     // user_update_response's result
    } taken[] = {
        {"ceo@BARS.TEST", 409, 3},
        {"ceo@BARS.TEST.", 409, 3},
        {"ceo@BARS.TEST@", 409, 3},
        {"ceo@BARS.TEST\u200b", 400, 3},
        {std::string("ceo@BARS.TEST\0", 14), 400, 3},
        {"ceo\u2060@BARS.TEST", 400, 3},
        {"ceo@BARS.TEST\u00ad", 400, 3},
        {"ceo\x01@bars.test", 400, 3},
    };
    for (const auto& t : taken) {
        EXPECT_EQ(Register(t.login), t.registered) << testing::PrintToString(t.login);
        EXPECT_EQ(Rename(*mallory, t.login), t.renamed) << testing::PrintToString(t.login);
    }
    EXPECT_EQ(zvtest::Sqlite(Main(), "select count(*) from clients where login like 'ceo%'"), "0\n");
    for (const char* name : {"ceo", "john.smith", "jane.doe"}) {
        const auto signed_on = SignOn(name);
        EXPECT_EQ(signed_on.result, Result::Success) << name;
        EXPECT_EQ(zvtest::Sqlite(Main(), "select login from clients where id = " + std::to_string(signed_on.id)),
                  std::string(name) + "@BARS.TEST\n");
    }
}

// Without the service's keys on the host nobody signs on: the default realm it names takes no
// login away from anybody.
TEST_F(PrincipalNames, WithoutSingleSignOnTheHostsRealmTakesNoLogin)
{
    ASSERT_NO_FATAL_FAILURE(StartWith("BARS.TEST", false));
    EXPECT_EQ(Register("john.smith@bars.test"), 200);
    EXPECT_EQ(Register("ceo@BARS.TEST"), 200);
    EXPECT_EQ(Register("cfo@BARS.TEST\u200b"), 400);
}

// A principal of a realm other than the host's default cannot be taken by a registration: its
// own sign-on lands in an account made for it.
TEST_F(PrincipalNames, APrincipalOfAnotherRealmCannotBeTaken)
{
    ASSERT_NO_FATAL_FAILURE(StartWith("OTHER.TEST", true));
    using Result = Proto::CONNECT_RESPONSE::Result;
    EXPECT_EQ(Register("ceo@BARS.TEST"), 409);
    Proto::CONNECT_RESPONSE::Command reply;
    auto mallory = Logon("mallory", "mallory-pw", reply);
    ASSERT_EQ(reply.result, Result::Success);
    EXPECT_EQ(Rename(*mallory, "ceo@BARS.TEST"), 3);
    EXPECT_EQ(Rename(*mallory, "ceo@OTHER.TEST"), 3);
    EXPECT_EQ(Register("ceo@other.test"), 409);
    EXPECT_EQ(Register("cfo@bars.test"), 200);  // an address in the domain of another realm

    const auto signed_on = SignOn("ceo");
    EXPECT_EQ(signed_on.result, Result::Success) << server_.Log();
    EXPECT_EQ(zvtest::Sqlite(Main(), "select login, guid, ifnull(password, '') from clients where id = " +
                                         std::to_string(signed_on.id)),
              "ceo@BARS.TEST|ceo@BARS.TEST|\n");
}

// An administrator's panel save of a linked account keeps its principal, under a new login too:
// the principal still signs on to that account.
TEST_F(PrincipalNames, APanelSaveKeepsThePrincipalLink)
{
    ASSERT_NO_FATAL_FAILURE(StartWith("BARS.TEST", true));
    using Result = Proto::CONNECT_RESPONSE::Result;
    const std::string hal = zvtest::Sqlite(Main(), "select id from clients where login = 'hal-account'");
    ASSERT_FALSE(hal.empty());
    Proto::CONNECT_RESPONSE::Command reply;
    auto admin = Logon("admin", "admin-pw", reply);
    ASSERT_EQ(reply.result, Result::Success);
    const zvtest::StorageHttp http(server_);
    for (const std::string login : {"hal-account", "hal-renamed"}) {
        const auto saved =
            http.Curl("POST", "/api/v1/admin_save_user",
                      zvtest::Bearer(reply.access_token,
                                     {"--data-binary", nlohmann::json{{"id", std::stoll(hal)},
                                                                      {"name", "Hal"},
                                                                      {"login", login},
                                                                      {"number", 203},
                                                                      {"grants", 1},
                                                                      {"email", "hal@bars.test"}}
                                                           .dump()}));
        EXPECT_EQ(saved.status, 200) << saved.body;
        EXPECT_EQ(zvtest::Sqlite(Main(), "select login, guid from clients where id = " + hal),
                  login + "|hal@BARS.TEST\n");
    }
    const auto signed_on = SignOn("hal");
    EXPECT_EQ(signed_on.result, Result::Success);
    EXPECT_EQ(std::to_string(signed_on.id), hal.substr(0, hal.size() - 1));
    // The panel's save of a login with hidden characters is refused.
    const auto hidden =
        http.Curl("POST", "/api/v1/admin_save_user",
                  zvtest::Bearer(reply.access_token,
                                 {"--data-binary", nlohmann::json{{"id", std::stoll(hal)},
                                                                  {"name", "Hal"},
                                                                  {"login", "hal\u200b-renamed"}}
                                                       .dump()}));
    EXPECT_EQ(hidden.status, 400) << hidden.body;
}

}  // namespace
