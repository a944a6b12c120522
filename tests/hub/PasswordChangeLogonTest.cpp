// A password change or reset against a logon in flight: the logon took the user's record (and
// checked the password or the token) before the change, and completes after it. The change runs
// through the real account edit and reset endpoints on the logon area's context and main.db. And
// an edit that changes no password against a change of it landing between the edit's read and its
// write.
#include <sqlite3.h>

#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/Db.h"
#include "foundation/Digest.h"
#include "hub/accounts/AccountsArea.h"
#include "hub/admin/MailEndpoints.h"
#include "hub/directory/Contacts.h"
#include "hub/directory/Groups.h"
#include "hub/logon/Accounts.h"
#include "hub/logon/Passwords.h"
#include "hub/logon/tokens/AccessToken.h"
#include "hub/routing/MediaRouting.h"
#include "hub/stores/Databases.h"
#include "hub/stores/MailStateStore.h"
#include "hub/stores/TokenStore.h"
#include "nodes/CanManager.h"
#include "protocol/CmdGroups.h"
#include "state/ClientContainer.h"
#include "state/UserList.h"
#include "tests/hub/LogonFixture.h"

namespace {

using hubtest::Session;
using nlohmann::json;
using LogonBy = Processor::LogonSessions::LogonBy;

enum class Change { edit, reset };

class PasswordChange : public hubtest::HubLogon {
protected:
    void StartAreas()
    {
        Start();
        groups_ = std::make_unique<Processor::GroupDirectory>(hub->ctx);
        directory_ = std::make_unique<Processor::ContactDirectory>(hub->ctx, *groups_, hub->fail2ban);
        routing_ = std::make_unique<Processor::MediaRouting>(hub->ctx, hub->ledger, can_, nullptr);
        accounts_ = std::make_unique<Processor::AccountsArea>(hub->ctx, *directory_, hub->logon, *routing_);
    }
    void TearDown() override
    {
        accounts_.reset();
        routing_.reset();
        directory_.reset();
        groups_.reset();
        HubLogon::TearDown();
    }

    // Alice's (or user `id`'s) password changed to `password`: by herself in her session `changer`
    // (an account edit), or through a mailed reset link. Whether the change was stored.
    bool ChangePassword(Change change, const std::string& password, const Session& changer = nullptr,
                        std::int64_t id = 1)
    {
        if (change == Change::edit) {
            Processor::AccountEdit e;
            e.id = id;
            e.password = password;
            e.keep_empty_guid = true;
            return accounts_->EditAccount(e, changer);
        }
        const std::string link = "reset-link-" + std::to_string(++resets_) + "-0123456789abcdef0123456789";
        const std::int64_t now = std::time(nullptr);
        EXPECT_TRUE(Processor::MailStateStore(db_path).IssueResetToken(Common::Sha256Hex(link), id, "user@example.org",
                                                                       now, now + 3600));
        Processor::MailEndpoints mail(hub->no_hub, hub->ctx.users, hub->ctx.clients,
                                      [this](std::int64_t id) { hub->logon.EndUserSessions(id); }, db_path,
                                      hub->ctx.config, hub->ctx.error_log);
        int status = 200;
        mail.ConfirmPasswordReset(json{{"token", link}, {"password", password}}.dump(), &status);
        return status == 200;
    }

    // The tokens of a connect_response that would still be accepted.
    std::vector<std::string> UsableTokens(const json& reply)
    {
        std::vector<std::string> usable;
        const std::string access = reply.value("access_token", "");
        Processor::AccessTokenClaims claims;
        if (!access.empty() && Processor::VerifyAccessToken(*hub->ctx.error_log, access, "control", db_path, claims) ==
                                   Processor::TokenStatus::ok)
            usable.push_back("access token");
        const std::string refresh = reply.value("refresh_token", "");
        std::int64_t owner = 0;
        db::connection con(db::dbms::sqlite, db_path);
        if (!refresh.empty() &&
            Processor::TokenStore::FindRefreshOwner(con, Processor::HashRefreshToken("hub-test-secret", refresh),
                                                    std::time(nullptr), owner) == Processor::Stores::Lookup::found)
            usable.push_back("refresh token");
        return usable;
    }

    Processor::CanManager can_;
    std::unique_ptr<Processor::GroupDirectory> groups_;
    std::unique_ptr<Processor::ContactDirectory> directory_;
    std::unique_ptr<Processor::MediaRouting> routing_;
    std::unique_ptr<Processor::AccountsArea> accounts_;
    int resets_ = 0;
};

// The logon checked the old password (or a token issued before the change) and completes after the
// change: it is refused, no session of it stays, nothing it answers is a usable token, and the
// registry keeps the new password (the old one never logs on again).
TEST_F(PasswordChange, ALogonOvertakenByTheChangeLeavesNothingBehind)
{
    StartAreas();
    struct Case {
        Change change;
        LogonBy by;
        const char* name;
    };
    const Case cases[] = {
        {Change::edit, LogonBy::password, "own edit, password logon"},
        {Change::edit, LogonBy::access_token, "own edit, token logon"},
        {Change::reset, LogonBy::password, "reset, password logon"},
        {Change::reset, LogonBy::access_token, "reset, token logon"},
    };
    std::string current = "alice-pw";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string next = current + "+";
        const Session changer = LogOn("alice", current, "changer");
        ASSERT_EQ(changer->Reply()["result"], 1);
        std::string token;
        if (c.by == LogonBy::access_token) {
            token = LogOn("alice", current, "holder")->Reply()["access_token"];
            ASSERT_FALSE(token.empty());
        }
        // The record as the logon took it, with the password it checked.
        Processor::Client user = hub->ctx.users.GetClient(std::string_view("alice"));
        ASSERT_TRUE(Processor::Password::Verify(current, user.password).ok);

        ASSERT_TRUE(ChangePassword(c.change, next, c.change == Change::edit ? changer : nullptr));

        const auto late = std::make_shared<zvtest::RecordingSession>();
        hub->logon.LogonClient(late, user, "late", {}, c.by, token);
        const json reply = late->Reply();
        EXPECT_EQ(reply["result"], 2) << reply;
        EXPECT_EQ(UsableTokens(reply), std::vector<std::string>{});
        EXPECT_EQ(clients().GetClient(late).id, -1);
        EXPECT_TRUE(late->closed());
        // Only the session that made its own change goes on.
        const std::vector<Processor::SessionPtr> expected =
            c.change == Change::edit ? std::vector<Processor::SessionPtr>{changer} : std::vector<Processor::SessionPtr>{};
        EXPECT_EQ(clients().GetSessions(1), expected);

        const std::string stored = Text("select password from clients where id = 1");
        EXPECT_TRUE(Processor::Password::Verify(next, stored).ok);
        EXPECT_EQ(hub->ctx.users.GetClient(1).password, stored);
        EXPECT_EQ(LogOn("alice", current)->Reply()["result"], 2);
        const Session again = LogOn("alice", next);
        EXPECT_EQ(again->Reply()["result"], 1);
        hub->logon.Logout(again, true);
        hub->logon.Logout(changer, true);
        current = next;
    }
    EXPECT_TRUE(logs.Has("LogonClient :: Credentials changed during the logon, session removed (sid_login: alice, id: 1"));
}

// The probe that the change paths' writes call (through a trigger) as main.db takes the new
// password: it records whether the user registry held that password already, and fails the write
// when told to.
struct RegistryProbe {
    Processor::UserList* users = nullptr;
    bool refuse = false;
    std::mutex lock;
    std::vector<bool> held;
};
RegistryProbe* probe = nullptr;

void ProbeCall(sqlite3_context* context, int, sqlite3_value** values)
{
    const std::int64_t id = sqlite3_value_int64(values[0]);
    const unsigned char* text = sqlite3_value_text(values[1]);
    const std::string password = text ? reinterpret_cast<const char*>(text) : "";
    std::lock_guard guard(probe->lock);
    probe->held.push_back(probe->users->HasPassword(id, password));
    if (probe->refuse)
        sqlite3_result_error(context, "refused by the probe", -1);
    else
        sqlite3_result_null(context);
}

int RegisterProbe(sqlite3* db, char**, const sqlite3_api_routines*)
{
    return sqlite3_create_function(db, "registry_probe", 2, SQLITE_UTF8, nullptr, ProbeCall, nullptr, nullptr);
}

// Points `slot` at `value` and runs `init` on every connection opened while it lives (connections
// are pooled: it is installed before the fixture opens the first one).
template <class T>
class OnEveryConnection {
public:
    using Init = int (*)(sqlite3*, char**, const sqlite3_api_routines*);
    OnEveryConnection(T*& slot, T& value, Init init) : slot_(slot), init_(init)
    {
        slot_ = &value;
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(init_));
    }
    ~OnEveryConnection()
    {
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(init_));
        slot_ = nullptr;
    }
    OnEveryConnection(const OnEveryConnection&) = delete;
    OnEveryConnection& operator=(const OnEveryConnection&) = delete;

private:
    T*& slot_;
    Init init_;
};

class ProbedPasswordChange : public PasswordChange {
protected:
    RegistryProbe seen;
    const OnEveryConnection<RegistryProbe> installed{probe, seen, RegisterProbe};
};

// A change puts the new password into the registry before main.db takes it (so a logon that still
// finds its old password there completed before the change's write and its end of the sessions),
// and puts the old one back when the write fails.
TEST_F(ProbedPasswordChange, TheRegistryTakesTheNewPasswordBeforeMainDbAndGivesItBackOnFailure)
{
    StartAreas();
    seen.users = &hub->ctx.users;
    Exec("create trigger probe after update of password on clients when new.password is not old.password begin "
         "select registry_probe(new.id, new.password); end");
    struct Case {
        Change change;
        bool refused;
        const char* name;
    };
    const Case cases[] = {
        {Change::edit, false, "edit stored"},
        {Change::edit, true, "edit refused"},
        {Change::reset, false, "reset stored"},
        {Change::reset, true, "reset refused"},
    };
    std::string current = "alice-pw";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string next = current + "+";
        seen.refuse = c.refused;
        seen.held.clear();
        EXPECT_EQ(ChangePassword(c.change, next), !c.refused);
        EXPECT_EQ(seen.held, std::vector<bool>{true});
        const std::string kept = c.refused ? current : next;
        EXPECT_TRUE(Processor::Password::Verify(kept, hub->ctx.users.GetClient(1).password).ok);
        EXPECT_TRUE(Processor::Password::Verify(kept, Text("select password from clients where id = 1")).ok);
        current = kept;
    }
}

// A legacy plain password checked by a logon while main.db took a hash meanwhile: the hash of the
// same password (another logon's upgrade) lets the logon on and reaches the registry; the hash of
// another password (a change) refuses it.
TEST_F(PasswordChange, ALegacyLogonMatchesWhatMainDbHoldsNow)
{
    Start();
    struct Case {
        const char* stored_for;
        int result;
    };
    for (const Case c : {Case{"other-pw", 2}, Case{"carol-pw", 1}}) {
        SCOPED_TRACE(c.stored_for);
        const std::string hash = Processor::Password::Hash(c.stored_for);
        Exec("update clients set password = '" + hash + "' where id = 3");
        ASSERT_EQ(hub->ctx.users.GetClient(3).password, "carol-pw");
        EXPECT_EQ(LogOn("carol", "carol-pw")->Reply()["result"], c.result);
        EXPECT_EQ(hub->ctx.users.GetClient(3).password, c.result == 1 ? hash : "carol-pw");
    }
}

// What lands between an edit's read of the row and its write: run once, on the edit's own thread,
// as the statement whose text begins with `after` ends (SQLite's profile event, once its row was
// read).
struct Interloper {
    std::string after;
    std::function<void()> landing;
    std::mutex lock;
};
Interloper* interloper = nullptr;

int OnStatementEnd(unsigned type, void*, void* statement, void*)
{
    if (type != SQLITE_TRACE_PROFILE || interloper == nullptr)
        return 0;
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    std::function<void()> landing;
    {
        std::lock_guard guard(interloper->lock);
        if (interloper->landing && sql != nullptr && std::string_view(sql).starts_with(interloper->after))
            landing.swap(interloper->landing);
    }
    if (landing)
        landing();
    return 0;
}

int RegisterInterloper(sqlite3* db, char**, const sqlite3_api_routines*)
{
    return sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, OnStatementEnd, nullptr);
}

class InterruptedEdit : public PasswordChange {
protected:
    // The edits' reads of the row they change.
    static constexpr const char* kAccountRead = "select name, login, password, number, grants";
    static constexpr const char* kGroupRead = "select parent_id, tag, name, password, guid";

    // Runs `landing` after the next read that begins with `read`.
    void Between(const char* read, std::function<void()> landing)
    {
        std::lock_guard guard(between.lock);
        between.after = read;
        between.landing = std::move(landing);
    }
    bool Landed()
    {
        std::lock_guard guard(between.lock);
        return !between.landing;
    }

    Interloper between;
    const OnEveryConnection<Interloper> installed{interloper, between, RegisterInterloper};
};

// An administrator's edit that changes no password (the administration panel's save and the classic
// edit_user) while the password changes between its read of the row and its write: by a reset, by
// the user's own change, or by a logon that replaces a legacy plain text by its hash. The edit's
// other fields are stored, and main.db and the registry keep the password as it is now: a logon
// that checked it before the edit's write completes after it, the password logs on and the one it
// replaced does not.
TEST_F(InterruptedEdit, AnEditWithoutANewPasswordLeavesThePasswordAsItIsNow)
{
    // main.db as the server's start leaves it (a write-ahead log: the landing writes while the
    // edit's read is still open).
    ASSERT_TRUE(Processor::CheckDBConnection(db_path));
    StartAreas();
    enum class Landing { reset, own_change, legacy_upgrade };
    struct Case {
        Landing landing;
        std::int64_t id;
        const char* login;
        const char* before;  // the password the edit read
        const char* after;   // the one it finds at its write
        const char* name;
    };
    const Case cases[] = {
        {Landing::reset, 1, "alice", "alice-pw", "alice-reset", "reset"},
        {Landing::own_change, 2, "bob", "bob-pw", "bob-own", "own change"},
        {Landing::legacy_upgrade, 3, "carol", "carol-pw", "carol-pw", "legacy upgrade"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = std::to_string(c.id);
        const std::string name = std::string("Edited by the administration, ") + c.name;
        // The user's own session, for her own change (a logon of the legacy account would upgrade its
        // password before the edit).
        Session own;
        if (c.landing == Landing::own_change) {
            own = LogOn(c.login, c.before, "own");
            ASSERT_EQ(own->Reply()["result"], 1);
        }
        // The record of a logon that checked the password in between (after an upgrade, its hash).
        Processor::Client checked;
        Between(kAccountRead, [&] {
            switch (c.landing) {
            case Landing::reset:
                EXPECT_TRUE(ChangePassword(Change::reset, c.after, nullptr, c.id));
                break;
            case Landing::own_change:
                EXPECT_TRUE(ChangePassword(Change::edit, c.after, own, c.id));
                break;
            case Landing::legacy_upgrade:
                EXPECT_EQ(LogOn(c.login, c.before)->Reply()["result"], 1);
                break;
            }
            checked = hub->ctx.users.GetClient(c.id);
        });
        Processor::AccountEdit e;
        e.id = c.id;
        e.name = name;
        ASSERT_TRUE(accounts_->EditAccount(e));
        ASSERT_TRUE(Landed());

        EXPECT_EQ(Text("select name from clients where id = " + id), name);
        const std::string stored = Text("select password from clients where id = " + id);
        EXPECT_TRUE(Processor::Password::IsHash(stored)) << stored;
        EXPECT_TRUE(Processor::Password::Verify(c.after, stored).ok);
        EXPECT_EQ(hub->ctx.users.GetClient(c.id).password, stored);

        const auto late = std::make_shared<zvtest::RecordingSession>();
        hub->logon.LogonClient(late, checked, "late", {}, LogonBy::password, "");
        EXPECT_EQ(late->Reply()["result"], 1);
        const Session again = LogOn(c.login, c.after);
        EXPECT_EQ(again->Reply()["result"], 1);
        if (std::string_view(c.before) != c.after) {
            EXPECT_EQ(LogOn(c.login, c.before)->Reply()["result"], 2);
        }
        for (const Session& s : {own, late, again}) {
            if (s)
                hub->logon.Logout(s, true);
        }
    }
}

// The same for a group's join password: an administrator's group edit that changes no password,
// while a member's join replaces the legacy plain text by its hash between the edit's read and its
// write. The hash stays and the password still lets others join.
TEST_F(InterruptedEdit, AGroupEditWithoutANewPasswordLeavesTheJoinPasswordAsItIsNow)
{
    ASSERT_TRUE(Processor::CheckDBConnection(db_path));
    Exec("insert into groups (id, parent_id, tag, name, grants, owner_id, password) values "
         "(50, 0, 'club', 'Club', 0, 0, 'club-pw')");
    StartAreas();
    const auto join = [&](const Session& member) {
        directory_->UpdateGroup(member, Proto::GROUP_UPDATE_REQUEST::Command(Proto::GROUP_UPDATE_REQUEST::Action::Join,
                                                                              Proto::Group("club", "club-pw")));
        const auto answers = member->Named("group_update_response");
        return answers.empty() ? json() : answers.back()["result"];
    };
    const Session alice = LogOn("alice", "alice-pw");
    const Session bob = LogOn("bob", "bob-pw");
    ASSERT_EQ(alice->Reply()["result"], 1);
    ASSERT_EQ(bob->Reply()["result"], 1);

    Between(kGroupRead, [&] { EXPECT_EQ(join(alice), 1); });
    ASSERT_TRUE(groups_->EditGroup(50, -1, "Club renamed", "", 0, "", -1, ""));
    ASSERT_TRUE(Landed());

    EXPECT_EQ(Text("select name from groups where id = 50"), "Club renamed");
    const std::string stored = Text("select password from groups where id = 50");
    EXPECT_TRUE(Processor::Password::IsHash(stored)) << stored;
    EXPECT_TRUE(Processor::Password::Verify("club-pw", stored).ok);
    EXPECT_EQ(join(bob), 1);
}

}  // namespace
