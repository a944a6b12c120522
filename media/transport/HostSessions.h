#pragma once
// The hosts logged-on clients connect from, with whose sessions: the registry of clients keeps it,
// the relays read it. A datagram from such a host comes from a machine that logged on over TCP;
// whether the host is somebody else's too (an office behind one NAT) decides whether an SSRC may
// follow its owner's new port there.
#include <cstdint>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "media/transport/Address.h"

namespace Transport {

class HostSessions {
public:
    struct Use {
        bool live = false;    // some session is logged on from the host
        bool others = false;  // a session of another user than the one asked about is
    };

    // A session of `user` is logged on from `host` (unset: nothing), and one no more.
    void Add(const IPAddress& host, int64_t user);
    void Remove(const IPAddress& host, int64_t user);
    Use Of(const IPAddress& host, int64_t user) const;

private:
    mutable std::shared_mutex mutex_;
    // Per host, its users and their number of sessions there.
    std::unordered_map<IPAddress, std::vector<std::pair<int64_t, uint32_t>>, IPAddressHash> hosts_;
};

}  // namespace Transport
