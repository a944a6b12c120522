#pragma once
// A running hub with a small directory: groups Main (1), Dev (2, under Main) and the limited Lim
// (3, under Main); Ann in Main and Lee in Lim. Every user logs on with "<login>-pw".
#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "protocol/CmdConnectRequest.h"
#include "tests/hub/LogCapture.h"
#include "tests/hub/RunningHub.h"

namespace zvtest {

class DirectoryFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        running_.Start();
        Db("delete from groups; delete from client_groups;"
           "insert into groups (id, parent_id, tag, name, grants, owner_id) values (1, 0, 'main', 'Main', 0, 0), "
           "(2, 1, 'dev', 'Dev', 0, 0), (3, 1, 'lim', 'Lim', 1, 0)");
        ann_ = hub().CreateUser({Proto::Group(1, false)}, "Ann", "ann", "ann-pw", 0, 0, false, false, false, "");
        lee_ = hub().CreateUser({Proto::Group(3, false)}, "Lee", "lee", "lee-pw", 0, 0, false, false, false, "");
        ASSERT_GT(ann_, 0);
        ASSERT_GT(lee_, 0);
    }

    Processor::Processor& hub() { return running_.hub(); }
    std::string Db(const std::string& sql) { return Sqlite(running_.Main(), sql); }

    std::shared_ptr<RecordingSession> LogOn(const std::string& login)
    {
        auto session = std::make_shared<RecordingSession>();
        Proto::CONNECT_REQUEST::Command cmd;
        cmd.login = login;
        cmd.password = login + "-pw";
        hub().Logon(session, cmd);
        EXPECT_NE(session->Written().size(), 0u);
        return session;
    }

    LogCapture log_;
    RunningHub running_;
    std::int64_t ann_ = -1, lee_ = -1;
};

}  // namespace zvtest
