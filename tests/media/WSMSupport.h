#pragma once
// What the WebSocket media relay's tests share: a session that keeps what the relay writes to it,
// and the frames a client sends.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "seam/IWSSession.h"
#include "tests/support/RecordingSession.h"
#include "tests/media/Peer.h"

namespace mediatest {

using RecordingSession = zvtest::RecordingSession;

using SessionPtr = std::shared_ptr<IWSSession>;

// A client frame: kind 1, the byte after it, SSRC, port, packet type field, payload.
inline std::string Frame(uint32_t ssrc, uint16_t port, const Bytes& payload, uint8_t second = 0, uint16_t type = 0)
{
    std::string f(10, '\0');
    f[0] = 1;
    f[1] = static_cast<char>(second);
    f[2] = static_cast<char>(ssrc >> 24);
    f[3] = static_cast<char>(ssrc >> 16);
    f[4] = static_cast<char>(ssrc >> 8);
    f[5] = static_cast<char>(ssrc);
    f[6] = static_cast<char>(port >> 8);
    f[7] = static_cast<char>(port);
    f[8] = static_cast<char>(type >> 8);
    f[9] = static_cast<char>(type);
    f.append(payload.begin(), payload.end());
    return f;
}

}  // namespace mediatest
