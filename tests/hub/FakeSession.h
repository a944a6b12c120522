#pragma once
// A session as the registries see it: they only keep and compare the pointer, never call it.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "hub/seam/IWSSession.h"
#include "hub/state/Client.h"

namespace hubtest {

class FakeSession : public IWSSession {
public:
    void write(std::string&&) override { ++writes; }
    void close() override { closed = true; }
    std::string client_ip() override { return "127.0.0.1"; }
    std::string client_port() override { return "40000"; }

    std::atomic<int> writes{0};
    std::atomic<bool> closed{false};
};

inline Processor::SessionPtr NewSession()
{
    return std::make_shared<FakeSession>();
}

}  // namespace hubtest
