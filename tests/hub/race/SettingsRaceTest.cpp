// Saves of the server settings while other threads read them.
#include <atomic>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hub/logon/tokens/AccessToken.h"
#include "protocol/CmdConnectRequest.h"
#include "tests/hub/ServerSettingsFixture.h"

using nlohmann::json;

namespace {

using hubtest::Organisation;
using hubtest::ServerSettings;
using hubtest::Settings;

// Adds nothing to the fixture but a suite name of its own, under which the test can be selected.
class SettingsRace : public ServerSettings {};

// Saves replace the live settings while logons (whose answer names the organisation and the
// bitrate limit), server information, the settings document and the storage figures read them on
// other threads: each reader sees one whole set of values, before or after a save.
TEST_F(SettingsRace, SavesWhileLogonsAndServerInformationRun)
{
    // A failed ASSERT inside Start would return from Start alone; the macro makes it end this test
    // too. The callback fills the main database with the organisation and with client 1, the user
    // that the token below names.
    ASSERT_NO_FATAL_FAILURE(hub_.Start(Settings(relay_port_), [](const std::string& main_db) {
        Organisation(main_db);
        zvtest::Sqlite(main_db, "insert into clients (id, login, password, name, number, time_limit, creation_time) "
                                "values (1, 'alice', '', 'Alice', 101, 0, 1)");
    }));
    // The token lasts 3600 seconds from now, so the logon loops can reuse it without a password
    // and without it running out.
    const std::string token = Processor::MakeServiceAccessToken(
        {1, "alice", "Alice", 1}, "", Processor::UserTokenScopes(), "hub-test-secret", std::time(nullptr), 3600);
    ASSERT_FALSE(token.empty());
    constexpr int kSaves = 12;
    // The names a reader may see are the starting "Acme" and "Acme 0" to "Acme 11", 13 in all. The
    // set is complete before the threads start and is not changed afterwards, so they search it
    // without a lock.
    std::set<std::string> names = {"Acme"};
    for (int i = 0; i < kSaves; ++i)
        names.insert("Acme " + std::to_string(i));

    std::atomic<bool> done{false};
    std::atomic<int> logons{0}, infos{0};
    std::vector<std::string> unexpected;
    std::mutex unexpected_lock;
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r)
        readers.emplace_back([&, r] {
            for (int i = 0; !done; ++i) {
                Proto::CONNECT_REQUEST::Command cmd;
                cmd.access_token = token;
                // The reader's number is part of the id, so the two readers do not take over each
                // other's instance; each alternates between two of its own, such as race-0-0 and
                // race-0-1.
                cmd.control_instance_id = "race-" + std::to_string(r) + "-" + std::to_string(i % 2);
                auto session = std::make_shared<zvtest::RecordingSession>();
                hub_.hub().Logon(session, cmd);
                // Neither placeholder is in the set of names, so a logon without an answer, or an
                // answer without a server name, is reported as unexpected.
                std::string name = "<no answer>";
                for (const std::string& text : session->Written()) {
                    // With exceptions off, text that is not JSON gives a discarded value, which
                    // fails is_object; an exception leaving a thread would end the whole process.
                    const json reply = json::parse(text, nullptr, false);
                    if (reply.is_object() && reply.contains("connect_response"))
                        name = reply["connect_response"].value("server_name", "<none>");
                }
                if (!names.count(name)) {
                    std::lock_guard lock(unexpected_lock);
                    unexpected.push_back(name);
                }
                hub_.hub().Logout(session, true);
                ++logons;
            }
        });
    readers.emplace_back([&] {
        while (!done) {
            const json info = json::parse(hub_.hub().GetServerInfo(true), nullptr, false);
            const std::string name = info.is_object() ? info.value("company", "") : "";
            if (!names.count(name)) {
                std::lock_guard lock(unexpected_lock);
                unexpected.push_back(info.dump());
            }
            // The results of these three calls are dropped: they are here to read the settings
            // while a save replaces them.
            hub_.hub().GetServerInfo(false);
            hub_.hub().GetAdminServerSettings();
            hub_.hub().GetStorageStats();
            ++infos;
        }
    });

    std::string error;
    for (int i = 0; i < kSaves; ++i) {
        // The three values of a save carry the same number: save 3 writes "Acme 3",
        // zv3.example.org and 1003.
        ASSERT_TRUE(hub_.hub().SaveAdminServerSettings(json{{"company", "Acme " + std::to_string(i)},
                                                            {"address", "zv" + std::to_string(i) + ".example.org"},
                                                            {"max_output_bitrate", 1000 + i}}
                                                           .dump(),
                                                       error))
            << error;
    }
    // Every reader ran alongside the saves at least once more after them.
    const int logons_before = logons, infos_before = infos;
    while (logons < logons_before + 2 || infos < infos_before + 1)
        std::this_thread::yield();
    done = true;
    for (auto& t : readers)
        t.join();

    // The message is evaluated on failure alone, so front() is not called on an empty list. The
    // readers have been joined, so the list needs no lock here.
    EXPECT_TRUE(unexpected.empty()) << unexpected.front();
    const json doc = Document();
    // The last save had i = 11, so the document must hold "Acme 11", zv11.example.org and 1011.
    EXPECT_EQ(doc["company"], "Acme " + std::to_string(kSaves - 1));
    EXPECT_EQ(doc["address"], "zv" + std::to_string(kSaves - 1) + ".example.org");
    EXPECT_EQ(doc["max_output_bitrate"], 1000 + kSaves - 1);
}

}  // namespace
