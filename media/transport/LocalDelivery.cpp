#include "media/transport/LocalDelivery.h"

#include <mutex>
#include <unordered_map>

namespace Transport {

LocalReceiver::~LocalReceiver() = default;

namespace {

struct Entry {
    Address sender;
    std::weak_ptr<LocalReceiver> receiver;
    const LocalReceiver* raw = nullptr;
};

struct Registry {
    std::mutex mutex;
    std::unordered_map<uint16_t, Entry> byPort;  // receivers bound to 127.0.0.1, by port
};

// Never destroyed: receivers that outlive it at exit (on threads' pools) still unregister.
Registry& TheRegistry()
{
    static Registry* registry = new Registry;
    return *registry;
}

const IPAddress& Loopback()
{
    static const IPAddress loopback = IPAddress::Parse("127.0.0.1");
    return loopback;
}

bool IsLoopback(const Address& a)
{
    return a.IsSet() && IPAddress::Of(a) == Loopback();
}

}  // namespace

void LocalDelivery::Register(const Address& bound, const Address& sender, const std::shared_ptr<LocalReceiver>& receiver)
{
    if (!receiver || !IsLoopback(bound) || !sender.IsSet())
        return;
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    r.byPort[bound.getPort()] = Entry{sender, receiver, receiver.get()};
}

void LocalDelivery::Unregister(const Address& bound, const LocalReceiver* receiver)
{
    if (!IsLoopback(bound))
        return;
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    auto it = r.byPort.find(bound.getPort());
    if (it != r.byPort.end() && it->second.raw == receiver)
        r.byPort.erase(it);
}

std::shared_ptr<LocalReceiver> LocalDelivery::Find(const Address& to, const Address& from)
{
    if (!IsLoopback(to) || !IsLoopback(from))
        return nullptr;
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    auto it = r.byPort.find(to.getPort());
    // The same host and port as the receiver checks; a mapped and a plain IPv4 form are one sender.
    if (it == r.byPort.end() || it->second.sender.getPort() != from.getPort() ||
        !(IPAddress::Of(it->second.sender) == IPAddress::Of(from)))
        return nullptr;
    return it->second.receiver.lock();
}

}  // namespace Transport
