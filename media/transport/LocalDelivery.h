#pragma once
// Datagrams between two sockets of this process without the loopback interface: a receiver bound
// to 127.0.0.1 registers for one sender address, and that sender hands it its datagrams in memory
// instead of sending them. The socket stays bound and served as before, for everything else that
// reaches it; nothing but the registered sender can use the shortcut.
#include "media/transport/Address.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Transport {

class LocalReceiver {
public:
    enum class Taken {
        Yes,
        // Its queue has no room now: the copy is lost. Sent through the socket instead it would
        // overtake the copies still queued, and a stream's packets must leave in their order.
        Full,
        // It takes no datagrams (stopped), or not this one (too large): the sender sends it
        // through the socket.
        Refused,
    };
    virtual ~LocalReceiver();
    // On the sender's thread: takes a copy of one datagram from the registered sender.
    virtual Taken Deliver(const uint8_t* data, size_t size) = 0;
    // On the sender's thread: the sender's batch ended, what was delivered is handled now.
    virtual void Flush() = 0;
    // What its copies wait in: receivers that share one (the media bindings of one I/O thread)
    // fill it together, and have room again together. Its own by default.
    virtual const void* Queue() const { return this; }
};

namespace LocalDelivery {

// `bound`: the receiver's socket address (only 127.0.0.1 counts); `sender`: the one address it
// accepts datagrams from. A later registration of the same address replaces this one.
void Register(const Address& bound, const Address& sender, const std::shared_ptr<LocalReceiver>& receiver);
// Removes the registration of `bound` if it is still `receiver`'s.
void Unregister(const Address& bound, const LocalReceiver* receiver);
// The receiver that takes datagrams sent to `to` from `from` (the sender's address as the receiver
// would see it), or null.
std::shared_ptr<LocalReceiver> Find(const Address& to, const Address& from);

}  // namespace LocalDelivery

}  // namespace Transport
