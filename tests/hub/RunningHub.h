#pragma once
// A whole hub started in the test process, on its own configuration, main database and folders,
// and sessions that keep what the hub writes to them.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/ServerConfig.h"
#include "foundation/Config.h"
#include "hub/Processor.h"
#include "tests/hub/MainDbFixture.h"
#include "tests/support/Process.h"
#include "tests/support/RecordingSession.h"
#include "tests/support/TempDir.h"

namespace zvtest {

// Call Start from the test's SetUp (it uses ASSERT).
class RunningHub {
public:
    using Ini = std::map<std::string, std::map<std::string, std::string>>;

    // `before_run` sees the main database once it is made, before the hub reads it.
    void Start(Ini extra = {}, const std::function<void(const std::string& main_db)>& before_run = {})
    {
        Ini ini = {
            {"Db",
             {{"MainDb", Main()},
              {"SecurityDb", (dir_ / "security.db").string()},
              {"HistoryDb", (dir_ / "history.db").string()}}},
            {"Storage", {{"Root", (dir_ / "storage").string()}}},
            {"User", {{"InstallPath", (dir_ / "inst").string()}, {"Installed", "1"}}},
            {"Auth", {{"JwtSecret", "hub-test-secret"}}},
            // A translator of its own (unless `extra` says otherwise), so hubs run side by side.
            {"Translator", {{"StartPort", std::to_string(FreePort(true))}, {"Count", "1"}}},
        };
        for (auto& [section, keys] : extra)
            for (auto& [k, v] : keys)
                ini[section][k] = v;
        std::string text;
        for (const auto& [section, keys] : ini) {
            text += "[" + section + "]\n";
            for (const auto& [k, v] : keys)
                text += k + " = " + v + "\n";
        }
        WriteFile(dir_ / "hub.conf", text);
        ASSERT_TRUE(kiv::config::use_ini_file((dir_ / "hub.conf").string()));
        MakeBaseMainDb(Main());
        if (before_run)
            before_run(Main());
        hub_ = std::make_unique<Processor::Processor>(Common::ServerConfig::Read());
        ASSERT_TRUE(hub_->Run());
    }

    ~RunningHub()
    {
        hub_.reset();
        kiv::config::use_ini_file((dir_ / "none.conf").string());
    }

    Processor::Processor& hub() { return *hub_; }
    std::string Main() const { return (dir_ / "main.db").string(); }
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
    std::unique_ptr<Processor::Processor> hub_;
};

}  // namespace zvtest
