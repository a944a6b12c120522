// A client's own profile change and self-registration on the real server, over a real WebSocket.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/Server/AccountServer.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Result = Proto::CONNECT_RESPONSE::Result;

// The braces hold a single pair whose first element is a string, so the JSON library builds an
// object, {"user_update_request": {...}}, and not an array.
std::string Update(const json& fields)
{
    return json{{"user_update_request", fields}}.dump();
}

// Each test calls Start itself because the registration setting has to be in the database before
// the server reads it. Start leaves alice logged on in alice_, and Ask uses that session unless it
// is given another.
class Profile : public ::testing::Test {
protected:
    // The value is spliced into the SQL as it stands, so it must contain no quote.
    void Start(const std::string& allow_registration = "1")
    {
        // The setting is read at start.
        running_.Start({{"alice", "alice-pw", "Alice"}, {"bob", "bob-pw", "Bob"}},
                       "update enterprise set value = '" + allow_registration +
                           "' where key = 'allow_register_on_client'");
        Proto::CONNECT_RESPONSE::Command reply;
        alice_ = running_.Logon("alice", "alice-pw", reply);
        ASSERT_EQ(reply.result, Result::Success);
        // The logon's last-seen time is stored by the work timer; rows compared later must hold it.
        for (int i = 0; i < 100 && Alice("last_seen") == "0\n"; ++i)
            std::this_thread::sleep_for(50ms);
        // Sqlite's output ends in a newline, hence "0\n" for a time not yet stored. The loop above
        // polls up to 100 times, 50 ms apart, so about 5 s. Without this wait the late write could
        // land between two snapshots of a row and look like a change made by the request under
        // test.
        ASSERT_NE(Alice("last_seen"), "0\n");
    }

    // The client's session is closed before the server is stopped, and the stop has to return 0
    // for the test to pass.
    void TearDown() override
    {
        alice_.reset();
        EXPECT_EQ(running_.server.Stop(), 0);
    }

    // Sends one request on alice's session and returns the answer's object.
    json Ask(const json& fields, zvtest::WsClient* ws = nullptr)
    {
        // Passing another socket sends the same request on a session that is not alice's, such as
        // one that never logged on.
        ws = ws ? ws : alice_.get();
        EXPECT_TRUE(ws->Send(Update(fields)));
        const auto text = ws->ReceiveUntil("user_update_response");
        EXPECT_TRUE(text.has_value());
        // With no answer this returns a null value, so the caller's comparison fails as well
        // instead of an empty optional being parsed.
        return text ? json::parse(*text)["user_update_response"] : json();
    }

    std::string Db(const std::string& sql) { return zvtest::Sqlite(running_.Main(), sql); }
    // Columns come back joined by "|" and ended by a newline, so "name, login" gives
    // "Alice|alice\n".
    std::string Alice(const std::string& columns)
    {
        return Db("select " + columns + " from clients where id = " + std::to_string(running_.IdOf("alice")));
    }

    // The session lives only as long as this call; just the logon's result is kept.
    Result LogonResult(const std::string& login, const std::string& password)
    {
        Proto::CONNECT_RESPONSE::Command reply;
        auto ws = running_.Logon(login, password, reply);
        return reply.result;
    }

    zvtest::AccountServer running_;
    std::unique_ptr<zvtest::WsClient> alice_;
};

// Changes one field per request and compares all eight columns each time, so a write that also
// touched a field the request left out would show.
TEST_F(Profile, EachFieldIsWrittenOnlyWhenPresent)
{
    Start();
    // The order here must match the columns below and the expected values, since one index i is
    // used for all three.
    const std::vector<std::string> fields = {"avatar", "position", "phone",  "email",
                                             "bio",    "birth_date", "gender", "digital_footprint"};
    const std::string columns = "avatar, position, phone, email, bio, birth_date, gender, digital_footprint";
    // Every column starts non-empty, so blanking an omitted field could not pass unnoticed.
    Db("update clients set avatar = 'A', position = 'P', phone = 'Ph', email = 'E', bio = 'B', birth_date = 'D', "
       "gender = 'G', digital_footprint = 'F' where login = 'alice'");
    std::vector<std::string> expected = {"A", "P", "Ph", "E", "B", "D", "G", "F"};
    // Reads expected by reference, so each call reflects the latest edits. The separator is left
    // out only while the text is still empty, so the first value must stay non-empty; a later
    // empty one gives "||".
    const auto row = [&] {
        std::string r;
        for (const auto& v : expected)
            r += (r.empty() ? "" : "|") + v;
        return r + "\n";
    };
    for (size_t i = 0; i < fields.size(); ++i) {
        // The login sent is alice's own and is not refused as a duplicate. The id comes back as
        // user_id: 40 for avatar, 41 for position.
        const json answer = Ask({{"action", 2}, {"id", 40 + i}, {"login", "alice"}, {fields[i], "new <" + fields[i] + ">"}});
        EXPECT_EQ(answer, (json{{"action", 2}, {"result", 1}, {"user_id", 40 + i}})) << fields[i];
        // Angle brackets are stored escaped, so position becomes "new &lt;position&gt;";
        // digital_footprint alone is expected exactly as sent.
        expected[i] = fields[i] == "digital_footprint" ? "new <" + fields[i] + ">" : "new &lt;" + fields[i] + "&gt;";
        EXPECT_EQ(Alice(columns), row()) << fields[i];
    }
    // A present empty text clears its field; name and password stay when not given.
    const std::string password = Alice("password");
    EXPECT_EQ(Ask({{"action", 2}, {"bio", ""}})["result"], 1);
    // Index 4 is bio.
    expected[4] = "";
    EXPECT_EQ(Alice(columns), row());
    EXPECT_EQ(Alice("name, login"), "Alice|alice\n");
    // Comparing the stored hash also catches a needless rehash, as a fresh salt would change it.
    EXPECT_EQ(Alice("password"), password);
    // An action the server does not act on is answered and changes nothing.
    EXPECT_EQ(Ask({{"action", 7}, {"id", 3}, {"phone", "x"}}), (json{{"action", 7}, {"result", 1}, {"user_id", 3}}));
    EXPECT_EQ(Alice(columns), row());
}

TEST_F(Profile, NameLoginAndPasswordChange)
{
    Start();
    const json answer = Ask({{"action", 2}, {"name", "Alice Liddell"}, {"login", "alice2"}, {"password", "new-pw"}});
    EXPECT_EQ(answer["result"], 1);
    EXPECT_EQ(Db("select name, login from clients where login = 'alice2'"), "Alice Liddell|alice2\n");
    EXPECT_EQ(Db("select count(*) from clients where password like '%new-pw%'"), "0\n");
    // The prefix "$argon2id$" is exactly ten characters long.
    EXPECT_EQ(Db("select substr(password, 1, 10) from clients where login = 'alice2'"), "$argon2id$\n");
    EXPECT_EQ(LogonResult("alice2", "new-pw"), Result::Success);
    // The new login with the old password must fail, which shows that the password was replaced
    // and not merely added to.
    EXPECT_EQ(LogonResult("alice2", "alice-pw"), Result::CredentialsError);
}

TEST_F(Profile, Refusals)
{
    Start();
    const std::string before = Db("select * from clients order by id");
    // Another user's login.
    EXPECT_EQ(Ask({{"action", 2}, {"login", "bob"}, {"phone", "1"}}), (json{{"action", 2}, {"result", 3}}));
    EXPECT_EQ(Db("select * from clients order by id"), before);
    EXPECT_TRUE(running_.server.WaitLog("UserUpdate :: duplicate login rejected (client_id: " +
                                        std::to_string(running_.IdOf("alice")) + ", login: bob)"));

    // A session that has not logged on gets no answer at all.
    zvtest::WsClient stranger(running_.server.port());
    ASSERT_TRUE(stranger.open());
    ASSERT_TRUE(stranger.Send(Update({{"action", 2}, {"phone", "1"}})));
    EXPECT_FALSE(stranger.Receive(1500ms).has_value());
    // The log line shows that the request did reach the server, so the silence above is a refusal
    // and not a slow answer.
    EXPECT_TRUE(running_.server.WaitLog("Processor::UserUpdate :: Request from unauthorized session [SECURITY ALERT!]"));
    EXPECT_EQ(Db("select * from clients order by id"), before);
}

// Profile texts have bounds (bytes as sent): a change or a registration past one is answered 0 and
// stores nothing; texts at their bounds are stored.
TEST_F(Profile, TextsPastTheirBoundsAreRefused)
{
    Start();
    const std::string before = Db("select * from clients order by id");
    // Each long text is one byte past its bound, for example 1025 against 1024. The short phone
    // beside the long bio checks that nothing from a refused request is kept.
    const json refused[] = {
        {{"action", 2}, {"name", std::string(1025, 'n')}},
        {{"action", 2}, {"login", std::string(1025, 'l')}},
        {{"action", 2}, {"phone", "1"}, {"bio", std::string(8193, 'b')}},
        {{"action", 2}, {"position", std::string(1025, 'p')}},
        {{"action", 2}, {"digital_footprint", std::string(8193, 'f')}},
        {{"action", 2}, {"avatar", std::string(256 * 1024 + 1, 'a')}},
        {{"action", 1}, {"name", std::string(1025, 'n')}, {"login", "erin"}, {"password", "erin-pw"}},
    };
    // The message is cut to 60 characters because the avatar request alone exceeds 256 KiB.
    for (const json& r : refused)
        EXPECT_EQ(Ask(r), (json{{"action", r["action"]}, {"result", 0}})) << r.dump().substr(0, 60);
    EXPECT_EQ(Db("select * from clients order by id"), before);

    // With no id in the request, a successful answer still carries user_id, as 0.
    EXPECT_EQ(Ask({{"action", 2}, {"bio", std::string(8192, 'b')}, {"avatar", std::string(256 * 1024, 'a')}}),
              (json{{"action", 2}, {"result", 1}, {"user_id", 0}}));
    EXPECT_EQ(Alice("length(bio), length(avatar)"), "8192|262144\n");
}

TEST_F(Profile, RegistrationCreatesAHashedAccountWithTheNextNumber)
{
    Start();
    const json answer = Ask({{"action", 1}, {"id", 77}, {"name", "Carol"}, {"login", "carol"}, {"password", "carol-pw"}});
    EXPECT_EQ(answer, (json{{"action", 1}, {"result", 1}, {"user_id", 77}}));
    EXPECT_EQ(Db("select name, number, type, substr(password, 1, 10) from clients where login = 'carol'"),
              "Carol|103|1|$argon2id$\n");
    EXPECT_EQ(LogonResult("carol", "carol-pw"), Result::Success);

    // Every existing login is refused, the caller's own included; so are empty logins and passwords.
    const std::string before = Db("select count(*) from clients");
    // Result 3 stands for a login already in use, 0 for an empty or absent login or an empty
    // password. The carol case relies on the registration made above.
    struct Case {
        json request;
        int result;
    } cases[] = {
        {{{"action", 1}, {"login", "alice"}, {"password", "x"}}, 3},
        {{{"action", 1}, {"login", "bob"}, {"password", "x"}}, 3},
        {{{"action", 1}, {"login", "carol"}, {"password", "x"}}, 3},
        {{{"action", 1}, {"login", ""}, {"password", "x"}}, 0},
        {{{"action", 1}, {"password", "x"}}, 0},
        {{{"action", 1}, {"login", "dave"}, {"password", ""}}, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Ask(c.request), (json{{"action", 1}, {"result", c.result}})) << c.request;
    EXPECT_EQ(Db("select count(*) from clients"), before);
}

TEST_F(Profile, RegistrationObeysItsSetting)
{
    // Only the text "1" allows it.
    Start("true");
    EXPECT_EQ(Ask({{"action", 1}, {"login", "erin"}, {"password", "pw"}}), (json{{"action", 1}, {"result", 4}}));
    // Even a session that has not logged on hears so.
    zvtest::WsClient stranger(running_.server.port());
    ASSERT_TRUE(stranger.open());
    // Unlike a profile change from such a session, which gets no answer, a registration is
    // answered here.
    EXPECT_EQ(Ask({{"action", 1}, {"login", "erin"}, {"password", "pw"}}, &stranger),
              (json{{"action", 1}, {"result", 4}}));
    EXPECT_EQ(Db("select count(*) from clients where login = 'erin'"), "0\n");
    // Profile changes stay allowed.
    EXPECT_EQ(Ask({{"action", 2}, {"phone", "5"}})["result"], 1);
}

}  // namespace
