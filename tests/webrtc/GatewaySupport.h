#pragma once
// What the gateway's tests share: a session that records what the gateway writes to it, a
// candidate message, and the browsers' offers kept under tests/webrtc/data.
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "seam/IWSSession.h"
#include "tests/support/RecordingSession.h"
#include "protocol/CmdWebRTC.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace rtctest {

using RecordingSession = zvtest::RecordingSession;

inline Proto::WEBRTC_ICE_CANDIDATE::Command Candidate(const std::string& peer, const std::string& scope)
{
    return {peer, "room", scope, "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host", "0", 0};
}

inline std::string Fixture(const char* name)
{
    return zvtest::ReadFile(zvtest::SourceDir() / "tests/webrtc/data" / name);
}

}  // namespace rtctest
