// Partner rooms through curl against the real server: create, the idempotent PUT, read, change,
// cancel, close and status; the route suffixes recognised before decoding; another partner's
// rooms out of reach; join links looked up and used by real WebSocket clients.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <thread>

#include "protocol/CmdConferenceJoin.h"
#include "tests/Server/PartnerServer.h"
#include "tests/support/SqliteFile.h"
#include "tests/support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zvtest::PartnerAnswer;

class PartnerRooms : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(partner_.Start());
        lms_ = partner_.Token("lms");
        other_ = partner_.Token("other-lms");
    }
    PartnerAnswer Call(const std::string& method, const std::string& path, const std::string& token,
                       const std::string& body = "")
    {
        return partner_.Call(method, "integration/rooms/" + path, token, body);
    }
    std::string Main(const std::string& sql)
    {
        std::string out = zvtest::Sqlite(partner_.running.Main(), sql);
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    static std::string TokenOf(const json& room, const char* link)
    {
        const std::string url = room[link];
        return url.substr(url.rfind('/') + 1);
    }

    zvtest::PartnerServer partner_;
    std::string lms_, other_;
};

TEST_F(PartnerRooms, LifeOfARoom)
{
    const json create{{"title", "Algebra"},
                      {"description", "Week 1"},
                      {"starts_at", "2026-01-02 10:00"},
                      {"teacher", {{"display_name", "  Ms Teach \t"}}},
                      {"student", {{"display_name", "   "}}},
                      {"grants", 0x0F000001},
                      {"type", 1}};
    auto a = Call("PUT", "algebra-1", lms_, create.dump());
    ASSERT_EQ(a.status, 200) << a.text;
    const json room = a.body;
    const std::string tag = room["tag"];
    EXPECT_EQ(tag.size(), 15u);
    EXPECT_EQ(tag.rfind("lesson-", 0), 0u);
    EXPECT_EQ(tag.find_first_not_of("0123456789abcdef", 7), std::string::npos);
    EXPECT_EQ(room.size(), 13u);
    EXPECT_EQ(room["external_id"], "algebra-1");
    EXPECT_EQ(room["title"], "Algebra");
    EXPECT_EQ(room["starts_at"], "2026-01-02 10:00");
    EXPECT_EQ(room["ends_at"], "");
    EXPECT_EQ(room["status"], "scheduled");
    EXPECT_EQ(room["layout_mode"], "webinar");
    EXPECT_EQ(room["join_url"], "https://lessons.example.org/conferences/" + tag);
    EXPECT_EQ(room["teacher"], (json{{"display_name", "Ms Teach"}}));
    EXPECT_EQ(room["student"], (json{{"display_name", ""}}));
    const std::string teacher_token = TokenOf(room, "teacher_join_url"), student_token = TokenOf(room, "student_join_url");
    EXPECT_EQ(teacher_token.size(), 32u);
    EXPECT_NE(teacher_token, student_token);
    EXPECT_EQ(room["teacher_join_url"], "https://lessons.example.org/j/" + teacher_token);
    // An ordinary conference of the hub, founded by the partner, grants bits 24 to 27 replaced.
    EXPECT_EQ(Main("select name || '|' || founder_id || '|' || grants || '|' || type from conferences where tag = '" +
                   tag + "'"),
              "Algebra|" + std::to_string(partner_.running.IdOf("lms")) + "|" + std::to_string(0x05000001) + "|1");

    // PUT again: the stored room, whatever the body says; GET the same.
    EXPECT_EQ(Call("PUT", "algebra-1", lms_, R"({"title":"Other"})").body, room);
    EXPECT_EQ(Call("GET", "algebra-1", lms_).body, room);
    // Another partner reaches none of it; its own id of the same text is a room of its own, which
    // neither tells of the first nor touches it.
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "algebra-1"}, {"PATCH", "algebra-1"}, {"POST", "algebra-1/cancel"},
             {"POST", "algebra-1/close"}, {"GET", "algebra-1/status"}}) {
        a = Call(method, path, other_, "{}");
        EXPECT_EQ(a.status, 404) << method << " " << path;
        EXPECT_EQ(a.body, (json{{"message", "Room not found"}, {"result", 404}}));
    }
    const PartnerAnswer others = Call("PUT", "algebra-1", other_, R"({"title":"Other"})");
    ASSERT_EQ(others.status, 200) << others.text;
    EXPECT_EQ(others.body["external_id"], "algebra-1");
    EXPECT_NE(others.body["tag"], room["tag"]);
    EXPECT_EQ(Call("GET", "algebra-1", other_).body, others.body);
    EXPECT_EQ(Call("GET", "algebra-1", lms_).body, room);
    EXPECT_EQ(Main("select founder_id from conferences where name = 'Other'"),
              std::to_string(partner_.running.IdOf("other")));

    // The join links, open to anybody: role, display name, never a token.
    a = partner_.Call("GET", "integration/join/" + teacher_token);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body["role"], "teacher");
    EXPECT_EQ(a.body["display_name"], "Ms Teach");
    EXPECT_EQ(a.body["ui_profile"], "partner_videoroom");
    EXPECT_EQ(a.body["recording"], (json{{"mode", "automatic"}}));
    EXPECT_EQ(a.body.size(), 15u);
    EXPECT_EQ(a.text.find(teacher_token), std::string::npos);
    EXPECT_EQ(a.text.find(student_token), std::string::npos);
    EXPECT_EQ(partner_.Call("GET", "integration/join/" + student_token).body["role"], "student");
    EXPECT_EQ(partner_.Call("GET", "integration/join/" + std::string(32, 'Q')).body,
              (json{{"message", "Join link not found"}, {"result", 404}}));
    EXPECT_EQ(partner_.Call("GET", "integration/join/%zz").body,
              (json{{"message", "join token is required"}, {"result", 400}}));

    // PATCH: a new title renames the conference; a teacher given as text clears its name.
    a = Call("PATCH", "algebra-1", lms_, R"({"title":"Algebra II","ends_at":"11:00","teacher":"x"})");
    ASSERT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(a.body["title"], "Algebra II");
    EXPECT_EQ(a.body["ends_at"], "11:00");
    EXPECT_EQ(a.body["starts_at"], "2026-01-02 10:00");
    EXPECT_EQ(a.body["teacher"]["display_name"], "");
    EXPECT_EQ(Main("select name from conferences where tag = '" + tag + "'"), "Algebra II");
    EXPECT_EQ(Call("PATCH", "algebra-1", lms_, "[1]").status, 400);

    // Live state: a teacher joins with the token from the link.
    a = Call("GET", "algebra-1/status", lms_);
    EXPECT_EQ(a.body["live"], false);
    EXPECT_EQ(a.body["status"], "scheduled");
    Proto::CONNECT_RESPONSE::Command logon;
    auto teacher = partner_.running.Logon("teacher", "teacher-pw", logon);
    ASSERT_TRUE(teacher->Send(Proto::CONNECT_TO_CONFERENCE_REQUEST::Command(tag, false, false, false, false,
                                                                            teacher_token)
                                  .Serialize()));
    const auto joined = teacher->ReceiveUntil("connect_to_conference_response");
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(json::parse(*joined)["connect_to_conference_response"]["result"], 1);
    a = Call("GET", "algebra-1/status", lms_);
    EXPECT_EQ(a.body["live"], true);
    EXPECT_EQ(a.body["status"], "active");
    EXPECT_EQ(a.body["stored_status"], "scheduled");

    // Cancel: the conference is switched off; who is inside stays.
    a = Call("POST", "algebra-1/cancel", lms_);
    EXPECT_EQ(a.body["status"], "cancelled");
    EXPECT_EQ(Main("select grants from conferences where tag = '" + tag + "'"), std::to_string(0x05100001));
    // Close: everybody inside is sent away.
    a = Call("POST", "algebra-1/close", lms_);
    EXPECT_EQ(a.body["status"], "closed");
    EXPECT_TRUE(teacher->ReceiveUntil("disconnect_from_conference").has_value());
    a = Call("GET", "algebra-1/status", lms_);
    EXPECT_EQ(a.body["status"], "closed");
    EXPECT_EQ(a.body["live"], false);
    // A closed room's link still resolves and shows its status.
    EXPECT_EQ(partner_.Call("GET", "integration/join/" + teacher_token).body["status"], "closed");
    // The other partner's room of the same id went through none of it.
    EXPECT_EQ(Call("GET", "algebra-1", other_).body, others.body);
}

TEST_F(PartnerRooms, RoutesAndRefusals)
{
    struct Case {
        std::string method, path, body;
        int status;
        std::string message;  // "" for a room document
        std::string external_id;
    };
    const Case cases[] = {
        {"PUT", "a%2Fb", R"({"name":"Named"})", 200, "", "a/b"},
        {"GET", "a%2Fb", "", 200, "", "a/b"},
        {"PUT", "x%2Fclose", R"({"title":"Ends in a suffix"})", 200, "", "x/close"},
        {"GET", "x%2Fclose", "", 200, "", "x/close"},
        {"POST", "x%2Fclose/close", "", 200, "", "x/close"},
        {"GET", "/close", "", 404, "Room not found", ""},
        {"POST", "a%2Fb", "", 404, "Integration endpoint not found", ""},
        {"PUT", "a%2Fb/cancel", "", 404, "Integration endpoint not found", ""},
        {"GET", "a%2Fb/cancel", "", 404, "Integration endpoint not found", ""},
        {"GET", "nope", "", 404, "Room not found", ""},
        {"PUT", "untitled", "{}", 400, "Name, tag and founder are required", ""},
        {"PUT", std::string(256, 'e'), R"({"title":"t"})", 400, "external_id is required", ""},
        {"PUT", "bad%zz", R"({"title":"t"})", 400, "external_id is required", ""},
        {"PUT", "%ff%fe", R"({"title":"t"})", 400, "external_id must be valid UTF-8", ""},
        {"PUT", "typed", R"({"title":5})", 400, "Bad request", ""},
        // Texts past their bounds (foundation/TextLimits.h), on a creation and on a change.
        {"PUT", "long", json{{"title", std::string(1025, 't')}}.dump(), 400, "title is too long", ""},
        {"PUT", "long", json{{"title", "t"}, {"description", std::string(8193, 'd')}}.dump(), 400,
         "description is too long", ""},
        {"PUT", "long", json{{"title", "t"}, {"teacher", {{"display_name", std::string(1025, 'n')}}}}.dump(), 400,
         "teacher.display_name is too long", ""},
        {"PATCH", "a%2Fb", json{{"title", std::string(1025, 't')}}.dump(), 400, "title is too long", ""},
        {"PATCH", "a%2Fb", json{{"student", {{"display_name", std::string(1025, 'n')}}}}.dump(), 400,
         "student.display_name is too long", ""},
        {"PATCH", "a%2Fb", json{{"starts_at", std::string(1025, '1')}}.dump(), 400, "starts_at is too long", ""},
    };
    for (const auto& c : cases) {
        const auto a = Call(c.method, c.path, lms_, c.body);
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << a.text;
        if (c.message.empty())
            EXPECT_EQ(a.body["external_id"], c.external_id) << c.path;
        else
            EXPECT_EQ(a.body, (json{{"message", c.message}, {"result", c.status}})) << c.path;
    }
    const json named = Call("GET", "a%2Fb", lms_).body;
    EXPECT_EQ(named["title"], "Named");
    EXPECT_EQ(named["student"]["display_name"], "");
    EXPECT_EQ(named["starts_at"], "");
    EXPECT_EQ(Call("GET", "long", lms_).status, 404);
    EXPECT_EQ(Call("GET", "x%2Fclose", lms_).body["status"], "closed");
    // Refused creations left no conference behind.
    EXPECT_EQ(Main("select count(*) from conferences"), "2");
}

TEST_F(PartnerRooms, ConcurrentPutsMakeOneRoom)
{
    std::vector<std::thread> threads;
    std::vector<PartnerAnswer> answers(6);
    for (std::size_t i = 0; i < answers.size(); ++i)
        threads.emplace_back([&, i] { answers[i] = Call("PUT", "race", lms_, R"({"title":"Race"})"); });
    for (auto& t : threads)
        t.join();
    for (const auto& a : answers) {
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, answers[0].body);
    }
    EXPECT_EQ(Main("select count(*) from conferences where name = 'Race'"), "1");
}

// A database from before external ids were each partner's own: its rooms stay as they were, reached
// by their partner, and another partner may now use the same id.
TEST(PartnerRoomsUpgrade, OlderRoomsStayTheirPartnersOwn)
{
    zvtest::PartnerServer partner;
    std::filesystem::create_directories(std::filesystem::path(partner.IntegrationDb()).parent_path());
    zvtest::Sqlite(partner.IntegrationDb(),
                   "create table rooms (external_id text not null primary key, conference_id integer not null, "
                   "founder_id integer not null, conference_type integer not null, conference_grants integer not "
                   "null, tag text not null unique, title text not null, description text, avatar text, starts_at "
                   "text, ends_at text, status text not null default 'scheduled', teacher_token text not null "
                   "unique, student_token text not null unique, teacher_display_name text, student_display_name "
                   "text, created_at integer not null, updated_at integer not null, cancelled_at integer, closed_at "
                   "integer);"
                   "insert into rooms (external_id, conference_id, founder_id, conference_type, conference_grants, "
                   "tag, title, description, avatar, starts_at, ends_at, status, teacher_token, student_token, "
                   "teacher_display_name, student_display_name, created_at, updated_at) values ('legacy-1', 77, 1, "
                   "1, 0, 'legacytag000001', 'Old room', 'd', '', 's', 'e', 'scheduled', 'old-teacher-token', "
                   "'old-student-token', 'T', 'S', 1, 2)");
    ASSERT_NO_FATAL_FAILURE(partner.Start());
    ASSERT_EQ(partner.running.IdOf("lms"), 1) << "the old row names the first account";

    const PartnerAnswer old = partner.Call("GET", "integration/rooms/legacy-1", partner.Token("lms"));
    ASSERT_EQ(old.status, 200) << old.text;
    EXPECT_EQ(old.body["title"], "Old room");
    EXPECT_EQ(old.body["tag"], "legacytag000001");
    EXPECT_EQ(partner.Call("GET", "integration/join/old-teacher-token").body["role"], "teacher");
    const std::string other = partner.Token("other-lms");
    EXPECT_EQ(partner.Call("GET", "integration/rooms/legacy-1", other).status, 404);
    EXPECT_EQ(partner.Call("PUT", "integration/rooms/legacy-1", other, R"({"title":"New room"})").status, 200);
    EXPECT_EQ(zvtest::Sqlite(partner.IntegrationDb(), "select founder_id, title from rooms order by founder_id"),
              "1|Old room\n" + std::to_string(partner.running.IdOf("other")) + "|New room\n");
}

// An operator's sqlite3 holds integration.db. Held for two seconds, a rename waits its turn and is
// written; held past the writers' wait, a cancel and a creation are answered 500, and neither
// leaves anything behind: the cancelled room and its conference stay as they were, the created
// room's conference is gone with it.
TEST_F(PartnerRooms, RoomWritesWaitThroughAStallAndAWriteThatFailsIsAnswered500)
{
    ASSERT_EQ(Call("PUT", "stall-1", lms_, R"({"title":"Before"})").status, 200);
    const std::string db = partner_.IntegrationDb();
    const auto room = [&] {
        std::string out = zvtest::Sqlite(db, "select title || '|' || status from rooms where external_id = 'stall-1'");
        return out.substr(0, out.find('\n'));
    };
    const std::string grants = Main("select grants from conferences where name = 'Before'");
    {
        auto holder = std::make_unique<zvtest::ForeignWriter>(db, std::filesystem::path(db).parent_path() / "h1.fifo");
        ASSERT_TRUE(holder->Holds());
        PartnerAnswer renamed;
        std::thread patch([&] { renamed = Call("PATCH", "stall-1", lms_, R"({"title":"After"})"); });
        std::this_thread::sleep_for(2s);
        holder.reset();
        patch.join();
        EXPECT_EQ(renamed.status, 200) << renamed.text;
        EXPECT_EQ(room(), "After|scheduled");
        EXPECT_EQ(Main("select count(*) from conferences where name = 'After'"), "1");
    }

    zvtest::ForeignWriter holder(db, std::filesystem::path(db).parent_path() / "h2.fifo");
    ASSERT_TRUE(holder.Holds());
    const PartnerAnswer cancelled = Call("POST", "stall-1/cancel", lms_);
    EXPECT_EQ(cancelled.status, 500) << cancelled.text;
    EXPECT_EQ(room(), "After|scheduled");
    EXPECT_EQ(Main("select grants from conferences where name = 'After'"), grants);

    const PartnerAnswer created = Call("PUT", "stall-2", lms_, R"({"title":"Never"})");
    EXPECT_EQ(created.status, 500) << created.text;
    EXPECT_EQ(Main("select count(*) from conferences where name = 'Never' and deleted is null"), "0");
}

// A room's change writes its conference into main.db, then the room into integration.db. An
// operator's sqlite3 holds integration.db, so the second write waits; the server is killed
// (kill -9) right between the two and started again: the room and its conference agree, for a
// creation (no conference without its room), a rename and a cancel (the conference as its room,
// which is what the partner was last told).
TEST_F(PartnerRooms, AKillBetweenARoomsTwoWritesIsSettledAtTheNextStart)
{
    ASSERT_EQ(Call("PUT", "k-rename", lms_, R"({"title":"Kept"})").status, 200);
    ASSERT_EQ(Call("PUT", "k-cancel", lms_, R"({"title":"Live"})").status, 200);
    const std::string db = partner_.IntegrationDb();
    auto& server = partner_.running.server;
    // Every room's conference is there with the room's title and grants, and every conference of
    // a partner room has its room.
    const auto disagreements = [&] {
        return zvtest::Sqlite(partner_.running.Main(),
                              "attach '" + db + "' as i;"
                              "select 'room ' || r.external_id || ': ' || coalesce(c.name, '(none)') || ' ' || "
                              "coalesce(c.grants, '') from i.rooms r left join conferences c on c.id = "
                              "r.conference_id and c.deleted is null where c.id is null or c.name <> r.title or "
                              "c.grants <> r.conference_grants;"
                              "select 'conference ' || c.tag || ' without its room' from conferences c where c.tag "
                              "like 'lesson-%' and c.deleted is null and c.tag not in (select tag from i.rooms);");
    };
    ASSERT_EQ(disagreements(), "");
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        const char* body;
        std::string written;  // true (1) once the conference's write is in main.db
    };
    const Case cases[] = {
        {"create", "PUT", "k-new", R"({"title":"Fresh"})",
         "select count(*) from conferences where name = 'Fresh' and deleted is null"},
        {"rename", "PATCH", "k-rename", R"({"title":"Renamed"})",
         "select count(*) from conferences where name = 'Renamed' and deleted is null"},
        {"cancel", "POST", "k-cancel/cancel", "",
         "select count(*) from conferences where name = 'Live' and grants & 1048576 <> 0"},
    };
    std::size_t starts = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto holder = std::make_unique<zvtest::ForeignWriter>(
            db, std::filesystem::path(db).parent_path() / (std::string("k-") + c.name + ".fifo"));
        ASSERT_TRUE(holder->Holds());
        std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-X", c.method, "-H",
                                         "Authorization: Bearer " + lms_};
        if (*c.body)
            argv.insert(argv.end(), {"--data-binary", c.body});
        argv.push_back("http://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/integration/rooms/" + c.path);
        std::thread request([argv] { zvtest::Run(argv); });  // answered by no one: the server dies
        EXPECT_TRUE(zvtest::WaitFor([&] { return Main(c.written) == "1"; }, std::chrono::seconds(4)));
        server.process().Signal(SIGKILL);
        server.process().Wait(10s);
        request.join();
        holder.reset();

        server.Launch();
        ASSERT_TRUE(server.WaitLog("The service is ready", ++starts, 60s)) << server.Log();
        EXPECT_EQ(disagreements(), "");
        EXPECT_EQ(Main("select count(*) from partner_room_changes"), "0");
    }
    // The partner goes on: the room it was never told of it makes again.
    EXPECT_EQ(Call("PUT", "k-new", lms_, R"({"title":"Fresh"})").status, 200);
    EXPECT_EQ(disagreements(), "");
}

}  // namespace
