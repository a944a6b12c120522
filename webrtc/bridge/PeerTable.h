#pragma once
// The bridge's peers by key, and what each owner (a session) holds of them.
//
// An owner holds one peer per device it receives: a receiving peer (a subscriber scope, naming a
// device) takes the place of the owner's older peer of the same device and scope, whatever its
// peer id, so their number is bounded by the devices the owner may receive. Every other peer
// (publishing, or naming no device) counts against the owner's bound; one naming a device also
// takes the place of the owner's older peer of that device and scope. A peer under the same key
// is always replaced. A peer that would pass the bound is not admitted.
//
// Not locked: the bridge holds its own lock around every call. `Peer` has `owner`, `scope`,
// `device_id` and `subscriber`.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace RTC {

// The peers one owner may hold besides one per device it receives: a browser publishes its
// camera, microphone and screen (and the screen's sound) on a peer each.
inline constexpr std::size_t kPeersPerOwner = 8;

template <class Peer>
class PeerTable {
public:
    using Ptr = std::shared_ptr<Peer>;

    // What an offer would do to its owner's peers: the peers it takes the place of, and whether
    // it passes the owner's bound.
    struct Admission {
        bool admitted = false;
        std::vector<Ptr> replaced;
    };

    // per_address 0: no share per address.
    explicit PeerTable(std::size_t per_owner = kPeersPerOwner, std::size_t per_address = 0)
        : per_owner_(per_owner), per_address_(per_address)
    {
    }

    // The peer is not put in: what putting it in would do.
    Admission Check(const std::string& key, const Peer& peer) const
    {
        Admission a;
        std::size_t counted = 0;
        if (auto it = owners_.find(peer.owner); it != owners_.end()) {
            for (const auto& e : it->second) {
                if (e.key == key || SameSlot(*e.peer, peer))
                    a.replaced.push_back(e.peer);
                else if (Counts(*e.peer))
                    ++counted;
            }
        }
        a.admitted = !Counts(peer) || counted < per_owner_;
        if (a.admitted && per_address_ != 0) {
            std::size_t held = 0;
            if (auto it = addresses_.find(peer.address); it != addresses_.end())
                held = it->second;
            for (const auto& old : a.replaced)
                held -= old->address == peer.address ? 1 : 0;
            a.admitted = held < per_address_;
        }
        return a;
    }

    // Puts the peer in, taking out the peers it replaces (handed back for retiring), when the
    // owner's bound allows; otherwise nothing changes.
    Admission Admit(const std::string& key, const Ptr& peer)
    {
        Admission a = Check(key, *peer);
        if (!a.admitted)
            return a;
        for (const auto& old : a.replaced)
            EraseEntry(old);
        peers_[key] = peer;
        owners_[peer->owner].push_back(Entry{key, peer});
        ++addresses_[peer->address];
        return a;
    }

    Ptr Find(const std::string& key) const
    {
        auto it = peers_.find(key);
        return it == peers_.end() ? nullptr : it->second;
    }

    // Takes the peer out when the key still names this very one.
    bool Erase(const std::string& key, const Ptr& peer)
    {
        auto it = peers_.find(key);
        if (it == peers_.end() || it->second != peer)
            return false;
        EraseEntry(peer);
        return true;
    }

    // Takes out every peer of the owner.
    std::vector<Ptr> EraseOwner(std::string_view owner)
    {
        std::vector<Ptr> out;
        auto it = owners_.find(std::string(owner));
        if (it == owners_.end())
            return out;
        for (auto& e : it->second) {
            peers_.erase(e.key);
            Release(e.peer->address);
            out.push_back(std::move(e.peer));
        }
        owners_.erase(it);
        return out;
    }

    // Takes out the owner's peers that receive the device.
    std::vector<Ptr> EraseReceiving(std::string_view owner, uint32_t device_id)
    {
        std::vector<Ptr> out;
        auto it = owners_.find(std::string(owner));
        if (it == owners_.end() || device_id == 0)
            return out;
        for (const auto& e : it->second)
            if (Receives(*e.peer) && e.peer->device_id == device_id)
                out.push_back(e.peer);
        for (const auto& peer : out)
            EraseEntry(peer);
        return out;
    }

    // The peers the address holds.
    std::size_t HeldBy(const std::string& address) const
    {
        auto it = addresses_.find(address);
        return it == addresses_.end() ? 0 : it->second;
    }

    std::vector<Ptr> Clear()
    {
        std::vector<Ptr> out;
        out.reserve(peers_.size());
        for (auto& [key, peer] : peers_)
            out.push_back(std::move(peer));
        peers_.clear();
        owners_.clear();
        addresses_.clear();
        return out;
    }

    std::size_t size() const { return peers_.size(); }
    auto begin() const { return peers_.begin(); }
    auto end() const { return peers_.end(); }

private:
    struct Entry {
        std::string key;
        Ptr peer;
    };

    static bool Receives(const Peer& p) { return p.subscriber && p.device_id != 0; }
    static bool Counts(const Peer& p) { return !Receives(p); }
    static bool SameSlot(const Peer& a, const Peer& b)
    {
        return a.device_id != 0 && a.device_id == b.device_id && a.scope == b.scope;
    }

    void EraseEntry(const Ptr& peer)
    {
        auto owner = owners_.find(peer->owner);
        if (owner == owners_.end())
            return;
        auto& entries = owner->second;
        for (auto e = entries.begin(); e != entries.end(); ++e) {
            if (e->peer != peer)
                continue;
            peers_.erase(e->key);
            Release(peer->address);
            entries.erase(e);
            break;
        }
        if (entries.empty())
            owners_.erase(owner);
    }

    void Release(const std::string& address)
    {
        auto it = addresses_.find(address);
        if (it != addresses_.end() && --it->second == 0)
            addresses_.erase(it);
    }

    std::size_t per_owner_;
    std::size_t per_address_;
    std::unordered_map<std::string, Ptr> peers_;
    std::unordered_map<std::string, std::size_t> addresses_;  // peers by address
    std::unordered_map<std::string, std::vector<Entry>> owners_;
};

}  // namespace RTC
