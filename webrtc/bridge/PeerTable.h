#pragma once
// The bridge's peers by key, and what each owner (a session), address and user holds of them.
//
// An owner holds one peer per device it receives: a receiving peer (a subscriber scope, naming a
// device) takes the place of the owner's older peer of the same device and scope, whatever its
// peer id, so their number is bounded by the devices the owner may receive. Every other peer
// (publishing, or naming no device) counts against the owner's bound; one naming a device also
// takes the place of the owner's older peer of that device and scope. A peer under the same key
// is always replaced. A peer that would pass the owner's bound is not admitted.
//
// All peers together share the bridge's places (its peers, and one port each of a port range) by
// the rule of Common::ShareLedger, each peer counted for its address and its user (all his
// sessions, wherever they are): while there is room an offer takes a place, however many its
// address holds; once the places are all taken, a newcomer below its part takes the place of a
// peer of the holder the rule names (its newest receiving peer, else its newest; of holders
// holding alike, the newest), and one at its part is refused. A peer that replaces one of its owner's takes that one's place and claims no other.
// Whatever takes a peer out gives its place back.
//
// Not locked: the bridge holds its own lock around every call. `Peer` has `owner`, `scope`,
// `device_id`, `subscriber`, `address` and `user` (an integer: 0 for none).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/Shares.h"

namespace RTC {

// The peers one owner may hold besides one per device it receives: a browser publishes its
// camera, microphone and screen (and the screen's sound) on a peer each.
inline constexpr std::size_t kPeersPerOwner = 8;

template <class Peer>
class PeerTable {
public:
    using Ptr = std::shared_ptr<Peer>;

    // What an offer would do to the peers: the owner's peers it takes the place of, the peers of
    // others that give way to it (Admit only), and whether it stays within its owner's bound and
    // its share of the places.
    enum class Bound { None, Owner, Share };
    struct Admission {
        bool admitted = false;
        Bound refused_by = Bound::None;  // the bound it would pass, when not admitted
        // Bound::Share: whose part it holds ("address" or "account") and that part.
        const char* share_held_by = "";
        std::uint64_t part = 0;
        std::vector<Ptr> replaced;
        std::vector<Ptr> gave_way;
    };

    // places: the peers all owners may hold together (0: no bound).
    explicit PeerTable(std::size_t per_owner = kPeersPerOwner, std::uint64_t places = 0)
        : per_owner_(per_owner),
          ledger_(places, Common::ShareLedger::Order::address_first, Common::ShareLedger::Ties::newest_first)
    {
    }

    // The peer is not put in: what putting it in would do (no peer gives way yet).
    Admission Check(const std::string& key, const Peer& peer) const
    {
        Admission a = OwnerCheck(key, peer);
        if (a.refused_by == Bound::None && a.replaced.empty())
            Judge(a, ledger_.Claim(peer.address, AccountOf(peer)));
        a.admitted = a.refused_by == Bound::None;
        return a;
    }

    // Puts the peer in, taking out the peers it replaces and those that give way to it (both
    // handed back for retiring), when the bounds allow; otherwise nothing changes.
    Admission Admit(const std::string& key, const Ptr& peer)
    {
        Admission a = OwnerCheck(key, *peer);
        const std::string account = AccountOf(*peer);
        if (a.refused_by == Bound::None && a.replaced.empty()) {
            const auto d = ledger_.Settle(peer->address, account, 1, [&](const Common::ShareLedger::Decision& g) {
                Ptr yields = YieldingPeer(g.address, g.account);
                if (!yields)
                    return false;
                EraseEntry(yields);
                a.gave_way.push_back(std::move(yields));
                return true;
            });
            Judge(a, d);
        }
        a.admitted = a.refused_by == Bound::None;
        if (!a.admitted)
            return a;
        for (const auto& old : a.replaced)
            EraseEntry(old);
        peers_[key] = peer;
        owners_[peer->owner].push_back(Entry{key, peer});
        holders_[HolderKey(peer->address, account)].push_back(peer);
        ledger_.Add(peer->address, account);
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
        for (const auto& e : it->second)
            out.push_back(e.peer);
        for (const auto& peer : out)
            EraseEntry(peer);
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

    // The places the address holds, and those the user holds; all the places.
    std::uint64_t HeldBy(std::string_view address) const { return ledger_.HeldBy(address); }
    std::uint64_t HeldByUser(std::int64_t user) const { return user == 0 ? 0 : ledger_.HeldByAccount(Account(user)); }
    std::uint64_t places() const { return ledger_.capacity(); }

    std::vector<Ptr> Clear()
    {
        std::vector<Ptr> out;
        out.reserve(peers_.size());
        for (const auto& [key, peer] : peers_)
            out.push_back(peer);
        for (const auto& peer : out)
            EraseEntry(peer);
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
    static std::string Account(std::int64_t user) { return user == 0 ? std::string() : std::to_string(user); }
    static std::string AccountOf(const Peer& p) { return Account(p.user); }
    static std::string HolderKey(std::string_view address, std::string_view account)
    {
        std::string key(address);
        key.push_back('\n');
        key.append(account);
        return key;
    }

    // The owner's peers the offer takes the place of, and whether it passes the owner's bound.
    Admission OwnerCheck(const std::string& key, const Peer& peer) const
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
        if (Counts(peer) && counted >= per_owner_)
            a.refused_by = Bound::Owner;
        return a;
    }

    static void Judge(Admission& a, const Common::ShareLedger::Decision& d)
    {
        if (d.verdict != Common::ShareLedger::Verdict::Refuse)
            return;
        a.refused_by = Bound::Share;
        a.share_held_by = d.refused_by;
        a.part = d.part;
    }

    // The peer of the holder that gives way: its newest receiving peer (one viewer loses one
    // stream), else its newest.
    Ptr YieldingPeer(const std::string& address, const std::string& account) const
    {
        const auto it = holders_.find(HolderKey(address, account));
        if (it == holders_.end() || it->second.empty())
            return nullptr;
        for (auto p = it->second.rbegin(); p != it->second.rend(); ++p)
            if (Receives(**p))
                return *p;
        return it->second.back();
    }

    void EraseEntry(const Ptr& peer)
    {
        auto owner = owners_.find(peer->owner);
        if (owner == owners_.end())
            return;
        auto& entries = owner->second;
        bool found = false;
        for (auto e = entries.begin(); e != entries.end(); ++e) {
            if (e->peer != peer)
                continue;
            peers_.erase(e->key);
            entries.erase(e);
            found = true;
            break;
        }
        if (entries.empty())
            owners_.erase(owner);
        if (!found)
            return;
        const std::string account = AccountOf(*peer);
        ledger_.Remove(peer->address, account);
        if (auto held = holders_.find(HolderKey(peer->address, account)); held != holders_.end()) {
            auto& list = held->second;
            for (auto p = list.rbegin(); p != list.rend(); ++p)
                if (*p == peer) {
                    list.erase(std::next(p).base());
                    break;
                }
            if (list.empty())
                holders_.erase(held);
        }
    }

    std::size_t per_owner_;
    Common::ShareLedger ledger_;
    std::unordered_map<std::string, Ptr> peers_;
    std::unordered_map<std::string, std::vector<Entry>> owners_;
    // Each holder's (address and account) peers, oldest first.
    std::unordered_map<std::string, std::vector<Ptr>> holders_;
};

}  // namespace RTC
