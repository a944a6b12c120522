/*
 * Each test gets a fresh temporary main.db with three users and then builds a hub over it. Logons,
 * channels, drops and sweeps go through the hub's real logon area and timer, called synchronously,
 * so a test can read the recorded reply right after the call. Rooms and places are put straight
 * into the conference container instead. The container and every logon helper reach through the
 * hub pointer, so the hub has to be built first.
 */
#pragma once
// The logon area built on a hub context, with sessions that record what the hub writes to them and
// direct access to the registries for the conference places and devices that the conference
// runtime would otherwise set up (shared by the logon tests and their concurrency test).
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/Config.h"
#include "foundation/Db.h"
#include "hub/logon/Passwords.h"
#include "hub/WorkTimer.h"
#include "seam/IWSSession.h"
#include "tests/support/RecordingSession.h"
#include "state/ClientContainer.h"
#include "state/ConferenceContainer.h"
#include "protocol/CmdConnectRequest.h"
#include "tests/hub/HubAreas.h"
#include "tests/hub/LogCapture.h"
#include "tests/hub/MainDbFixture.h"

namespace hubtest {

using nlohmann::json;

using RecordingSession = zvtest::RecordingSession;

using Session = std::shared_ptr<RecordingSession>;

// Rows that the hub should load at start must be written with Exec before the hub is built,
// because HubAreas reads main.db in its constructor.
class HubLogon : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Values inherited from the shell running the tests must not reach them.
        for (const char* v : {"ZV_JWT_SECRET", "ZV_ADDR", "ZV_BIND_ADDR", "ZV_TRANSLATOR_START_PORT",
                              "ZV_TRANSLATORS_COUNT", "ZV_STALE_SESSION_GRACE_SEC", "ZV_DOWNGRADECLIENTS"})
            ::unsetenv(v);
        db_path = (dir / "main.db").string();
        zvtest::MakeCurrentMainDb(db_path);
        // Carol's password is stored in plain text, unlike the other two, for the test of legacy
        // passwords.
        Exec("insert into clients (id, login, password, name, number, type, grants, time_limit) values "
             "(1, 'alice', '" + Processor::Password::Hash("alice-pw") + "', 'Alice', 101, 1, 1, 0), "
             "(2, 'bob', '" + Processor::Password::Hash("bob-pw") + "', 'Bob', 102, 1, 0, 0), "
             "(3, 'carol', 'carol-pw', 'Carol', 103, 1, 0, 0)");
    }
    void TearDown() override
    {
        // The hub goes first, while its configuration file is still the one in use.
        hub.reset();
        kiv::config::use_ini_file((dir / "gone.ini").string());
    }

    // Builds the hub on the fixture database; `ini` is the configuration's text.
    void Start(const std::string& ini = "[Auth]\nJwtSecret = hub-test-secret\n")
    {
        // The counter gives each call within a test its own file name.
        const auto file = dir / ("zv" + std::to_string(++inis) + ".ini");
        zvtest::WriteFile(file, ini + "\n[Translator]\nStartPort = " + std::to_string(zvtest::FreePort(true)) +
                                    "\nCount = 1\n");
        ASSERT_TRUE(kiv::config::use_ini_file(file.string()));
        // HubAreas reads the settings while it is constructed, so the ini file must already be in
        // use.
        hub = std::make_unique<zvtest::HubAreas>(db_path);
    }

    void Exec(const std::string& sql)
    {
        db::connection con(db::dbms::sqlite, db_path);
        db::query q(con);
        ASSERT_EQ(q.prepare(sql), db::result::ok) << sql << ": " << con.get_error_message();
        q.step();
        // One step must finish the statement, so this suits writes, not selects that return rows.
        ASSERT_EQ(q.last_result(), db::result::done) << sql << ": " << con.get_error_message();
    }
    std::string Text(const std::string& sql)
    {
        db::connection con(db::dbms::sqlite, db_path);
        db::query q(con);
        q.prepare(sql);
        return q.step() ? q.get_string(0) : std::string("<none>");
    }

    // Returns the session even when the logon is refused; the caller checks "result" in its reply.
    Session LogOn(Proto::CONNECT_REQUEST::Command cmd, const std::string& ip = "127.0.0.1")
    {
        auto session = std::make_shared<RecordingSession>(ip);
        hub->logon.Logon(session, cmd);
        return session;
    }
    Session LogOn(const std::string& login, const std::string& password, const std::string& instance = "",
                  const std::string& ip = "127.0.0.1")
    {
        Proto::CONNECT_REQUEST::Command cmd;
        cmd.login = login;
        cmd.password = password;
        cmd.control_instance_id = instance;
        return LogOn(cmd, ip);
    }
    // Type 1 opens a WSMedia channel and type 2 a BlobChannel.
    Session Channel(int type, const std::string& token)
    {
        Proto::CONNECT_REQUEST::Command cmd;
        cmd.channel_type = static_cast<Proto::CONNECT_REQUEST::ChannelType>(type);
        cmd.access_token = token;
        return LogOn(cmd);
    }

    Processor::ClientContainer& clients() { return hub->ctx.clients; }
    Processor::ConferenceContainer& conferences() { return hub->ctx.conferences; }

    void AddRoom(const std::string& tag, std::int64_t id)
    {
        conferences().AddConference(tag, id, tag, "", Proto::ConferenceType::Symmetric, 1, 0, false);
    }
    void Join(const std::string& tag, std::int64_t client_id, const Session& s)
    {
        conferences().AddClient(tag, client_id, s, 0, 0, true, true, false);
    }
    // Compares sessions, not client ids, so after a takeover the user's old and new sessions can
    // be told apart.
    bool InRoom(const std::string& tag, const Session& s)
    {
        for (const auto& p : conferences().GetClients(tag))
            if (p.session == s)
                return true;
        return false;
    }
    // A dropped connection: the front end's logout, then the socket is gone.
    void Drop(const Session& s)
    {
        // False means no explicit disconnect, which lets a command session turn stale instead of
        // being removed.
        hub->logon.Logout(s, false);
        s->gone = true;
    }
    // Five ticks in a row hold exactly one sweep wherever the process-wide counter stands: from 3,
    // it falls on the second tick. The grace stays set afterwards.
    void Sweep(std::int64_t grace = 0)
    {
        hub->ctx.settings.stale_grace_sec = grace;
        // The timer sweeps on every 5th tick.
        for (int i = 0; i < Processor::WorkTimer::kCleanupEvery; ++i)
            hub->timer.onTimer();
    }

    // Declared before the hub, so the capturing loggers are registered before it is built and
    // outlive it.
    zvtest::LogCapture logs;
    zvtest::TempDir dir;
    std::string db_path;
    int inis = 0;
    std::unique_ptr<zvtest::HubAreas> hub;
};

}  // namespace hubtest
