// The administration API of the real server, called with curl: the route tables, the rights
// gate, the views and the classic commands, and the first account of a fresh server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <fstream>

#include "tests/api/ApiHarness.h"

namespace {

using namespace apitest;

// Refusals come in two shapes, one with "code" first and one with "result" last. They are compared
// as text, so a route that switches shape or member order fails.
constexpr const char* kBadRequest = R"({"code":400,"message":"Bad request"})";
constexpr const char* kIntegrationOff = R"({"message":"Integration API is disabled","result":404})";
constexpr const char* kUnauthorized = R"({"code":401,"message":"Unauthorized"})";
constexpr const char* kForbidden = R"({"code":403,"message":"Forbidden"})";
constexpr const char* kVersion = R"({"code":501,"message":"Version unsupported"})";

TEST_F(Api, RouteTableMatchesTheTargetAsReceived)
{
    const std::string admin = Token("admin");
    struct Case {
        std::string method, path;
        bool with_token;
        int status;
        // For example "\"users\"" is searched for inside the body, while kBadRequest must equal
        // the whole body.
        std::string body;  // exact, or a member the body must hold when it starts with '"'
    };
    // The rows pin the order of the checks. A target without version 1 gets 501 with or without a
    // token, and an integration path gets 404 before any token is asked for. The text after '?'
    // takes part in the match too: "recordings?server_info" is answered as server_info without a
    // token, while "admin_dashboard?recordings" stays the dashboard. A doubled slash is not
    // folded, but "v1.0" is taken as version 1.
    const Case cases[] = {
        {"GET", "/api/v2/admin_users", true, 501, kVersion},
        {"GET", "/api/integration/rooms", true, 501, kVersion},
        {"GET", "/api/v2/admin_users", false, 501, kVersion},
        {"PUT", "/api/v1/integration/rooms/r1", false, 404, kIntegrationOff},
        {"GET", "/api/v1.0/integration/x", false, 404, kIntegrationOff},
        {"PUT", "/api/v1/admin_users", true, 400, kBadRequest},
        {"GET", "/api/v1/nothing_here", true, 400, kBadRequest},
        {"POST", "/api/v1//mail/test", true, 400, kBadRequest},
        {"POST", "/api/v1.0/mail/test", true, 400, "\"Invalid recipient email\""},
        {"POST", "/api/v1/mail/test?x=1", true, 400, "\"Invalid recipient email\""},
        {"POST", "/api/v1/mail/test", false, 401, kUnauthorized},
        {"GET", "/api/v1/server_info", false, 200, "\"server_version\""},
        {"GET", "/api/v1/recordings?server_info", false, 200, "\"server_version\""},
        {"GET", "/api/v1/admin_dashboard?recordings", true, 200, "\"audit_events\""},
        {"GET", "/api/v1/recordings", false, 401, R"({"message":"Unauthorized","result":401})"},
        {"GET", "/api/v1/conference_list", false, 401, kUnauthorized},
        {"GET", "/api/v1/user_list", true, 200, "\"contact_list\""},
        {"POST", "/api/v1/admin_delete_user", true, 404, R"({"message":"User not found","result":404})"},
        {"POST", "/api/v1/delete_user", true, 404, R"({"code":404,"message":"User not found"})"},
        {"POST", "/api/v1/admin_save_conference_members", true, 400, "\"Conference and members are required\""},
        {"POST", "/api/v1/admin_delete_group", true, 404, R"({"message":"Group not found","result":404})"},
        {"POST", "/api/v1/delete_group", true, 404, R"({"code":404,"message":"Group not found"})"},
        {"GET", "/api/v1/admin_users", true, 200, "\"users\""},
        {"POST", "/api/v1/admin_users", true, 400, kBadRequest},
    };
    for (const auto& c : cases) {
        // POST rows send an empty object, so the body parses and the route gets as far as its own
        // complaint, such as "User not found" for a missing user.
        const Answer a = http_->Call(c.method, c.path, c.with_token ? admin : "", c.method == "POST" ? "{}" : "");
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << ": " << a.body;
        if (c.body.starts_with('"'))
            EXPECT_NE(a.body.find(c.body), std::string::npos) << c.path << ": " << a.body;
        else
            EXPECT_EQ(a.body, c.body) << c.method << " " << c.path;
    }
    const std::string log = running_.server.Log();
    EXPECT_NE(log.find("API bad request (method: 5, version: 1, query: 'v1/admin_users', body_size: 0)"),
              std::string::npos);
    // Four rows expect kBadRequest: PUT and POST on admin_users, the unknown route and the doubled
    // slash. The 400 answers about a recipient or missing members come from the routes themselves
    // and must not add to this count.
    EXPECT_EQ(zvtest::Count(log, "API bad request"), 4u) << log;
    EXPECT_EQ(log.find("Not implemented"), std::string::npos) << "stand-ins answer quietly";
}

TEST_F(Api, GateRefusesByRights)
{
    // The claims name the owner's real id and are signed with the server's own key, so the token
    // is well formed. Its "exp" lies 10 seconds in the past and its "iat" 700 seconds back.
    const std::int64_t now = std::time(nullptr);
    const json expired = {{"aud", "zentrovia"}, {"exp", now - 10}, {"grants", 0}, {"iat", now - 700},
                          {"iss", "Zentrovia"}, {"jti", "0123456789abcdef0123456789abcdef"}, {"login", "owner"},
                          {"name", "Owner"}, {"scope", {"api"}}, {"sub", running_.IdOf("owner")}, {"typ", "access"}};
    const auto signed_token = zvtest::Run({"python3", (zvtest::SourceDir() / "tests/Server/jwt_tool.py").string(),
                                           "sign", zvtest::AccountServer::kSecret, expired.dump()});
    ASSERT_EQ(signed_token.exit_code, 0) << signed_token.err;
    std::string expired_token = signed_token.out;
    // The tool's output ends in a newline, which would otherwise become part of the Authorization
    // header.
    while (!expired_token.empty() && expired_token.back() == '\n')
        expired_token.pop_back();

    struct Case {
        std::string who, token;
        int admin_route, recordings_route;
    };
    // An account with rights 0 is treated like a caller without a token and gets 401, while one
    // with some right but no admin bit gets 403. The recordings right opens the archive and
    // nothing else among these routes, hence 403 beside 200.
    const Case cases[] = {
        {"no token", "", 401, 401},
        {"bad token", "not-a-token", 401, 401},
        {"expired token", expired_token, 401, 401},
        {"rights 0", Token("zero"), 401, 401},
        {"no admin bits", Token("plain"), 403, 403},
        {"recordings right", Token("rec"), 403, 200},
        {"administrator", Token("admin"), 200, 200},
        {"owner", Token("owner"), 200, 200},
    };
    for (const auto& c : cases) {
        for (const char* route : {"/api/v1/access_policy", "/api/v1/admin_dashboard", "/api/v1/admin_groups",
                                  "/api/v1/admin_conferences", "/api/v1/admin_users"}) {
            const Answer a = http_->Get(route, c.token);
            EXPECT_EQ(a.status, c.admin_route) << c.who << " " << route << ": " << a.body;
            // The refusal text is checked as well as the status, because the administration routes
            // use the "code" shape while the archive below uses the "result" shape for the same
            // refusal.
            if (c.admin_route == 401) {
                EXPECT_EQ(a.body, kUnauthorized);
            }
            if (c.admin_route == 403) {
                EXPECT_EQ(a.body, kForbidden);
            }
        }
        // The recordings archive decides itself who may read it: administrators and the recordings
        // right.
        const Answer archive = http_->Get("/api/v1/recordings", c.token);
        EXPECT_EQ(archive.status, c.recordings_route) << c.who;
        if (c.recordings_route == 200) {
            EXPECT_TRUE(archive.body.starts_with(R"({"ok":true,"recordings":[)")) << archive.body;
            // Where the server keeps its databases is not shown.
            EXPECT_EQ(archive.body.find("db_path"), std::string::npos) << archive.body;
            EXPECT_EQ(archive.body.find(running_.server.dir().path().string()), std::string::npos) << archive.body;
        }
        if (c.recordings_route == 401) {
            EXPECT_EQ(archive.body, R"({"message":"Unauthorized","result":401})");
        }
        if (c.recordings_route == 403) {
            EXPECT_EQ(archive.body, R"({"message":"Forbidden","result":403})");
        }
        // This route answers 200 to each caller in the table, even with a bad or expired token.
        // What changes is the content: installation_id shows up exactly for those who pass the
        // administration routes.
        const Answer info = http_->Get("/api/v1/server_info", c.token);
        EXPECT_EQ(info.status, 200);
        EXPECT_EQ(json::parse(info.body).contains("installation_id"), c.admin_route == 200) << c.who;
    }
}

TEST_F(Api, AccessPolicyReportsTheCaller)
{
    const Answer owner = http_->Get("/api/v1/access_policy", Token("owner"));
    // The raw text is examined before parsing, since the order of members and of list entries as
    // sent can only be seen there.
    ASSERT_EQ(owner.status, 200) << owner.body;
    EXPECT_TRUE(owner.body.starts_with(R"({"audit_events":["user.created",)")) << owner.body;
    EXPECT_NE(owner.body.find(R"({"bit":20,"enabled":true,"id":"platform.owner"})"), std::string::npos);
    EXPECT_NE(owner.body.find(R"({"capabilities":["chat.use","conferences.join"],"grant":null,"id":"user"})"),
              std::string::npos);
    const json o = json::parse(owner.body);
    EXPECT_EQ(o["current_user"], (json{{"grants", kOwner}, {"id", running_.IdOf("owner")}, {"login", "owner"},
                                      {"name", "Owner"}, {"role", "owner"}}));
    // An array comparison, so the order counts too. The owner holds 13 capabilities, the same
    // number as the full list checked below, whereas the administrator ends up with 8.
    EXPECT_EQ(o["effective_capabilities"],
              (json{"chat.use", "conferences.join", "admin.access", "admin.monitoring", "users.manage", "groups.manage",
                    "conferences.manage", "audit.view", "conferences.create", "groups.private.create",
                    "groups.public.create", "recordings.access", "ai.access"}));
    // The sizes pin the lists as a whole, so an entry added or dropped on the server shows up here
    // even if no other line looks at it.
    EXPECT_EQ(o["grant_bits"].size(), 9u);
    EXPECT_EQ(o["capabilities"].size(), 13u);
    EXPECT_EQ(o["audit_events"].size(), 10u);

    const json a = json::parse(http_->Get("/api/v1/access_policy", Token("admin")).body);
    EXPECT_EQ(a["current_user"]["role"], "admin");
    EXPECT_EQ(a["effective_capabilities"].size(), 8u);
    // The administrator's grants are 0x200000, which is bit 21 alone, so entry 3 for bit 20 must
    // be off and entry 4 for bit 21 on. The indices rely on the order in which the server lists
    // the bits.
    EXPECT_EQ(a["grant_bits"][3], (json{{"bit", 20}, {"enabled", false}, {"id", "platform.owner"}}));
    EXPECT_EQ(a["grant_bits"][4], (json{{"bit", 21}, {"enabled", true}, {"id", "platform.admin"}}));
}

TEST_F(Api, ServerInformationPublicAndFull)
{
    const Answer pub = http_->Get("/api/v1/server_info");
    ASSERT_EQ(pub.status, 200);
    const json p = json::parse(pub.body);
    // These members belong to the full view further down. Without a token they must be missing
    // altogether, not merely empty.
    for (const char* hidden : {"installation_id", "enabled_crypt", "command_port", "first_av_port",
                               "translators_count", "active_webrtc_peers", "active_webrtc_conferences"})
        EXPECT_FALSE(p.contains(hidden)) << hidden;
    // The port is read from the running server because it differs from run to run. Both URLs must
    // carry the same host and port that curl called.
    const std::string address = "127.0.0.1:" + std::to_string(running_.server.port());
    EXPECT_EQ(p["pki_https_url"], "https://" + address);
    EXPECT_EQ(p["pki_wss_url"], "wss://" + address);
    EXPECT_EQ(p["server_version"], "3.0.260806");
    // The two flags are compared with each other and not with a fixed value, so the check holds
    // whether or not mail is set up.
    EXPECT_EQ(p["password_reset_enabled"], p["mail_enabled"]);
    EXPECT_EQ(p["has_updates"], false);

    const json f = json::parse(http_->Get("/api/v1/server_info", Token("owner")).body);
    EXPECT_EQ(f["command_port"], running_.server.port());
    EXPECT_EQ(f["enabled_crypt"], 1);
    EXPECT_EQ(f["translators_count"], 1);
    EXPECT_EQ(f["active_webrtc_peers"], 0);
    EXPECT_FALSE(f["installation_id"].get<std::string>().empty());
    // Written by the library: members in byte order.
    std::vector<std::string> keys;
    for (const auto& [k, v] : f.items())
        keys.push_back(k);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // A parsed object keeps its members sorted by itself, so the order on the wire has to be read
    // from the raw text: "..._audio_peers" comes before "..._conferences".
    const std::string raw = http_->Get("/api/v1/server_info", Token("owner")).body;
    EXPECT_LT(raw.find("\"active_webrtc_audio_peers\""), raw.find("\"active_webrtc_conferences\""));
}

TEST_F(Api, ClassicCommands)
{
    const std::string admin = Token("admin");
    // The query output ends in a newline. That does no harm where the id is spliced into the
    // create_user body, because JSON allows white space after a number.
    const std::string main_group = Sql("select id from groups where parent_id = 0 and grants is null limit 1");
    struct Step {
        std::string route, body;
        int status;
        std::string answer;
    };
    // Predicts the ids of the two accounts the steps create. If the highest id were 5, "self"
    // would get 6 and "made" 7. The refused registrations in between must not use up an id, or the
    // exact answers below would differ.
    const std::int64_t next_user = std::stoll(Sql("select max(id) from clients")) + 1;
    // The steps run in order and build on each other: "made" must exist before it can be a
    // duplicate, be edited or be deleted, and "self" must exist before the edit that tries to take
    // its login. Texts of 1025 characters are one past the bound of 1024. The two edit_group rows
    // with id 999 show that lengths are checked before the group is looked up: 400 with the long
    // name, 404 without it.
    const Step steps[] = {
        {"register_user", "not json", 400, kBadRequest},
        {"register_user", R"({"login":"owner","password":"x"})", 409,
         R"({"code":409,"message":"User login is duplicated"})"},
        {"register_user", R"({"login":"self","name":"Self","password":"self-pw"})", 200,
         R"({"code":200,"message":"OK","user_id":)" + std::to_string(next_user) + "}"},
        {"register_user", R"({"login":7})", 400, kBadRequest},
        // Texts past their bounds (foundation/TextLimits.h).
        {"register_user", R"({"login":"long","name":")" + std::string(1025, 'n') + R"(","password":"x"})", 400,
         R"({"code":400,"message":"User name is too long"})"},
        {"create_user", R"({"login":")" + std::string(1025, 'l') + R"(","password":"x"})", 400,
         R"({"code":400,"message":"User login is too long"})"},
        {"create_user", R"({"login":"made","number":101,"password":"made-pw"})", 409,
         R"({"code":409,"message":"User number is duplicated"})"},
        {"create_user", R"({"login":"made","name":"Made","password":"made-pw","group_id":)" + main_group +
                            R"(,"time_limit":3600,"use_only_tcp":true})",
         200, R"({"code":200,"message":"OK","user_id":)" + std::to_string(next_user + 1) + "}"},
        {"create_user", R"({"login":"made"})", 409, R"({"code":409,"message":"User login is duplicated"})"},
        {"edit_user", "{}", 404, R"({"code":404,"message":"User not found"})"},
        {"edit_user", R"({"id":)" + std::to_string(next_user + 1) + R"(,"login":"self"})", 409,
         R"({"code":409,"message":"User login is duplicated"})"},
        {"edit_user", R"({"id":)" + std::to_string(next_user + 1) + R"(,"name":"Made 2","password":"new-pw"})", 200,
         R"({"code":200,"message":"OK"})"},
        {"edit_user", R"({"id":"x"})", 400, kBadRequest},
        {"edit_user", R"({"id":)" + std::to_string(next_user + 1) + R"(,"name":")" + std::string(1025, 'n') + R"("})",
         400, R"({"code":400,"message":"User name is too long"})"},
        {"create_group", R"({"name":"Team","tag":"team","password":"gpw","limited":true})", 200, ""},
        {"create_group", R"({"name":"Team again","tag":"team"})", 409,
         R"({"code":409,"message":"Group tag is duplicated"})"},
        {"create_group", R"({"limited":"yes"})", 400, kBadRequest},
        {"create_group", R"({"name":"Long","tag":")" + std::string(1025, 't') + R"("})", 400,
         R"({"code":400,"message":"Group tag is too long"})"},
        {"edit_group", R"({"id":999,"name":")" + std::string(1025, 'n') + R"("})", 400,
         R"({"code":400,"message":"Group name is too long"})"},
        {"edit_group", R"({"id":999})", 404, R"({"code":404,"message":"Group not found"})"},
        {"redirect_user", R"({"login":"made","url":"wss://other.example/"})", 404,
         R"({"code":404,"message":"User not connected"})"},
        {"delete_user", R"({"login":"nobody"})", 404, R"({"code":404,"message":"User not found"})"},
        {"delete_user", R"({"login":"made"})", 200, R"({"code":200,"message":"OK"})"},
    };
    for (const auto& s : steps) {
        const Answer a = http_->Post("/api/v1/" + s.route, admin, s.body);
        EXPECT_EQ(a.status, s.status) << s.route << " " << s.body << ": " << a.body;
        // An empty answer stands for "compare the status only". The successful create_group uses
        // it, so its body is not checked here.
        if (!s.answer.empty()) {
            EXPECT_EQ(a.body, s.answer) << s.route << " " << s.body;
        }
    }
    // The long texts must have left no row behind, neither whole nor cut down to the bound. The
    // login 'long' is looked for by name because its login is short and only its display name was
    // too long.
    EXPECT_EQ(Sql("select count(*) from clients where login = 'long' or length(login) > 1024 or length(name) > 1024"),
              "0\n");
    EXPECT_EQ(Sql("select count(*) from groups where length(tag) > 1024 or length(name) > 1024"), "0\n");
    // A connected user's control session is told to move.
    Token("plain");
    EXPECT_EQ(http_->Post("/api/v1/redirect_user", admin, R"({"login":"plain","url":"wss://other.example/"})").body,
              R"({"code":200,"message":"OK"})");
    const auto moved = sessions_.back()->ReceiveUntil("change_server", nullptr, 30s);
    ASSERT_TRUE(moved.has_value()) << running_.server.Log();
    EXPECT_NE(moved->find("other.example"), std::string::npos) << *moved;
    // Passwords are stored as hashes; the edit kept the number and took the new time limit (0).
    EXPECT_EQ(Sql("select substr(password, 1, 10), name, number, time_limit, grants & 0x31, deleted from clients "
                  "where login = 'made'"),
              "$argon2id$|Made 2|" + Sql("select number from clients where login = 'made'").substr(0, 3) +
                  "|0|0|1\n");
    EXPECT_EQ(Sql("select substr(password, 1, 10) from clients where login = 'self'"), "$argon2id$\n");
    // Bit 0x100000 is the owner's. Registering oneself on a server that already has accounts must
    // not give it.
    EXPECT_EQ(Sql("select grants & 0x100000 from clients where login = 'self'"), "0\n");
    const std::string team = Sql("select id from groups where tag = 'team'");
    // Parent 0: the only top-level group that is not private is the main group, whose grants are
    // NULL, so there is no base group and the new group stands at the top.
    EXPECT_EQ(Sql("select substr(password, 1, 10), grants, parent_id from groups where tag = 'team'"),
              "$argon2id$|1|0\n");
    // Takes off the trailing newline so that the id can be spliced into the JSON bodies and the
    // SQL below.
    const std::string group_id = team.substr(0, team.size() - 1);
    // A group may be saved with its own tag, but not with the tag of another live group. Deleting
    // it a second time gives 404, and after the deletion its tag is free again, so the last step
    // can create another "team".
    for (const Step& s : {Step{"edit_group", R"({"id":)" + group_id + R"(,"tag":"team","name":"Team B"})", 200, ""},
                          Step{"create_group", R"({"name":"Other","tag":"other"})", 200, ""},
                          Step{"edit_group", R"({"id":)" + group_id + R"(,"tag":"other"})", 409, ""},
                          Step{"delete_group", R"({"id":)" + group_id + "}", 200, ""},
                          Step{"delete_group", R"({"id":)" + group_id + "}", 404, ""},
                          Step{"create_group", R"({"name":"Team C","tag":"team"})", 200, ""}})
        EXPECT_EQ(http_->Post("/api/v1/" + s.route, admin, s.body).status, s.status) << s.route << s.body;
    // Looked up by id because two rows now have the tag "team". The name is still "Team B", so
    // neither the refused edit nor the new group changed the old row.
    EXPECT_EQ(Sql("select name, deleted from groups where id = " + group_id), "Team B|1\n");
}

class ApiNoSelfRegistration : public Api {
protected:
    void SetUp() override
    {
        // Has to be set before Api::SetUp, which starts the server with this SQL.
        extra_sql_ = "update enterprise set value = '0' where key = 'allow_register_on_client';";
        Api::SetUp();
    }
};

TEST_F(ApiNoSelfRegistration, RefusedBeforeTheLoginCheck)
{
    // An existing login and a new one get the same 403. Were the login checked first, "owner"
    // would get the 409 for a duplicate, and an outsider could tell which logins exist.
    for (const char* login : {"owner", "newcomer"})
        EXPECT_EQ(http_->Post("/api/v1/register_user", "", json{{"login", login}, {"password", "x"}}.dump()).body,
                  R"({"code":403,"message":"Forbidden to self register"})");
    // Text that is not JSON is still answered with 400, so parsing comes before the check whether
    // registration is allowed.
    EXPECT_EQ(http_->Post("/api/v1/register_user", "", "not json").status, 400);
    EXPECT_EQ(Sql("select count(*) from clients where login = 'newcomer'"), "0\n");
    // Administrators still create accounts.
    EXPECT_EQ(http_->Post("/api/v1/create_user", Token("owner"), R"({"login":"newcomer","password":"pw"})").status, 200);
}

TEST_F(Api, SendMessageOnlyInTheCallersName)
{
    const std::string admin = Token("admin");
    const std::int64_t admin_id = running_.IdOf("admin");
    // Builds a body with one message for the given author and sender. It carries no subscriber_id,
    // so the calls that need an addressee add it to the parsed result.
    const auto message = [](std::int64_t author, std::int64_t sender) {
        return json{{"delivery_messages",
                     {{{"guid", "11111111-2222-3333-4444-555555555555"}, {"dt", 1}, {"type", 1},
                       {"author_id", author}, {"sender_id", sender}, {"text", "hi"}}}}}
            .dump();
    };
    // Author and sender are tried separately: another account's id in either place is refused with
    // 403, with 0 in the other. An unreadable body gives 400, and a missing token gives 401.
    EXPECT_EQ(http_->Post("/api/v1/send_message", admin, message(running_.IdOf("plain"), 0)).body,
              R"({"code":403,"message":"Message sender does not match access token"})");
    EXPECT_EQ(http_->Post("/api/v1/send_message", admin, message(0, running_.IdOf("plain"))).status, 403);
    EXPECT_EQ(http_->Post("/api/v1/send_message", admin, "nope").status, 400);
    EXPECT_EQ(http_->Post("/api/v1/send_message", "", message(0, 0)).status, 401);
    // Nothing reached the addressee's session.
    EXPECT_EQ(running_.server.Log().find("\"text\":\"hi\""), std::string::npos);
    // The caller's own messages are stored and delivered in its name.
    auto own = json::parse(message(admin_id, 0));
    // The caller's own id as author together with sender 0 is accepted, so a 0 does not count as a
    // mismatch.
    own["delivery_messages"][0]["subscriber_id"] = running_.IdOf("plain");
    EXPECT_EQ(http_->Post("/api/v1/send_message", admin, own.dump()).body, R"({"code":200,"message":"OK"})");
    EXPECT_EQ(running_.server.Log().find("IM history write failed"), std::string::npos);
    // Held to the chat's size bound like a client's messages, every text counted: nothing stored.
    const std::string history = (running_.server.dir() / "db" / "history.db").string();
    // Each field in turn gets 65537 characters, one more than 64 KiB. The guid is made distinct
    // first so that no two of these messages share one; in the "guid" round the next line
    // overwrites it with the long text.
    for (const char* field : {"text", "guid", "conference_name"}) {
        auto large = json::parse(message(admin_id, 0));
        large["delivery_messages"][0]["subscriber_id"] = running_.IdOf("plain");
        large["delivery_messages"][0]["guid"] = std::string("large-") + field;
        large["delivery_messages"][0][field] = std::string(64 * 1024 + 1, 'x');
        EXPECT_EQ(http_->Post("/api/v1/send_message", admin, large.dump()).body,
                  R"({"code":400,"message":"Message too large"})")
            << field;
    }
    // The one row is the message accepted above. The three oversized ones and the earlier refusals
    // must have added nothing.
    EXPECT_EQ(zvtest::Sqlite(history, "select count(*) from messages"), "1\n");
}


// Views of a fixture: deleted rows, memberships, a private group, schedules, members, and live
// participants in a stored and in a temporary conference.
class ApiViews : public Api {
protected:
    void SetUp() override
    {
        // The statements depend on their order, since the memberships find their groups by tag and
        // conference members refer to conference 5. Several rows are there for edge cases: member
        // 4242 and founder 999 have no account, admin's membership in g1 is marked deleted, and
        // the schedule for time 200 goes in before the one for time 100. The conference grants
        // 1048577 are 0x100001 and the member grants 17408 are 0x4400, two bits each, which the
        // flags in the conference view must reflect.
        extra_sql_ =
            "insert into clients (name, login, password, type, number, grants, time_limit, creation_time, deleted) "
            "values ('Gone', 'gone', '', 1, 900, 0, 0, 1, 1);"
            "insert into groups (parent_id, tag, name, password, grants, owner_id) values (0, 'g1', 'Alpha', "
            "'stored-group-hash', 1, 0);"
            "insert into groups (parent_id, tag, name, grants, owner_id) values (0, 'priv', 'Private', 2, 0);"
            "insert into groups (parent_id, tag, name, grants, deleted) values (0, 'old', 'Old', 0, 1);"
            "insert into client_groups (client_id, group_id) select c.id, g.id from clients c, groups g "
            "where c.login in ('plain', 'rec') and g.tag = 'g1';"
            "insert into client_groups (client_id, group_id, deleted) select c.id, g.id, 1 from clients c, groups g "
            "where c.login = 'admin' and g.tag = 'g1';"
            "insert into client_groups (client_id, group_id) select c.id, g.id from clients c, groups g "
            "where c.login = 'plain' and g.tag = 'priv';"
            "insert into conferences (id, tag, name, descr, founder_id, type, grants, creation_time) select 5, 'c5', "
            "'Five', 'd/5', id, 0, 1048577, 0 from clients where login = 'plain';"
            "insert into conferences (id, tag, name, descr, founder_id, type, grants, creation_time, deleted) "
            "values (6, 'c6', 'Six', '', 999, 0, 0, 0, 1);"
            "insert into conference_clients (conference_id, client_id, rank, grants) select 5, id, 1, 17408 "
            "from clients where login = 'rec';"
            "insert into conference_clients (conference_id, client_id, rank, grants) select 5, id, 0, 0 "
            "from clients where login = 'plain';"
            "insert into conference_clients (conference_id, client_id, rank, grants) values (5, 4242, 2, 0);"
            "insert into conference_scheduler (conference_id, schedule_time, weak_days, time_limit) "
            "values (5, 200, 3, 60), (5, 100, 1, 30);";
        Api::SetUp();
    }

    // A participant's session: logged on, joined (or created and joined) the conference.
    void Join(const std::string& login, const std::string& tag, bool temporary)
    {
        // Token appends the new session, so back() must be taken right after it. A failed ASSERT
        // below leaves Join but not the calling test, which then goes on and fails at its own
        // checks.
        Token(login);
        auto& ws = *sessions_.back();
        // A temporary conference has no row in the database. It is created first, and its
        // confirmation awaited, so that the join below finds the tag.
        if (temporary) {
            ASSERT_TRUE(ws.Send(json{{"create_temp_conference", {{"tag", tag}}}}.dump()));
            ASSERT_TRUE(ws.ReceiveUntil("create_temp_conference").has_value()) << running_.server.Log();
        }
        ASSERT_TRUE(ws.Send(json{{"connect_to_conference_request",
                                  {{"tag", tag}, {"has_camera", false}, {"has_microphone", false},
                                   {"has_demonstration", false}}}}
                                .dump()));
        // Waiting for the response makes sure the server has handled the join before the test asks
        // for the views. The content of the response is not examined.
        ASSERT_TRUE(ws.ReceiveUntil("connect_to_conference_response").has_value()) << running_.server.Log();
    }
};

TEST_F(ApiViews, UserAndGroupViews)
{
    const std::string admin = Token("admin");
    const Answer users = http_->Get("/api/v1/admin_users", admin);
    ASSERT_EQ(users.status, 200);
    // The indices below follow the order checked next: 0 admin, 1 owner, 2 plain, 3 rec, 4 zero
    // and 5 gone. By name alone 'Gone' would stand second, between Admin and Owner.
    const json u = json::parse(users.body)["users"];
    std::vector<std::string> logins;
    for (const auto& e : u)
        logins.push_back(e["login"]);
    // Live users by name, the deleted one last.
    EXPECT_EQ(logins, (std::vector<std::string>{"admin", "owner", "plain", "rec", "zero", "gone"}));
    EXPECT_EQ(u[5]["deleted"], true);
    EXPECT_EQ(u[0]["role"], "admin");
    // Only admin has logged on in this test, through Token, so admin is online and owner is not.
    EXPECT_EQ(u[0]["online"], true);
    EXPECT_EQ(u[1]["role"], "owner");
    EXPECT_EQ(u[1]["online"], false);
    EXPECT_EQ(u[4]["role"], "user");
    std::vector<std::string> plain_groups;
    // A private group's tag gets a '*', so one comparison covers the tags, their order and the
    // private flag.
    for (const auto& g : u[2]["groups"])
        plain_groups.push_back(g["tag"].get<std::string>() + (g["private"].get<bool>() ? "*" : ""));
    EXPECT_EQ(plain_groups, (std::vector<std::string>{"g1", "priv*"}));
    EXPECT_EQ(u[0]["groups"], json::array()) << "a membership marked deleted is gone";
    // The member counts pin the shape of the entries, so a field added to the view, such as a
    // password, fails here.
    EXPECT_EQ(u[2]["groups"][0].size(), 7u);
    EXPECT_EQ(u[2].size(), 18u);

    const Answer groups = http_->Get("/api/v1/admin_groups", admin);
    ASSERT_EQ(groups.status, 200);
    // Searches the whole raw answer, so the stored value would be found under whatever member name
    // it appeared.
    EXPECT_EQ(groups.body.find("stored-group-hash"), std::string::npos) << "no password leaves the server";
    json g1;
    const json listed = json::parse(groups.body)["groups"];
    // The private and the deleted group must not be listed, although plain's own entry above does
    // show the private one. If g1 were missing, the json would stay null and the comparisons after
    // the loop would fail.
    for (const auto& g : listed) {
        EXPECT_NE(g["tag"], "priv");
        EXPECT_NE(g["tag"], "old");
        if (g["tag"] == "g1")
            g1 = g;
    }
    // admin is not among the members because that membership is marked deleted.
    EXPECT_EQ(g1["member_ids"], (json{running_.IdOf("plain"), running_.IdOf("rec")}));
    EXPECT_EQ(g1["has_password"], true);
    EXPECT_EQ(g1["limited"], true);
    EXPECT_FALSE(g1.contains("password"));
}

TEST_F(ApiViews, DashboardAndConferenceCounters)
{
    const std::string admin = Token("admin");
    Join("plain", "c5", false);
    Join("owner", "tmp-1", true);

    const Answer dash = http_->Get("/api/v1/admin_dashboard", admin);
    ASSERT_EQ(dash.status, 200) << dash.body;
    const json d = json::parse(dash.body);
    // Five accounts from the fixture plus the deleted 'gone' make 6. Online are admin, plain and
    // owner, each with one control session, which also explains the 3 command sessions below.
    EXPECT_EQ(d["users"], (json{{"active", 5}, {"deleted", 1}, {"online", 3}, {"total", 6}}));
    // The total of 2 is c5 and the deleted c6. The temporary conference is not counted here,
    // although admin_conferences lists it.
    EXPECT_EQ(d["conferences"], (json{{"active", 1}, {"deleted", 1}, {"live", 0}, {"total", 2}}));
    // The total is read from the database, as the server has groups of its own besides the three
    // inserted ones. Deleted rows are part of it, and the one deleted group is 'old'.
    const std::int64_t groups = std::stoll(Sql("select count(*) from groups"));
    EXPECT_EQ(d["groups"]["total"], groups);
    EXPECT_EQ(d["groups"]["deleted"], 1);
    EXPECT_EQ(d["sessions"], (json{{"blob", 0}, {"command", 3}, {"total", 3}, {"ws_media", 0}}));
    EXPECT_EQ(d["audit_events"].size(), 9u);
    EXPECT_TRUE(d["media"].contains("sample_time_ms"));
    EXPECT_EQ(d["media"]["active_translations"], 0);
    EXPECT_EQ(d["storage"]["type"], "fs");
    EXPECT_EQ(d["server"]["online"], true);
    EXPECT_EQ(d["server"]["version"], "3.0.260806");
    // Checks the order as sent, which the parsed object no longer shows.
    EXPECT_LT(dash.body.find("\"update_url\""), dash.body.find("\"uptime_ms\""));
    EXPECT_LT(dash.body.find("\"uptime_ms\""), dash.body.find("\"uptime_sec\""));

    const json full = json::parse(http_->Get("/api/v1/admin_conferences", admin).body)["conferences"];
    // Stored conferences come first, by id, and the temporary one last. This must be an ASSERT,
    // since indexing a const json array past its end is undefined.
    ASSERT_EQ(full.size(), 3u) << full.dump();
    const json& five = full[0];
    EXPECT_EQ(five["tag"], "c5");
    EXPECT_EQ(five["active"], true);
    EXPECT_EQ(five["founder_login"], "plain");
    // The stored grants 0x100001 have two bits set, and these two flags must be on for them, while
    // auto_connect stays off.
    EXPECT_EQ(five["flags"]["deny_turn_speak"], true);
    EXPECT_EQ(five["flags"]["deactivated"], true);
    EXPECT_EQ(five["flags"]["auto_connect"], false);
    // Member 4242 has no account but still counts, and appears last with an empty login. The
    // members are in order of rank: plain 0, rec 1 and 4242 with 2.
    EXPECT_EQ(five["members_count"], 3);
    EXPECT_EQ(five["members"][0]["login"], "plain");
    EXPECT_EQ(five["members"][0]["online"], true);
    EXPECT_EQ(five["members"][1]["flags"]["presenter"], true);
    EXPECT_EQ(five["members"][1]["flags"]["readonly"], true);
    EXPECT_EQ(five["members"][1]["flags"]["speaker"], false);
    EXPECT_EQ(five["members"][2]["login"], "");
    // Sorted by time and not by id: the row inserted second, for time 100, comes first.
    EXPECT_EQ(five["schedule"], (json{{{"duration", 30}, {"id", 2}, {"time", 100}, {"week_days", 1}},
                                      {{"duration", 60}, {"id", 1}, {"time", 200}, {"week_days", 3}}}));
    EXPECT_EQ(five["live_clients_count"], 1);
    EXPECT_EQ(five["live_clients"][0]["login"], "plain");
    // Stored conferences lack this member entirely instead of having it as false. That accounts
    // for the sizes below, 20 members for the temporary one and 19 for a stored one.
    EXPECT_FALSE(five.contains("temporary"));
    EXPECT_EQ(full[1]["tag"], "c6");
    EXPECT_EQ(full[1]["deleted"], true);
    EXPECT_EQ(full[1]["active"], false);
    const json& temp = full[2];
    EXPECT_EQ(temp["tag"], "tmp-1");
    EXPECT_EQ(temp["name"], "tmp-1");
    EXPECT_EQ(temp["temporary"], true);
    EXPECT_EQ(temp["type"], 1);
    EXPECT_EQ(temp["live_clients_count"], 1);
    EXPECT_EQ(temp.size(), 20u);
    EXPECT_EQ(five.size(), 19u);

    // The summary keeps the counters but sends the lists empty, so a client must not work out the
    // counts from the lists. The filter leaves conference 5 alone, without the temporary one.
    const json summary =
        json::parse(http_->Get("/api/v1/admin_conferences?summary=1&conference_id=5", admin).body)["conferences"];
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["members"], json::array());
    EXPECT_EQ(summary[0]["live_clients"], json::array());
    EXPECT_EQ(summary[0]["members_count"], 3);
    EXPECT_EQ(summary[0]["schedule_count"], 2);
    EXPECT_EQ(summary[0]["live_clients_count"], 1);
    // An unknown id gives an empty list and not an error.
    EXPECT_EQ(http_->Get("/api/v1/admin_conferences?conference_id=77", admin).body, R"({"conferences":[]})");
}

// Does without the Api fixture because that one creates accounts, and the owner's rights go to the
// first account of a server that has none yet.
TEST(FreshServer, FirstRegistrationBecomesTheOwner)
{
    zvtest::ServerRun server;
    server.ini()["Auth"]["JwtSecret"] = "fresh-secret";
    // What scripts/run makes: the base tables only, migrated by the server at its start.
    zvtest::MakeBaseMainDb((server.dir() / "db" / "main.db").string());
    ASSERT_TRUE(server.Start()) << server.Log();
    // Created after the start, when the port is known. Being declared after the server it is also
    // destroyed before it, and its JSON check needs no running server, as the bodies are already
    // collected.
    Client http(server.port());
    // Sent without a token, since nobody could have one yet. The id 1 confirms that the table was
    // empty.
    const Answer first = http.Post("/api/v1/register_user", "",
                                   R"({"name":"First","login":"first","password":"first-pw"})");
    EXPECT_EQ(first.status, 200) << server.Log();
    EXPECT_EQ(first.body, R"({"code":200,"message":"OK","user_id":1})");
    EXPECT_NE(server.Log().find("first active user bootstrap, platform owner grants assigned (login: first)"),
              std::string::npos);

    // Logs on by hand with the same control channel request a client sends, as the fixture's Token
    // is not available here. Each step is an ASSERT because the next one uses its result.
    auto ws = std::make_unique<zvtest::WsClient>(server.port());
    ASSERT_TRUE(ws->open());
    const Proto::CONNECT_REQUEST::Command request(Proto::CONNECT_REQUEST::ClientType::Undefined,
                                                  Proto::CONNECT_REQUEST::ChannelType::Control, 0, "test", "first",
                                                  "first-pw", "", "");
    ASSERT_TRUE(ws->Send(request.Serialize()));
    const auto text = ws->ReceiveUntil("connect_response");
    ASSERT_TRUE(text.has_value()) << server.Log();
    Proto::CONNECT_RESPONSE::Command reply;
    ASSERT_TRUE(reply.Parse(*text));
    ASSERT_EQ(reply.result, Proto::CONNECT_RESPONSE::Result::Success);
    // The owner's rights are tried out, not just read: this route refuses callers without an admin
    // bit with 403.
    const Answer users = http.Get("/api/v1/admin_users", reply.access_token);
    ASSERT_EQ(users.status, 200) << users.body;
    const json u = json::parse(users.body)["users"];
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0]["id"], 1);
    EXPECT_EQ(u[0]["role"], "owner");
    EXPECT_EQ(u[0]["online"], true);

    // The same call as before, now with an account present, must give an ordinary user. Its grants
    // are 1, the value of kPlain, without bit 20.
    const Answer second = http.Post("/api/v1/register_user", "",
                                    R"({"name":"Second","login":"second","password":"second-pw"})");
    EXPECT_EQ(second.body, R"({"code":200,"message":"OK","user_id":2})");
    const json both = json::parse(http.Get("/api/v1/admin_users", reply.access_token).body)["users"];
    ASSERT_EQ(both.size(), 2u);
    // The list is ordered by name, so "Second" follows "First" and has index 1.
    EXPECT_EQ(both[1]["login"], "second");
    EXPECT_EQ(both[1]["role"], "user");
    EXPECT_EQ(both[1]["grants"], 1);
    // Closes the session before the stop, in the same order as the fixture's TearDown.
    ws.reset();
    EXPECT_EQ(server.Stop(), 0);
}

// An administrator hands a job to a worker node, lists it and cancels it; nobody else may.
TEST_F(Api, WorkerJobsThroughTheAdministrationRoutes)
{
    // The worker node connects to its own path with the token that SetUp put into the server's
    // settings, not with an account's access token.
    zvtest::WsClient node(running_.server.port(), "/can", std::string("Authorization: Bearer ") + kCanToken + "\r\n");
    ASSERT_TRUE(node.Send(R"({"type":"hello","node_id":"n1","role":"diagnostics","capabilities":["probe"]})"));
    // The job below names node n1 as its target, so the test waits until the server has confirmed
    // the node before it submits anything.
    ASSERT_TRUE(node.ReceiveUntil("hello_ok").has_value());

    const std::string admin = Token("admin"), plain = Token("plain");
    const std::string job = R"({"job_id":"job-1","job_type":"probe.run","target_node_id":"n1","payload":{"n":1}})";
    // The administrator sends the same body next and succeeds, so the 403 comes from the caller's
    // rights and not from the job.
    EXPECT_EQ(http_->Post("/api/v1/admin_can_submit_job", plain, job).status, 403);
    const Answer submitted = http_->Post("/api/v1/admin_can_submit_job", admin, job);
    ASSERT_EQ(submitted.status, 200) << submitted.body;
    EXPECT_EQ(json::parse(submitted.body)["job"]["job_id"], "job-1");
    // The job is pushed to the node over its open socket, and the payload must arrive with its
    // content kept.
    const auto received = node.ReceiveUntil("\"type\":\"job\"");
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(json::parse(*received)["payload"]["n"], 1);

    const Answer listed = http_->Get("/api/v1/admin_can", admin);
    ASSERT_EQ(listed.status, 200);
    EXPECT_NE(listed.body.find("\"job-1\""), std::string::npos) << listed.body;
    EXPECT_NE(listed.body.find("\"n1\""), std::string::npos) << listed.body;

    // Tried while the job still exists, so plain is refused for lack of rights and not because the
    // job is unknown. An unknown job gives 404 to the administrator below.
    EXPECT_EQ(http_->Post("/api/v1/admin_can_cancel_job", plain, R"({"job_id":"job-1"})").status, 403);
    EXPECT_EQ(http_->Post("/api/v1/admin_can_cancel_job", admin, R"({"job_id":"job-1"})").status, 200);
    EXPECT_TRUE(node.ReceiveUntil("job_cancel").has_value());
    EXPECT_EQ(http_->Post("/api/v1/admin_can_cancel_job", admin, R"({"job_id":"nope"})").status, 404);

    // A member of another type than the job reads is refused in these routes' own form.
    const struct {
        std::string route, body;
    } wrong_types[] = {
        {"admin_can_submit_job", R"({"job_type":5})"},
        {"admin_can_submit_job", R"({"job_type":"probe.run","target_role":["diagnostics"]})"},
        {"admin_can_submit_job", R"({"job_type":"transcriber.start","payload":{"service_account":7}})"},
        {"admin_can_submit_job", R"({"job_type":"recording.start","payload":{"login":"x","conference_tag":7}})"},
        {"admin_can_cancel_job", R"({"job_id":5})"},
        {"admin_can_cancel_job", R"({"job_id":"nope","reason":false})"},
    };
    // The wrong types sit at the top level as well as inside the payload. The last row names the
    // unknown job "nope", which alone gave 404 above. With a reason that is not a string it gives
    // 400, so the types are checked before the job is looked up.
    for (const auto& c : wrong_types) {
        const Answer refused = http_->Post("/api/v1/" + c.route, admin, c.body);
        EXPECT_EQ(refused.status, 400) << c.body;
        EXPECT_EQ(refused.body, R"({"message":"Bad request","result":400})") << c.body;
    }
}

}  // namespace
