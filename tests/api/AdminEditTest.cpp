// The administration panel's saving and deleting of users and groups on the real server, called
// with curl: each route's checks in order with what they answer, then what was stored (read with
// sqlite3), what live clients are told, and failures of the database answered as failures.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "protocol/CmdConnectResponse.h"
#include "tests/api/ApiHarness.h"

namespace {

using namespace apitest;

struct Case {
    std::string body;
    int status;
    std::string message;  // the error's text; empty for a success
};

class AdminEdit : public Api {
protected:
    void SetUp() override
    {
        extra_sql_ =
            "insert into groups (parent_id, tag, name, password, grants, owner_id) values (0, 'g1', 'Alpha', '', 1, 7);"
            "insert into groups (parent_id, tag, name, grants, owner_id) values (0, 'g2', 'Beta', 0, 0);"
            "insert into groups (parent_id, tag, name, grants, deleted) values (0, 'old', 'Old', 0, 1);"
            "insert into client_groups (client_id, group_id) select c.id, g.id from clients c, groups g "
            "where c.login in ('rec', 'zero') and g.tag = 'g1';";
        Api::SetUp();
        admin_ = Token("admin");
    }

    std::string Id(const std::string& login) { return std::to_string(running_.IdOf(login)); }
    std::string GroupId(const std::string& tag)
    {
        const std::string out = Sql("select id from groups where tag = '" + tag + "' and deleted is null");
        return out.substr(0, out.find('\n'));
    }

    // Each case against the route: status, and the error object or the success reply's result.
    void Check(const std::string& route, const std::vector<Case>& cases)
    {
        for (const Case& c : cases) {
            const Answer a = http_->Post("/api/v1/" + route, admin_, c.body);
            EXPECT_EQ(a.status, c.status) << route << " " << c.body << ": " << a.body;
            if (!c.message.empty())
                EXPECT_EQ(a.body, json({{"message", c.message}, {"result", c.status}}).dump()) << route << " " << c.body;
            else
                EXPECT_EQ(json::parse(a.body).value("result", 0), 200) << a.body;
        }
    }

    // The account's live memberships of groups other than private ones.
    std::string ListedGroups(const std::string& id)
    {
        return Sql("select cg.group_id from client_groups cg join groups g on g.id = cg.group_id where "
                   "cg.deleted is null and ifnull(g.grants, 0) != 2 and cg.client_id = " + id + " order by cg.id");
    }

    bool LogsOn(const std::string& login, const std::string& password)
    {
        Proto::CONNECT_RESPONSE::Command reply;
        auto ws = running_.Logon(login, password, reply);
        return reply.result == Proto::CONNECT_RESPONSE::Result::Success;
    }

    std::string admin_;
};

TEST_F(AdminEdit, SaveUserChecksInOrderThenStores)
{
    const std::string kAccounts = "select id, name, login, password, number, grants, time_limit, deleted, bio "
                                  "from clients order by id";
    const std::string before = Sql(kAccounts);
    const std::string plain = Id("plain");
    Check("admin_save_user",
          {
              {"not json", 400, "Bad request"},
              {"[1]", 400, "Bad request"},
              {R"({"name":"N"})", 400, "Name and login are required"},
              {R"({"login":"n","password":"p"})", 400, "Name and login are required"},
              {R"({"id":99999,"name":"N","login":"n"})", 404, "User not found"},
              {R"({"id":)" + plain + R"(,"name":"P","login":"admin"})", 409, "User login is duplicated"},
              {R"({"id":)" + plain + R"(,"name":"P","login":"plain","number":102})", 409, "User number is duplicated"},
              {R"({"name":"New","login":"new"})", 400, "Password is required"},
              {R"({"name":"New","login":"owner","password":"pw"})", 409, "User login is duplicated"},
              // A login equal to another's but for letter case is his; one that could pass for
              // another by sight is nobody's, on a creation and on a change.
              {R"({"name":"New","login":"OWNER","password":"pw"})", 409, "User login is duplicated"},
              {R"({"id":)" + plain + R"(,"name":"P","login":"Admin"})", 409, "User login is duplicated"},
              {R"({"name":"New","login":"new\u00a0","password":"pw"})", 400, "Bad request"},
              {R"({"id":)" + plain + R"(,"name":"P","login":" plain2"})", 400, "Bad request"},
              {R"({"name":"New","login":"new","password":"pw","number":105})", 409, "User number is duplicated"},
              // Members of another type than their field refuse the request before anything changes.
              {R"({"id":"x","name":"N","login":"n","password":"pw"})", 400, "Bad request"},
              {R"({"name":7,"login":"n","password":"pw"})", 400, "Bad request"},
              {R"({"name":"N","login":"n","password":"pw","group_ids":[1,"x"]})", 400, "Bad request"},
              {R"({"name":"N","login":"n","password":"pw","number":4294967296})", 400, "Bad request"},
              {R"({"name":"N","login":"n","password":"pw","bio":null})", 400, "Bad request"},
              // Texts past their bounds (foundation/TextLimits.h), on a creation and on a change.
              {R"({"name":"N","login":"n","password":"pw","bio":")" + std::string(8193, 'b') + R"("})", 400,
               "User bio is too long"},
              {R"({"id":)" + plain + R"(,"name":")" + std::string(1025, 'n') + R"(","login":"plain"})", 400,
               "User name is too long"},
              {R"({"id":)" + plain + R"(,"name":"P","login":"plain","position":")" + std::string(1025, 'p') +
                   R"("})",
               400, "User position is too long"},
          });
    EXPECT_EQ(Sql(kAccounts), before) << "a refused save changes nothing";

    // A creation: the hash of the password, the full rights mask, the profile, the groups (the
    // list "group_ids" replaced, duplicates once) and the number the hub assigned.
    const std::string g1 = GroupId("g1"), g2 = GroupId("g2");
    const Answer made = http_->Post("/api/v1/admin_save_user", admin_,
                                    json{{"name", "New <One>"}, {"login", "new"}, {"password", "new-pw"},
                                         {"grants", 0x31}, {"time_limit", 90}, {"bio", "Hello"},
                                         {"email", "new@example.org"}, {"group_ids", {std::stoll(g2), std::stoll(g2)}}}
                                        .dump());
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string id = Id("new");
    EXPECT_EQ(made.body, R"({"message":"OK","result":200,"user_id":)" + id + "}");
    EXPECT_EQ(Sql("select substr(password, 1, 10), grants, time_limit, bio, email, position, number from clients "
                  "where id = " + id),
              "$argon2id$|49|90|Hello|new@example.org||106\n");
    EXPECT_EQ(ListedGroups(id), g2 + "\n");
    EXPECT_TRUE(LogsOn("new", "new-pw"));

    // A change keeping its own login and number, with an empty password: the stored hash stays,
    // grants absent store 0, and without "group_ids" the memberships are emptied.
    const std::string hash = Sql("select password from clients where login = 'new'");
    Check("admin_save_user", {{R"({"id":)" + id + R"(,"name":"Renamed","login":"new","number":106,"password":""})",
                               200, ""}});
    EXPECT_EQ(Sql("select password from clients where login = 'new'"), hash);
    EXPECT_EQ(Sql("select name, number, grants, bio from clients where id = " + id), "Renamed|106|0|\n");
    EXPECT_EQ(ListedGroups(id), "");
    EXPECT_TRUE(LogsOn("new", "new-pw"));

    // A new password is stored as a new hash; a number above 0 is stored as given.
    Check("admin_save_user", {{R"({"id":)" + id + R"(,"name":"Renamed","login":"new2","number":777,)"
                                                  R"("password":"other-pw","group_ids":[)" + g1 + "]}",
                               200, ""}});
    EXPECT_NE(Sql("select password from clients where id = " + id), hash);
    EXPECT_EQ(Sql("select substr(password, 1, 10), login, number from clients where id = " + id),
              "$argon2id$|new2|777\n");
    EXPECT_EQ(ListedGroups(id), g1 + "\n");
    EXPECT_TRUE(LogsOn("new2", "other-pw"));
    EXPECT_FALSE(LogsOn("new2", "new-pw"));
}

// Connected clients are told: the edited user's own session and another user's get a contact list
// with the new name.
TEST_F(AdminEdit, LiveClientsReceiveFreshContactLists)
{
    Token("rec");
    Token("plain");
    auto& rec = *sessions_[sessions_.size() - 2];
    auto& plain = *sessions_.back();
    const Answer a = http_->Post("/api/v1/admin_save_user", admin_,
                                 json{{"id", running_.IdOf("rec")}, {"name", "Rec Renamed"}, {"login", "rec"},
                                      {"number", 105}, {"grants", 0x800000}}
                                     .dump());
    ASSERT_EQ(a.status, 200) << a.body;
    for (auto* ws : {&rec, &plain}) {
        const auto list = ws->ReceiveUntil("Rec Renamed", nullptr, 30s);
        ASSERT_TRUE(list.has_value()) << running_.server.Log();
        EXPECT_TRUE(list->starts_with(R"({"contact_list":)")) << *list;
    }
}

TEST_F(AdminEdit, DeleteUser)
{
    Check("admin_delete_user", {
                                   {"nope", 400, "Bad request"},
                                   {"{}", 404, "User not found"},
                                   {R"({"id":0})", 404, "User not found"},
                                   {R"({"id":99999})", 404, "User not found"},
                                   {R"({"id":"3"})", 400, "Bad request"},
                                   {R"({"id":)" + Id("zero") + "}", 200, ""},
                                   {R"({"id":)" + Id("zero") + "}", 404, "User not found"},
                               });
    EXPECT_EQ(Sql("select deleted from clients where login = 'zero'"), "1\n");
    EXPECT_EQ(Sql("select count(*) from client_groups where deleted is null and client_id = " + Id("zero")), "0\n");
}

TEST_F(AdminEdit, SaveGroupChecksInOrderThenStores)
{
    const std::string g1 = GroupId("g1"), old = Sql("select id from groups where tag = 'old'");
    const std::string before = Sql("select * from groups order by id") + Sql("select * from client_groups");
    Check("admin_save_group",
          {
              {"[]", 400, "Bad request"},
              {R"({"name":"G"})", 400, "Name and tag are required"},
              {R"({"tag":"t"})", 400, "Name and tag are required"},
              {R"({"id":99999,"name":"G","tag":"t"})", 404, "Group not found"},
              {R"({"id":)" + old.substr(0, old.size() - 1) + R"(,"name":"G","tag":"old"})", 404, "Group not found"},
              {R"({"id":)" + g1 + R"(,"name":"G","tag":"g2"})", 409, "Group tag is duplicated"},
              {R"({"name":"G","tag":"g2"})", 409, "Group tag is duplicated"},
              {R"({"name":"G","tag":"t","limited":"yes"})", 400, "Bad request"},
              {R"({"id":)" + g1 + R"(,"name":"G","tag":"g1","member_ids":[1,"x"]})", 400, "Bad request"},
              {R"({"id":)" + g1 + R"(,"name":"G","tag":"g1","owner_id":1.5e300})", 400, "Bad request"},
              {R"({"name":")" + std::string(1025, 'n') + R"(","tag":"t"})", 400, "Group name is too long"},
              {R"({"id":)" + g1 + R"(,"name":"G","tag":")" + std::string(1025, 't') + R"("})", 400,
               "Group tag is too long"},
          });
    EXPECT_EQ(Sql("select * from groups order by id") + Sql("select * from client_groups"), before);

    // A creation with its members (duplicates once) and a hashed password.
    const std::string plain = Id("plain"), rec = Id("rec"), zero = Id("zero");
    const Answer made = http_->Post("/api/v1/admin_save_group", admin_,
                                    R"({"name":"Gamma","tag":"g3","password":"join-pw","limited":true,)"
                                    R"("member_ids":[)" + rec + "," + plain + "," + plain + "]}");
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string g3 = GroupId("g3");
    EXPECT_EQ(made.body, R"({"group_id":)" + g3 + R"(,"message":"OK","result":200})");
    // Parent 0 is the base group: not the main group, whose grants are NULL, but the first
    // top-level group with grants set that is not private.
    EXPECT_EQ(Sql("select grants is null from groups where tag = 'main'"), "1\n");
    EXPECT_EQ(Sql("select substr(password, 1, 10), grants, parent_id = (select id from groups where tag = 'g1'), "
                  "owner_id from groups where id = " + g3),
              "$argon2id$|1|1|0\n");
    EXPECT_EQ(Sql("select client_id from client_groups where deleted is null and group_id = " + g3 + " order by id"),
              plain + "\n" + rec + "\n");

    // The member rewrite over members {rec, zero} with [plain, plain, rec]: zero leaves, plain
    // joins, rec's row is untouched. Keeping its own tag is accepted; "limited": false leaves the
    // flag (an edit never clears it); owner 0 and an empty password keep theirs.
    const std::string rec_row = Sql("select id from client_groups where client_id = " + rec + " and group_id = " + g1);
    Check("admin_save_group", {{R"({"id":)" + g1 + R"(,"name":"Alpha 2","tag":"g1","limited":false,"member_ids":[)" +
                                    plain + "," + plain + "," + rec + "]}",
                                200, ""}});
    EXPECT_EQ(Sql("select name, grants, owner_id, password from groups where id = " + g1), "Alpha 2|1|7|\n");
    EXPECT_EQ(Sql("select client_id, deleted from client_groups where group_id = " + g1 + " order by client_id"),
              plain + "|\n" + zero + "|1\n" + rec + "|\n");
    EXPECT_EQ(Sql("select id from client_groups where client_id = " + rec + " and group_id = " + g1), rec_row);

    // Without "member_ids" the members stay.
    Check("admin_save_group", {{R"({"id":)" + g1 + R"(,"name":"Alpha 3","tag":"g1b","limited":true})", 200, ""}});
    EXPECT_EQ(Sql("select name, tag, grants from groups where id = " + g1), "Alpha 3|g1b|1\n");
    EXPECT_EQ(Sql("select count(*) from client_groups where deleted is null and group_id = " + g1), "2\n");
    // An empty list removes every member.
    Check("admin_save_group", {{R"({"id":)" + g1 + R"(,"name":"Alpha 3","tag":"g1b","member_ids":[]})", 200, ""}});
    EXPECT_EQ(Sql("select count(*) from client_groups where deleted is null and group_id = " + g1), "0\n");
}

// Renaming a limited group, by either route, with "limited" false or left out, keeps it limited:
// its members must not come to see the whole directory. "limited" true sets the flag.
TEST_F(AdminEdit, GroupEditsNeverClearTheLimitedFlag)
{
    const std::string g1 = GroupId("g1"), g2 = GroupId("g2");
    const struct {
        std::string route, body;
        const char* grants;
    } edits[] = {
        {"edit_group", R"({"id":)" + g1 + R"(,"name":"Renamed"})", "1"},
        {"edit_group", R"({"id":)" + g1 + R"(,"name":"Renamed","tag":"g1","limited":false})", "1"},
        {"admin_save_group", R"({"id":)" + g1 + R"(,"name":"Again","tag":"g1"})", "1"},
        {"admin_save_group", R"({"id":)" + g1 + R"(,"name":"Again","tag":"g1","limited":false})", "1"},
        {"edit_group", R"({"id":)" + g2 + R"(,"name":"Beta 2"})", "0"},
        {"edit_group", R"({"id":)" + g2 + R"(,"limited":true})", "1"},
        {"admin_save_group", R"({"id":)" + g2 + R"(,"name":"Beta 3","tag":"g2","limited":false})", "1"},
    };
    for (const auto& e : edits) {
        const Answer a = http_->Post("/api/v1/" + e.route, admin_, e.body);
        EXPECT_EQ(a.status, 200) << e.route << " " << e.body << ": " << a.body;
        const std::string id = e.body.substr(6, e.body.find_first_of(",}") - 6);
        EXPECT_EQ(Sql("select grants from groups where id = " + id), std::string(e.grants) + "\n")
            << e.route << " " << e.body;
    }
    EXPECT_EQ(Sql("select name from groups where id in (" + g1 + ", " + g2 + ") order by id"), "Again\nBeta 3\n");
}

TEST_F(AdminEdit, DeleteGroup)
{
    const std::string g2 = GroupId("g2");
    Check("admin_delete_group", {
                                    {"nope", 400, "Bad request"},
                                    {R"({"id":0})", 404, "Group not found"},
                                    {"{}", 404, "Group not found"},
                                    {R"({"id":99999})", 404, "Group not found"},
                                    {R"({"id":)" + g2 + "}", 200, ""},
                                    {R"({"id":)" + g2 + "}", 404, "Group not found"},
                                });
    EXPECT_EQ(Sql("select deleted from groups where id = " + g2), "1\n");
}

// A write the database refuses is answered 500, by these routes and by the classic commands, and
// a refused member rewrite leaves every membership as it was.
TEST_F(AdminEdit, StoreFailuresAreAnsweredAsFailures)
{
    const std::string g1 = GroupId("g1"), plain = Id("plain"), rec = Id("rec");
    Sql("create trigger no_refused before update on clients when new.name = 'Refused' "
        "begin select raise(abort, 'refused'); end;"
        "create trigger no_refused_group before update on groups when new.name = 'Refused' "
        "begin select raise(abort, 'refused'); end;"
        "create trigger no_member before insert on client_groups when new.client_id = " + plain +
        " begin select raise(abort, 'refused'); end;"
        "create trigger no_delete before update of deleted on groups when old.tag = 'g2' "
        "begin select raise(abort, 'refused'); end;"
        "create trigger no_user_delete before update of deleted on clients when old.login = 'zero' "
        "begin select raise(abort, 'refused'); end;");
    const std::string before = Sql("select * from client_groups order by id");
    Check("admin_save_user", {{R"({"id":)" + plain + R"(,"name":"Refused","login":"plain"})", 500, "User not saved"}});
    Check("admin_save_group",
          {{R"({"id":)" + g1 + R"(,"name":"Refused","tag":"g1"})", 500, "Group not saved"},
           {R"({"id":)" + g1 + R"(,"name":"Alpha","tag":"g1","member_ids":[)" + plain + "]}", 500,
            "Group members not saved"}});
    EXPECT_EQ(Sql("select * from client_groups order by id"), before) << "the rewrite is one transaction";
    Check("admin_delete_group", {{R"({"id":)" + GroupId("g2") + "}", 500, "Group not deleted"}});
    Check("admin_delete_user", {{R"({"id":)" + Id("zero") + "}", 500, "User not deleted"}});

    const struct {
        std::string route, body, answer;
    } classic[] = {
        {"edit_user", R"({"id":)" + plain + R"(,"name":"Refused"})", R"({"code":500,"message":"User not changed"})"},
        {"edit_group", R"({"id":)" + g1 + R"(,"name":"Refused","tag":"g1"})",
         R"({"code":500,"message":"Group not changed"})"},
        {"delete_group", R"({"id":)" + GroupId("g2") + "}", R"({"code":500,"message":"Group not deleted"})"},
        {"delete_user", R"({"login":"zero"})", R"({"code":500,"message":"User not deleted"})"},
    };
    for (const auto& c : classic) {
        const Answer a = http_->Post("/api/v1/" + c.route, admin_, c.body);
        EXPECT_EQ(a.status, 500) << c.route;
        EXPECT_EQ(a.body, c.answer) << c.route;
    }
    EXPECT_EQ(Sql("select count(*) from clients where name = 'Refused'") +
                  Sql("select count(*) from groups where name = 'Refused' or deleted is not null and tag = 'g2'"),
              "0\n0\n");
}

}  // namespace

namespace {

using namespace apitest;

// An account whose stored password is still the plain text of an older database.
class LegacyPassword : public Api {
protected:
    void SetUp() override
    {
        extra_sql_ = "update clients set password = 'plain-pw' where login = 'plain';";
        Api::SetUp();
    }
};

// Simultaneous logons each find the plain text and race to store its hash; whichever loses still
// leaves the hash in the registry, so a later edit that does not touch the password keeps it.
TEST_F(LegacyPassword, RacingLogonsAndALaterEditKeepTheHash)
{
    const std::string admin = Token("admin");
    std::vector<std::unique_ptr<zvtest::WsClient>> logons;
    for (int i = 0; i < 4; ++i) {
        logons.push_back(std::make_unique<zvtest::WsClient>(running_.server.port()));
        ASSERT_TRUE(logons.back()->open());
    }
    for (int i = 0; i < 4; ++i) {
        const Proto::CONNECT_REQUEST::Command request(Proto::CONNECT_REQUEST::ClientType::Undefined,
                                                      Proto::CONNECT_REQUEST::ChannelType::Control, 0,
                                                      "racer-" + std::to_string(i), "plain", "plain-pw", "", "");
        ASSERT_TRUE(logons[i]->Send(request.Serialize()));
    }
    for (auto& ws : logons) {
        const auto text = ws->ReceiveUntil("connect_response");
        ASSERT_TRUE(text.has_value()) << running_.server.Log();
        Proto::CONNECT_RESPONSE::Command reply;
        ASSERT_TRUE(reply.Parse(*text)) << *text;
        EXPECT_EQ(reply.result, Proto::CONNECT_RESPONSE::Result::Success) << *text;
    }
    const std::string hash = Sql("select password from clients where login = 'plain'");
    ASSERT_TRUE(hash.starts_with("$argon2id$")) << hash;

    const std::string id = std::to_string(running_.IdOf("plain"));
    const Answer edit = http_->Post("/api/v1/edit_user", admin, R"({"id":)" + id + R"(,"time_limit":600})");
    ASSERT_EQ(edit.status, 200) << edit.body;
    EXPECT_EQ(Sql("select password, time_limit from clients where login = 'plain'"),
              hash.substr(0, hash.size() - 1) + "|600\n");
    logons.clear();
    EXPECT_EQ(Token("plain").empty(), false);
    EXPECT_EQ(Sql("select password from clients where login = 'plain'"), hash);
    EXPECT_EQ(running_.server.Log().find("Can't store the password hash"), std::string::npos);
}

}  // namespace

namespace {

using namespace apitest;

// An administrator (0x200000) against the owner (0x100001): nothing raises his own rights, gives a
// right he lacks, or touches the owner's account, through the panel's routes or the classic ones;
// the owner does all of it.
TEST_F(AdminEdit, AdministratorsCannotTakeOverTheOwner)
{
    const std::string owner = Id("owner"), admin = Id("admin"), plain = Id("plain");
    const std::string kAccounts = "select id, name, login, password, number, grants, deleted from clients order by id";
    const std::string before = Sql(kAccounts);
    const std::string forbidden = json({{"message", "Forbidden"}, {"result", 403}}).dump();
    const std::string classic_forbidden = R"({"code":403,"message":"Forbidden"})";
    const struct {
        std::string route, body, answer;
    } refused[] = {
        {"admin_save_user", R"({"id":)" + admin + R"(,"name":"Admin","login":"admin","number":102,"grants":66060289})",
         forbidden},
        {"admin_save_user", R"({"id":)" + admin + R"(,"name":"Admin","login":"admin","number":102,"grants":6291456})",
         forbidden},
        {"admin_save_user", R"({"id":)" + plain + R"(,"name":"Plain","login":"plain","number":103,"grants":8388609})",
         forbidden},
        {"admin_save_user", R"({"id":)" + owner + R"(,"name":"Owner","login":"owner","number":101,"grants":1048577,)"
                            R"("password":"taken-over"})",
         forbidden},
        {"admin_save_user", R"({"id":)" + owner + R"(,"name":"Owner","login":"owner","number":101,"grants":1})",
         forbidden},
        {"admin_save_user", R"({"name":"Boss","login":"boss","password":"pw","grants":1048576})", forbidden},
        {"admin_save_user", R"({"name":"Boss","login":"boss","password":"pw","grants":4194304})", forbidden},
        {"admin_delete_user", R"({"id":)" + owner + "}", forbidden},
        {"edit_user", R"({"id":)" + owner + R"(,"password":"taken-over"})", classic_forbidden},
        {"delete_user", R"({"login":"owner"})", classic_forbidden},
    };
    for (const auto& r : refused) {
        const Answer a = http_->Post("/api/v1/" + r.route, admin_, r.body);
        EXPECT_EQ(a.status, 403) << r.route << " " << r.body << ": " << a.body;
        EXPECT_EQ(a.body, r.answer) << r.route << " " << r.body;
    }
    EXPECT_EQ(Sql(kAccounts), before) << "nothing refused was stored";
    EXPECT_TRUE(LogsOn("owner", "owner-pw"));

    // What an administrator holds he gives, and rights he takes from others.
    Check("admin_save_user",
          {{R"({"id":)" + plain + R"(,"name":"Plain","login":"plain","number":103,"grants":2097153})", 200, ""},
           {R"({"id":)" + Id("rec") + R"(,"name":"Rec","login":"rec","number":105,"grants":0})", 200, ""}});
    EXPECT_EQ(Sql("select grants from clients where id in (" + plain + ", " + Id("rec") + ") order by id"),
              "2097153\n0\n");

    // The owner does what the administrator may not.
    const std::string owner_token = Token("owner");
    for (const auto& [route, body] : std::vector<std::pair<std::string, std::string>>{
             {"admin_save_user", R"({"id":)" + admin + R"(,"name":"Admin","login":"admin","number":102,)"
                                 R"("grants":14680064})"},
             {"admin_save_user", R"({"id":)" + plain + R"(,"name":"Plain","login":"plain","number":103,)"
                                 R"("grants":1048577})"},
         }) {
        const Answer a = http_->Post("/api/v1/" + route, owner_token, body);
        EXPECT_EQ(a.status, 200) << route << " " << body << ": " << a.body;
    }
    EXPECT_EQ(Sql("select grants from clients where id in (" + admin + ", " + plain + ") order by id"),
              "14680064\n1048577\n");
    // Now an owner, the plain account is out of the administrator's reach; the owner deletes it.
    EXPECT_EQ(http_->Post("/api/v1/delete_user", admin_, R"({"login":"plain"})").status, 403);
    EXPECT_EQ(http_->Post("/api/v1/admin_delete_user", owner_token, R"({"id":)" + plain + "}").status, 200);
    EXPECT_EQ(Sql("select deleted from clients where id = " + plain), "1\n");
}

// The settings that move the server's files or its mail, or change the address its mailed links
// name, are the owner's: an administrator's save that changes one is refused before anything is
// written; the owner's is stored.
TEST_F(AdminEdit, SettingsThatMoveFilesOrMailOrTheAddressNeedTheOwner)
{
    const std::string ini = running_.server.conf();
    const std::string before = zvtest::ReadFile(ini);
    json doc = json::parse(http_->Get("/api/v1/admin_server_settings", admin_).body);
    ASSERT_TRUE(doc.is_object());
    // A save that would pass every other check: only the owner's settings refuse it.
    doc["company"] = "Acme";
    doc["server_id"] = "srv-1";
    for (const auto& [member, value] : std::vector<std::pair<std::string, json>>{
             {"storage_root", "/tmp/elsewhere"},
             {"certificate_path", "/tmp/cert.pem"},
             {"private_key_path", "/tmp/key.pem"},
             {"record_path", "/tmp/records"},
             {"mail_host", "relay.example.net"},
             {"mail_password", "secret"},
             {"address", "zv-login.attacker.example"},
             {"command_port", 8443},
             {"internal_address", "203.0.113.9"},
             {"webrtc_advertise_address", "203.0.113.9"},
         }) {
        json body = doc;
        body[member] = value;
        const Answer a = http_->Post("/api/v1/admin_save_server_settings", admin_, body.dump());
        EXPECT_EQ(a.status, 403) << member << ": " << a.body;
    }
    EXPECT_EQ(zvtest::ReadFile(ini), before) << "a refused save writes nothing";

    const std::string root = (running_.server.dir() / "storage-2").string();
    json mine = doc;
    mine["storage_root"] = root;
    const Answer owners = http_->Post("/api/v1/admin_save_server_settings", Token("owner"), mine.dump());
    EXPECT_EQ(owners.status, 200) << owners.body;
    EXPECT_NE(zvtest::ReadFile(ini).find("Root = " + root), std::string::npos);
}

}  // namespace

namespace {

using namespace apitest;

// A user's creation with its profile, and a group's save with its members, are each one write:
// when the second part fails, nothing of the first is left.
TEST_F(AdminEdit, ASaveThatFailsHalfWayLeavesNothing)
{
    const std::string plain = Id("plain"), g1 = GroupId("g1");
    Sql("create trigger no_half_profile before update on clients when new.bio = 'Half' "
        "begin select raise(abort, 'refused'); end;"
        "create trigger no_member before insert on client_groups when new.client_id = " + plain +
        " begin select raise(abort, 'refused'); end;");
    const std::string kState = "select id, name, login, password, number, grants, bio, deleted from clients order by "
                               "id; select * from groups order by id; select * from client_groups order by id";
    const std::string before = Sql(kState);
    Check("admin_save_user", {{R"({"name":"Half","login":"half","password":"half-pw","bio":"Half"})", 500,
                               "User not created"}});
    Check("admin_save_group", {{R"({"name":"Half","tag":"half-group","member_ids":[)" + plain + "]}", 500,
                                "Group members not saved"},
                               {R"({"id":)" + g1 + R"(,"name":"Half","tag":"g1","member_ids":[)" + plain + "]}", 500,
                                "Group members not saved"}});
    EXPECT_EQ(Sql(kState), before);
    // The login and the tag stay free.
    Check("admin_save_user", {{R"({"name":"Half","login":"half","password":"half-pw"})", 200, ""}});
    Check("admin_save_group", {{R"({"name":"Half","tag":"half-group"})", 200, ""}});
}

}  // namespace
