/*
 * Counts each user's sessions per host, so that Of can tell from the map alone whether a host is
 * in use and by whom. Add and Remove change the counts under the exclusive lock, while Of reads
 * under the shared one. Each Add needs one Remove with the same host and user.
 */
#include "media/transport/HostSessions.h"

#include <mutex>

namespace Transport {

void HostSessions::Add(const IPAddress& host, int64_t user)
{
    if (!host.IsSet())
        return;
    std::unique_lock lock(mutex_);
    auto& users = hosts_[host];
    for (auto& [id, count] : users)
        if (id == user) {
            ++count;
            return;
        }
    users.emplace_back(user, 1);
}

void HostSessions::Remove(const IPAddress& host, int64_t user)
{
    if (!host.IsSet())
        return;
    std::unique_lock lock(mutex_);
    auto it = hosts_.find(host);
    if (it == hosts_.end())
        return;
    auto& users = it->second;
    for (size_t i = 0; i < users.size(); ++i)
        if (users[i].first == user) {
            if (--users[i].second == 0) {
                users[i] = users.back();
                users.pop_back();
            }
            break;
        }
    // Of takes a host's mere presence as live, so an empty list must not stay.
    if (users.empty())
        hosts_.erase(it);
}

HostSessions::Use HostSessions::Of(const IPAddress& host, int64_t user) const
{
    Use use;
    std::shared_lock lock(mutex_);
    auto it = hosts_.find(host);
    if (it == hosts_.end())
        return use;
    use.live = true;
    for (const auto& [id, count] : it->second)
        if (id != user) {
            use.others = true;
            break;
        }
    return use;
}

}  // namespace Transport
