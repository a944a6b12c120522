#pragma once
// The one stand-in for a connected WebSocket peer in the tests and benchmarks: it keeps what the
// hub, the relay or the node service writes to it (texts, binary frames, keyed notices) and
// answers the small questions tests ask of it. Every IWSSession override lives in this file.
//
// A session made with `Counting()` keeps nothing and only counts messages and bytes (for the
// benchmarks and the registries, which never read what was written). `on_write` sees every message
// as it is written; set it before the session is shared. `gone` makes the peer's address empty, as
// when the socket has already gone.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "seam/IWSSession.h"

namespace zvtest {

class RecordingSession : public IWSSession {
public:
    using json = nlohmann::json;

    explicit RecordingSession(std::string ip = "127.0.0.1", std::string port = "40000")
        : ip_(std::move(ip)), port_(std::move(port))
    {
    }
    // A session that keeps nothing and only counts.
    static std::shared_ptr<RecordingSession> Counting()
    {
        auto s = std::make_shared<RecordingSession>();
        s->keep_ = false;
        return s;
    }

    void write(std::string&& message) override { Record(std::move(message), std::nullopt); }
    void write_latest(std::uint64_t key, std::shared_ptr<const std::string> message) override
    {
        Record(std::string(*message), key);
    }
    void close() override { closed_ = true; }
    std::string client_ip() override { return gone ? std::string() : ip_; }
    std::string client_port() override { return gone ? std::string() : port_; }
    void logged_on(std::string_view) override { logged_on_ = true; }

    bool closed() const { return closed_; }
    bool was_logged_on() const { return logged_on_; }

    // Every message written, in order.
    std::vector<std::string> Written() const
    {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        out.reserve(sent_.size());
        for (const auto& s : sent_)
            out.push_back(s.text);
        return out;
    }
    std::size_t Count() const
    {
        std::lock_guard lock(mutex_);
        return sent_.size();
    }
    // How many messages contain `needle`.
    std::size_t Count(std::string_view needle) const
    {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& s : sent_)
            n += s.text.find(needle) != std::string::npos;
        return n;
    }
    // The last message written; empty when there is none.
    std::string Last() const
    {
        std::lock_guard lock(mutex_);
        return sent_.empty() ? std::string() : sent_.back().text;
    }
    // The keys of the keyed notices, in order.
    std::vector<std::uint64_t> Keys() const
    {
        std::lock_guard lock(mutex_);
        std::vector<std::uint64_t> out;
        for (const auto& s : sent_)
            if (s.key)
                out.push_back(*s.key);
        return out;
    }
    void Clear()
    {
        std::lock_guard lock(mutex_);
        sent_.clear();
    }

    // The JSON messages, parsed; bare-name messages such as {"disconnect_from_conference"} are no
    // JSON and are left out.
    std::vector<json> Messages() const
    {
        std::vector<json> out;
        for (const auto& m : Written())
            if (auto j = json::parse(m, nullptr, false); !j.is_discarded())
                out.push_back(std::move(j));
        return out;
    }
    // The payloads of every message named `name` (its one top-level key).
    std::vector<json> Named(const std::string& name) const
    {
        std::vector<json> out;
        for (const auto& m : Messages())
            if (m.is_object() && m.contains(name))
                out.push_back(m[name]);
        return out;
    }
    // The payload of the last connect_response (null when none came).
    json Reply() const
    {
        const auto replies = Named("connect_response");
        return replies.empty() ? json() : replies.back();
    }

    // The messages written and not taken yet; they are taken. Take, TakeParsed, TakeOfType and
    // NextBinary share what counts as taken; Written and the other queries see every message.
    std::vector<std::string> Take()
    {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (auto& s : sent_)
            if (!std::exchange(s.taken, true))
                out.push_back(s.text);
        return out;
    }
    // As Take, parsed; a message that is no JSON stays in as a discarded value.
    std::vector<json> TakeParsed()
    {
        std::vector<json> out;
        for (const auto& m : Take())
            out.push_back(json::parse(m, nullptr, false));
        return out;
    }
    // The untaken JSON messages whose "type" is `type`; only they are taken.
    std::vector<json> TakeOfType(const std::string& type)
    {
        std::lock_guard lock(mutex_);
        std::vector<json> out;
        for (auto& s : sent_) {
            if (s.taken)
                continue;
            auto j = json::parse(s.text, nullptr, false);
            if (j.is_object() && j.value("type", "") == type) {
                s.taken = true;
                out.push_back(std::move(j));
            }
        }
        return out;
    }
    // The next untaken binary message, waiting up to `wait` for it.
    std::optional<std::string> NextBinary(std::chrono::milliseconds wait = std::chrono::seconds(5))
    {
        std::unique_lock lock(mutex_);
        Sent* found = nullptr;
        written_.wait_for(lock, wait, [&] { return (found = FirstUntakenBinary()) != nullptr; });
        if (!found)
            return std::nullopt;
        found->taken = true;
        return found->text;
    }
    std::size_t PendingBinary() const
    {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& s : sent_)
            n += !s.taken && IsBinary(s.text);
        return n;
    }

    // Set before the session is shared.
    std::function<void(const std::string&)> on_write;
    std::atomic<bool> gone{false};
    std::atomic<std::size_t> writes{0};
    std::atomic<std::size_t> bytes{0};

private:
    struct Sent {
        std::string text;
        std::optional<std::uint64_t> key;
        bool taken = false;
    };

    static bool IsBinary(const std::string& text) { return text.empty() || text[0] != '{'; }

    void Record(std::string&& text, std::optional<std::uint64_t> key)
    {
        ++writes;
        bytes += text.size();
        if (on_write)
            on_write(text);
        if (!keep_)
            return;
        {
            std::lock_guard lock(mutex_);
            sent_.push_back({std::move(text), key});
        }
        written_.notify_all();
    }
    Sent* FirstUntakenBinary()
    {
        for (auto& s : sent_)
            if (!s.taken && IsBinary(s.text))
                return &s;
        return nullptr;
    }

    const std::string ip_, port_;
    bool keep_ = true;
    std::atomic<bool> closed_{false};
    std::atomic<bool> logged_on_{false};
    mutable std::mutex mutex_;
    std::condition_variable written_;
    std::vector<Sent> sent_;
};

}  // namespace zvtest
