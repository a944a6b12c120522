#pragma once
// A session as the registries see it: they only keep and compare the pointer, never call it. One
// made with `keep` also keeps every message written to it.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "hub/seam/IWSSession.h"
#include "hub/state/Client.h"

namespace hubtest {

class FakeSession : public IWSSession {
public:
    FakeSession() = default;
    explicit FakeSession(bool keep) : keep_(keep) {}

    void write(std::string&& text) override
    {
        ++writes;
        if (!keep_)
            return;
        std::lock_guard hold(lock_);
        kept_.push_back(std::move(text));
    }
    void close() override { closed = true; }
    std::string client_ip() override { return "127.0.0.1"; }
    std::string client_port() override { return "40000"; }

    // What was written, when the session keeps it.
    std::vector<std::string> Kept() const
    {
        std::lock_guard hold(lock_);
        return kept_;
    }

    std::atomic<int> writes{0};
    std::atomic<bool> closed{false};

private:
    const bool keep_ = false;
    mutable std::mutex lock_;
    std::vector<std::string> kept_;
};

inline Processor::SessionPtr NewSession()
{
    return std::make_shared<FakeSession>();
}

}  // namespace hubtest
