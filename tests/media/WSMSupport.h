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

#include "hub/seam/IWSSession.h"
#include "tests/media/Peer.h"

namespace mediatest {

// A WebSocket session that keeps what the relay writes to it.
class RecordingSession : public IWSSession {
public:
    void write(std::string&& message) override
    {
        std::lock_guard lock(mutex_);
        frames_.push_back(std::move(message));
        ready_.notify_all();
    }
    void close() override {}
    std::string client_ip() override { return "127.0.0.1"; }
    std::string client_port() override { return "50000"; }

    std::optional<std::string> Next(std::chrono::milliseconds wait = std::chrono::seconds(5))
    {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, wait, [&] { return !frames_.empty(); }))
            return std::nullopt;
        std::string frame = std::move(frames_.front());
        frames_.pop_front();
        return frame;
    }
    size_t Pending()
    {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> frames_;
};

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
