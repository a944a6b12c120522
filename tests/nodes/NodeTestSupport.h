#pragma once
// The node service driven in-process: sessions that keep what the manager writes to them, and a
// node that says hello on such a session.
#include <memory>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/Config.h"
#include "nodes/CanManager.h"
#include "tests/support/Peers.h"
#include "tests/support/RecordingSession.h"
#include "tests/support/TempDir.h"

namespace nodetest {

using nlohmann::json;
using Session = zvtest::RecordingSession;

inline constexpr const char* kToken = "node-secret-token";

// The manager's settings for one test, in the configuration store: the service on with a token,
// and the given limits (the defaults where none is given). The environment overrides are cleared.
class Settings {
public:
    Settings(const char* max_jobs = nullptr, const char* max_events = nullptr, const char* ttl = nullptr,
             const char* max_stats = nullptr, bool enabled = true)
    {
        std::string ini = "[CAN]\n";
        if (enabled)
            ini += std::string("ServiceToken = ") + kToken + "\n";
        const std::pair<const char*, const char*> limits[] = {
            {"MaxJobs", max_jobs}, {"MaxEventsPerJob", max_events}, {"FinishedJobTtlSec", ttl},
            {"MaxStatsJobs", max_stats}};
        for (const auto& [key, value] : limits)
            if (value)
                ini += std::string(key) + " = " + value + "\n";
        zvtest::WriteFile(dir_ / "zv.conf", ini);
        kiv::config::use_ini_file((dir_ / "zv.conf").string());
    }
    ~Settings() { kiv::config::use_ini_file((dir_ / "none.conf").string()); }

private:
    zvtest::TempDir dir_;
    zvtest::ScopedEnv env_[7] = {{"ZV_CAN_ENABLED", std::nullopt},
                                 {"ZV_CAN_SERVICE_TOKEN", std::nullopt},
                                 {"ZV_CAN_MAX_JOBS", std::nullopt},
                                 {"ZV_CAN_MAX_EVENTS_PER_JOB", std::nullopt},
                                 {"ZV_CAN_FINISHED_JOB_TTL_SEC", std::nullopt},
                                 {"ZV_CAN_MAX_STATS_JOBS", std::nullopt},
                                 {"ZV_CAN_RTC_OFFER_TIMEOUT_MS", std::nullopt}};
};

struct Node {
    std::shared_ptr<Session> session = std::make_shared<Session>();
    std::string id;

    // Opens with the bearer token and says hello; the hello_ok is taken.
    Node(Processor::CanManager& can, std::string node_id, const std::string& role,
         const std::vector<std::string>& capabilities = {})
        : id(std::move(node_id))
    {
        can.Open(session, kToken);
        can.Message(session, json{{"type", "hello"}, {"node_id", id}, {"role", role}, {"capabilities", capabilities}}
                                  .dump());
        EXPECT_EQ(session->TakeOfType("hello_ok").size(), 1u);
    }
    void Send(Processor::CanManager& can, const json& message) { can.Message(session, message.dump()); }
    // The ids of the jobs this node received since the last look.
    std::vector<std::string> Jobs()
    {
        std::vector<std::string> out;
        for (const auto& m : session->TakeOfType("job"))
            out.push_back(m["job_id"]);
        return out;
    }
};

// Submits and returns the parsed reply; the status through `status`.
inline json Submit(Processor::CanManager& can, const json& job, int* status = nullptr)
{
    int s = 0;
    const std::string reply = can.SubmitJobJson(job.dump(), &s);
    if (status)
        *status = s;
    return json::parse(reply);
}

inline json Cancel(Processor::CanManager& can, const json& request, int& status)
{
    return json::parse(can.CancelJobJson(request.dump(), &status));
}

// One job of the statistics by id (null when not listed).
inline json StatsJob(Processor::CanManager& can, const std::string& job_id, bool listed = true)
{
    const json stats = json::parse(can.StatsJson());
    for (const auto& j : stats["jobs"])
        if (j["job_id"] == job_id)
            return j;
    if (listed)
        ADD_FAILURE() << "job " << job_id << " not in " << stats.dump();
    return nullptr;
}

}  // namespace nodetest
