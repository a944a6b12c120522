#pragma once
// What the gateway's tests share: a session that records what the gateway writes to it, a
// candidate message, and the browsers' offers kept under tests/webrtc/data.
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/seam/IWSSession.h"
#include "protocol/CmdWebRTC.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace rtctest {

class RecordingSession : public IWSSession {
public:
    void write(std::string&& message) override
    {
        std::lock_guard lock(mutex);
        messages.push_back(std::move(message));
    }
    void close() override {}
    std::string client_ip() override { return "127.0.0.1"; }
    std::string client_port() override { return "40000"; }

    // The bodies of the messages of this name.
    std::vector<nlohmann::json> Named(const std::string& name)
    {
        std::lock_guard lock(mutex);
        std::vector<nlohmann::json> out;
        for (const auto& m : messages) {
            nlohmann::json j = nlohmann::json::parse(m, nullptr, false);
            if (j.is_object() && j.contains(name))
                out.push_back(j[name]);
        }
        return out;
    }
    std::mutex mutex;
    std::vector<std::string> messages;
};

inline Proto::WEBRTC_ICE_CANDIDATE::Command Candidate(const std::string& peer, const std::string& scope)
{
    return {peer, "room", scope, "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host", "0", 0};
}

inline std::string Fixture(const char* name)
{
    return zvtest::ReadFile(zvtest::SourceDir() / "tests/webrtc/data" / name);
}

}  // namespace rtctest
