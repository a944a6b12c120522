// Logins that only look like another's, on the real server: a new login with white space at an
// end, a blank-looking or invisible character or a combining accent, or one equal to an existing
// login but for letter case, is refused, by the registration of the API and by a client's own
// registration alike; nothing is made under it and nobody logs on with it. An account that holds
// such a login already keeps it and logs on as before. The clients come from 127.0.0.2.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/Server/AccountServer.h"
#include "tests/Server/StorageHttp.h"
#include "tests/support/Process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Result = Proto::CONNECT_RESPONSE::Result;

constexpr const char* kClient = "127.0.0.2";

// A registration through the API from the client's address: the HTTP status.
int Register(int port, const std::string& login)
{
    const std::string body = json{{"name", "Alice"}, {"login", login}, {"password", "lookalike-pw"}}.dump();
    zvtest::Conn c(port, kClient);
    EXPECT_TRUE(c.connected());
    c.Send("POST /api/v1/register_user HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
    const std::string raw = c.ReadUntilClose(30s);
    return raw.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(raw.substr(9, 3)) : 0;
}

TEST(LookalikeLogins, AreNobodysNewLogin)
{
    zvtest::AccountServer running;
    // Carol's login, with its no-break space, was given before such logins were refused.
    const std::string carol = "carol\u00a0";
    // The logons of the logins refused below find no account: not guesses to ban the client for.
    running.server.ini()["Security"]["Fail2Ban"] = "0";
    running.Start({{"alice", "alice-pw", "Alice"}, {carol, "carol-pw", "Carol"}});
    const int port = running.server.port();

    const struct {
        const char* name;
        std::string login;
        int status;  // 400 could pass for another, 409 taken
    } cases[] = {
        {"Braille blank after", "alice\u2800", 400},
        {"Braille blank before", "\u2800alice", 400},
        {"ideographic space", "alice\u3000", 400},
        {"en quad", "alice\u2000", 400},
        {"no-break space", "alice\u00a0", 400},
        {"narrow no-break space", "alice\u202f", 400},
        {"medium mathematical space", "alice\u205f", 400},
        {"Arabic number sign", "alice\u0600", 400},
        {"Syriac abbreviation mark", "alice\u070f", 400},
        {"combining long stroke overlay, which makes no letter", "alice\u0336", 400},
        {"combining acute accent before", "\u0301alice", 400},
        {"musical null notehead", "alice\U0001D159", 400},
        {"space before", " alice", 400},
        {"space after", "alice ", 400},
        {"capitals", "ALICE", 409},
        {"a capital", "Alice", 409},
        {"another's case of a login that is not clear itself", "CAROL\u00a0", 409},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Register(port, c.login), c.status);
        EXPECT_EQ(running.IdOf(c.login), -1);
        Proto::CONNECT_RESPONSE::Command reply;
        auto ws = running.Logon(c.login, "lookalike-pw", reply, nullptr, kClient);
        EXPECT_EQ(reply.result, Result::AccountNotFound);
    }
    EXPECT_EQ(zvtest::Sqlite(running.Main(), "select count(*) from clients where name = 'Alice'"), "1\n");

    // A client's own registration is held to the same check.
    Proto::CONNECT_RESPONSE::Command reply;
    auto alice = running.Logon("alice", "alice-pw", reply, nullptr, kClient);
    ASSERT_EQ(reply.result, Result::Success);
    const auto registers = [&](const std::string& login) {
        EXPECT_TRUE(alice->Send(json{{"user_update_request",
                                      {{"action", 1}, {"id", 7}, {"name", "Alice"}, {"login", login},
                                       {"password", "lookalike-pw"}}}}
                                    .dump()));
        const auto text = alice->ReceiveUntil("user_update_response");
        return text ? json::parse(*text)["user_update_response"].value("result", -1) : -1;
    };
    EXPECT_EQ(registers("ALICE"), 3);  // taken
    EXPECT_NE(registers("alice\u2800"), 1);
    EXPECT_EQ(running.IdOf("ALICE"), -1);
    EXPECT_EQ(running.IdOf("alice\u2800"), -1);
    EXPECT_EQ(registers("alice2"), 1);
    EXPECT_NE(running.IdOf("alice2"), -1);
    EXPECT_EQ(Register(port, "alicia"), 200);

    // The account that holds a login of the old kind keeps it.
    auto back = running.Logon(carol, "carol-pw", reply, nullptr, kClient);
    EXPECT_EQ(reply.result, Result::Success);
    EXPECT_EQ(running.server.Stop(), 0);
}

// Logins that could pass for an existing one by sight (a Cyrillic, Greek, fullwidth or mathematical
// letter for a Latin one, a capital I or a one for an l...) are taken as that one is, and a login
// that mixes scripts inside one word is nobody's: refused by the registration of the API, by a
// client's own rename, and by the administration's creation and edit alike; nobody logs on with
// them. Accounts that already pass for one another keep their logins.
TEST(LookalikeLogins, OfAnExistingLoginAreTakenOnEveryPath)
{
    zvtest::AccountServer running;
    running.server.ini()["Security"]["Fail2Ban"] = "0";
    running.server.ini()["Auth"]["RegistrationsPerAddress"] = "0";
    // bob and b0b were given before look-alikes were refused.
    ASSERT_NO_FATAL_FAILURE(running.Start({{"alice", "alice-pw", "Alice"},
                                           {"bob", "bob-pw", "Bob"},
                                           {"b0b", "b0b-pw", "B0b"},
                                           {"admin", "admin-pw", "Admin"},
                                           {"dave", "dave-pw", "Dave"}},
                                          "update clients set grants = 3145729 where login = 'admin'"));
    const zvtest::StorageHttp http(running.server);
    Proto::CONNECT_RESPONSE::Command admin;
    auto admin_session = running.Logon("admin", "admin-pw", admin, nullptr, kClient);
    ASSERT_EQ(admin.result, Result::Success);
    Proto::CONNECT_RESPONSE::Command dave;
    auto dave_session = running.Logon("dave", "dave-pw", dave, nullptr, kClient);
    ASSERT_EQ(dave.result, Result::Success);
    const std::string dave_id = std::to_string(running.IdOf("dave"));
    const auto admin_call = [&](const std::string& path, const json& body) {
        const std::vector<std::string> args = {"--interface", kClient, "--data-binary", body.dump()};
        return http.Curl("POST", path, zvtest::Bearer(admin.access_token, args)).status;
    };

    const struct {
        const char* name;
        std::string login;
        int status;  // 409 taken (by sight), 400 could pass for another
        int renamed;  // user_update_response's result: 3, a login the client cannot have
    } cases[] = {
        {"Cyrillic a", "\u0430lice", 409, 3},
        {"Cyrillic i", "al\u0456ce", 409, 3},
        {"Cyrillic e", "alic\u0435", 409, 3},
        {"every letter it can Cyrillic", "\u0430l\u0456c\u0435", 409, 3},
        {"Greek omicron", "b\u03bfb", 409, 3},
        {"fullwidth", "\uff41\uff4c\uff49\uff43\uff45", 409, 3},
        {"mathematical bold", "\U0001D41A\U0001D425\U0001D422\U0001D41C\U0001D41E", 409, 3},
        {"script small l", "a\u2113ice", 409, 3},
        {"small roman numeral one", "al\u2170ce", 409, 3},
        {"small capital A", "\u1d00lice", 400, 3},  // no confusable, but no identifier's letter
        {"capital I", "aIice", 409, 3},
        {"digit one", "a1ice", 409, 3},
        {"all Cyrillic, a palochka for the l", "\u0430\u04cf\u0456\u0441\u0435", 409, 3},
        {"Cyrillic a in a name nobody has", "p\u0430ula", 400, 3},
        {"Greek omicron in a name nobody has", "z\u03bfe", 400, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Register(running.server.port(), c.login), c.status);
        EXPECT_EQ(admin_call("/api/v1/create_user",
                             {{"group_id", 0}, {"name", "N"}, {"login", c.login}, {"password", "pw"}, {"number", 0}}),
                  c.status);
        EXPECT_EQ(admin_call("/api/v1/admin_save_user", {{"name", "N"}, {"login", c.login}, {"password", "pw"}}),
                  c.status);
        EXPECT_EQ(admin_call("/api/v1/admin_save_user",
                             {{"id", std::stoll(dave_id)}, {"name", "Dave"}, {"login", c.login}, {"grants", 1}}),
                  c.status);
        EXPECT_EQ(zvtest::RenameOwnAccount(*dave_session, c.login, "Dave"), c.renamed);
        EXPECT_EQ(running.IdOf(c.login), -1);
        Proto::CONNECT_RESPONSE::Command reply;
        auto ws = running.Logon(c.login, "pw", reply, nullptr, kClient);
        EXPECT_EQ(reply.result, Result::AccountNotFound);
    }
    EXPECT_EQ(zvtest::Sqlite(running.Main(), "select login from clients where id = " + dave_id), "dave\n");
    EXPECT_EQ(zvtest::Sqlite(running.Main(), "select count(*) from clients"), "5\n");

    // Both of the older look-alikes log on as before; a name of its own is free.
    for (const auto& [login, password] : {std::pair{"bob", "bob-pw"}, std::pair{"b0b", "b0b-pw"}}) {
        Proto::CONNECT_RESPONSE::Command reply;
        auto ws = running.Logon(login, password, reply, nullptr, kClient);
        EXPECT_EQ(reply.result, Result::Success) << login;
    }
    EXPECT_EQ(Register(running.server.port(), "alicia2"), 200);
    EXPECT_EQ(running.server.Stop(), 0);
}

// Names as people type them: Thai and Lao with the sara am their keyboards type (or its parts),
// Lao with the ligature of ho and mo, Hebrew with vowel points (in either order), Vietnamese,
// Latin and Japanese with their letters composed or as letter and mark, Arabic with harakat. Each
// registers through the API and is one name: its other spelling is taken, for a registration and
// for a rename alike; spellings that compose to one text (every one but the Thai and Lao letters,
// whose parts are another text that looks the same) log on to the account typed either way.
TEST(LookalikeLogins, ANameTypedTwoWaysIsOneName)
{
    zvtest::AccountServer running;
    running.server.ini()["Security"]["Fail2Ban"] = "0";
    running.server.ini()["Auth"]["RegistrationsPerAddress"] = "0";
    ASSERT_NO_FATAL_FAILURE(running.Start({{"dave", "dave-pw", "Dave"}}));
    const int port = running.server.port();
    Proto::CONNECT_RESPONSE::Command dave;
    auto dave_session = running.Logon("dave", "dave-pw", dave, nullptr, kClient);
    ASSERT_EQ(dave.result, Result::Success);

    const struct {
        const char* name;
        std::string typed;  // registered so
        std::string other;  // the same name typed the other way
        bool composes;      // the two compose to one text
    } cases[] = {
        {"Thai water, with sara am", "\u0e19\u0e49\u0e33", "\u0e19\u0e49\u0e4d\u0e32", false},
        {"Thai black, as its parts", "\u0e14\u0e4d\u0e32", "\u0e14\u0e33", false},
        {"Thai Samran", "\u0e2a\u0e33\u0e23\u0e32\u0e0d", "\u0e2a\u0e4d\u0e32\u0e23\u0e32\u0e0d", false},
        {"Lao word, with sara am", "\u0e84\u0eb3", "\u0e84\u0ecd\u0eb2", false},
        {"Lao dog, with ho mo", "\u0edd\u0eb2", "\u0eab\u0ea1\u0eb2", false},
        {"Hebrew shalom, pointed", "\u05e9\u05b8\u05c1\u05dc\u05d5\u05b9\u05dd",
         "\u05e9\u05c1\u05b8\u05dc\u05d5\u05b9\u05dd", true},
        {"Vietnamese Nguyen, composed", "Nguy\u1ec5n", "Nguye\u0302\u0303n", true},
        {"Vietnamese Tuan, as a keyboard gives it", "Tua\u0302\u0301n", "Tu\u1ea5n", true},
        {"Latin Zoe, as letter and mark", "Zoe\u0308", "Zo\u00eb", true},
        {"Japanese Gaku, as letter and mark", "\u304b\u3099\u304f", "\u304c\u304f", true},
        {"Arabic Muhammad, with harakat", "\u0645\u064f\u062d\u064e\u0645\u0651\u064e\u062f",
         "\u0645\u064f\u062d\u064e\u0645\u064e\u0651\u062f", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Register(port, c.typed), 200);
        std::int64_t id = 0;
        std::vector<std::string> logins = {c.typed};
        if (c.composes)
            logins.push_back(c.other);
        for (const std::string& login : logins) {
            Proto::CONNECT_RESPONSE::Command reply;
            auto ws = running.Logon(login, "lookalike-pw", reply, nullptr, kClient);
            EXPECT_EQ(reply.result, Result::Success) << testing::PrintToString(login);
            if (id == 0)
                id = reply.id;
            EXPECT_EQ(reply.id, id) << "one account";
        }
        EXPECT_EQ(Register(port, c.other), 409);
        EXPECT_EQ(zvtest::RenameOwnAccount(*dave_session, c.other, "Dave"), 3);
    }
    EXPECT_EQ(zvtest::Sqlite(running.Main(), "select count(*) from clients"),
              std::to_string(1 + std::size(cases)) + "\n");
    EXPECT_EQ(running.IdOf("dave"), dave.id);
    EXPECT_EQ(running.server.Stop(), 0);
}

}  // namespace
