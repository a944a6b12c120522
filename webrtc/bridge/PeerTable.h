#pragma once
// The bridge's peers by key, and what each owner (a session) holds of them.
//
// An owner holds one peer per device it receives: a receiving peer (a subscriber scope, naming a
// device) takes the place of the owner's older peer of the same device and scope, whatever its
// peer id, so their number is bounded by the devices the owner may receive. Every other peer
// (publishing, or naming no device) counts against the owner's bound; one naming a device also
// takes the place of the owner's older peer of that device and scope. A peer under the same key
// is always replaced. A peer that would pass the bound is not admitted. Every peer also counts
// against the share of its address and that of its user (all his sessions, wherever they are);
// whatever takes a peer out gives its places back.
//
// Not locked: the bridge holds its own lock around every call. `Peer` has `owner`, `scope`,
// `device_id`, `subscriber`, `address` and `user`.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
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
    using UserKey = std::decay_t<decltype(std::declval<const Peer&>().user)>;

    // What an offer would do to its owner's peers: the peers it takes the place of, and whether
    // it stays within its owner's bound and the shares of its address and user.
    enum class Bound { None, Owner, Address, User };
    struct Admission {
        bool admitted = false;
        Bound refused_by = Bound::None;  // the bound it would pass, when not admitted
        std::vector<Ptr> replaced;
    };

    // per_address, per_user 0: no share per address, per user.
    explicit PeerTable(std::size_t per_owner = kPeersPerOwner, std::size_t per_address = 0, std::size_t per_user = 0)
        : per_owner_(per_owner), per_address_(per_address), per_user_(per_user)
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
        std::size_t same_address = 0, same_user = 0;
        for (const auto& old : a.replaced) {
            same_address += old->address == peer.address ? 1 : 0;
            same_user += old->user == peer.user ? 1 : 0;
        }
        if (Counts(peer) && counted >= per_owner_)
            a.refused_by = Bound::Owner;
        else if (!Within(addresses_, per_address_, peer.address, same_address))
            a.refused_by = Bound::Address;
        else if (!Within(users_, per_user_, peer.user, same_user))
            a.refused_by = Bound::User;
        a.admitted = a.refused_by == Bound::None;
        return a;
    }

    // Puts the peer in, taking out the peers it replaces (handed back for retiring), when the
    // bounds allow; otherwise nothing changes.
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
        ++users_[peer->user];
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
            Release(*e.peer);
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

    // The peers the address holds, and those the user holds.
    std::size_t HeldBy(const std::string& address) const { return Held(addresses_, address); }
    std::size_t HeldByUser(const UserKey& user) const { return Held(users_, user); }

    std::vector<Ptr> Clear()
    {
        std::vector<Ptr> out;
        out.reserve(peers_.size());
        for (auto& [key, peer] : peers_)
            out.push_back(std::move(peer));
        peers_.clear();
        owners_.clear();
        addresses_.clear();
        users_.clear();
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
            Release(*peer);
            entries.erase(e);
            break;
        }
        if (entries.empty())
            owners_.erase(owner);
    }

    template <class Map, class Key>
    static std::size_t Held(const Map& held, const Key& key)
    {
        auto it = held.find(key);
        return it == held.end() ? 0 : it->second;
    }
    // Whether one more peer of the key stays within the share (0: none), `freed` of its peers
    // making room.
    template <class Map, class Key>
    static bool Within(const Map& held, std::size_t share, const Key& key, std::size_t freed)
    {
        return share == 0 || Held(held, key) - freed < share;
    }
    template <class Map, class Key>
    static void Give(Map& held, const Key& key)
    {
        auto it = held.find(key);
        if (it != held.end() && --it->second == 0)
            held.erase(it);
    }
    void Release(const Peer& peer)
    {
        Give(addresses_, peer.address);
        Give(users_, peer.user);
    }

    std::size_t per_owner_;
    std::size_t per_address_;
    std::size_t per_user_;
    std::unordered_map<std::string, Ptr> peers_;
    std::unordered_map<std::string, std::size_t> addresses_;  // peers by address
    std::unordered_map<UserKey, std::size_t> users_;          // peers by user
    std::unordered_map<std::string, std::vector<Entry>> owners_;
};

}  // namespace RTC
