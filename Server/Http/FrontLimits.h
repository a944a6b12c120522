#pragma once
// Limits the front end keeps across all connections: the memory held by request bodies that are
// still arriving, in all and by each source address; the WebSocket connections not logged on and
// the control sessions logged on, all addresses together, shared out by the rule of
// Common::ShareLedger (one address may hold them all while nobody else asks; once they are all
// held, a newcomer below its equal part takes the place of the oldest connection of the holder
// the rule names, which is closed and told so; one at its part is refused): the connections not
// logged on by address (an IPv6 one by its /48, /56 and /64), the one that has waited longest to
// log on giving way when each holds one, never one whose logon runs, and an address at its part
// taking the place of its own oldest that sent no logon; the sessions, held for good, by account
// first, then address, taken only from an account holding more than its part and more than
// kSessionsKeptPerAccount, so that an office's users holding two sessions each keep them while an
// attacker's free accounts hold dozens, and a newcomer where each holds one or two is refused; the
// media and blob channels of each control session (counted by the session's token,
// which each channel presents: a new one past the bound takes the place of the session's own
// oldest); and the account a credential check counts under in its line (a check naming an account
// from an address that never logged on to it counts under the account's strangers, so that
// guesses at an account never take its owner's part). A source address is counted by its
// Common::LimitKey (an IPv6 address by its /64, within its /56 and /48), an account by its login.
// Shared by every session of a listener; safe to use from any thread.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/AddressKey.h"
#include "foundation/Lookalike.h"
#include "foundation/Shares.h"

// The largest request body the front end reads.
inline constexpr std::uint64_t kRequestBodyLimit = 8388608;

// The share of the body memory one address may hold: an eighth of the ceiling, and at least room
// for one body of the largest size (the whole ceiling when it is smaller). 0 (no share) without a
// ceiling.
inline std::uint64_t body_share_of(std::uint64_t ceiling)
{
    const std::uint64_t eighth = ceiling / 8, one_body = ceiling < kRequestBodyLimit ? ceiling : kRequestBodyLimit;
    return eighth > one_body ? eighth : one_body;
}

class front_limits {
private:
    struct address_bodies {
        std::uint64_t bytes = 0;
        unsigned claims = 0;
    };
    using body_map = std::unordered_map<std::string, address_bodies>;
    struct units;

public:
    // The control sessions an account keeps whatever other accounts claim (its devices): another
    // account's newcomer takes the place only of a session beyond them.
    static constexpr std::uint64_t kSessionsKeptPerAccount = 2;

    // How many of each kind all addresses may hold together (0: no bound): WebSocket connections
    // not yet logged on, control sessions logged on; and the media and blob channels of one
    // control session.
    struct key_limits {
        unsigned pending_logons = 0;
        unsigned sessions = 0;
        unsigned channels_per_session = 0;
    };

    // What a unit that gives way to a newcomer is told (outside every lock), with why for its log
    // line: its connection is to be closed.
    using give_way_fn = std::function<void(const std::string& why)>;

    // When a channel's claim that finds its session's channels all held makes the oldest give way:
    // at once, or only once the claim is settled (its logon proved good).
    enum class displace { now, once_settled };

    // body_ceiling: bytes all unfinished bodies may hold together (0: no ceiling);
    // body_share: bytes the unfinished bodies of one address may hold together (0: no share).
    front_limits(std::uint64_t body_ceiling, std::uint64_t body_share, key_limits keys)
        : body_ceiling_(body_ceiling), body_share_(body_share), keys_(keys),
          pending_(keys.pending_logons, "connections not logged on", Common::ShareLedger::Order::address_first,
                   Common::ShareLedger::Ties::oldest_first),
          sessions_(keys.sessions, "sessions", Common::ShareLedger::Order::account_first,
                    Common::ShareLedger::Ties::newest_first, kSessionsKeptPerAccount),
          channels_(0, "channels", Common::ShareLedger::Order::address_first, Common::ShareLedger::Ties::oldest_first)
    {
    }

    // A claim on body memory for one body of an address, which grows as the body arrives; given
    // back by release() or when it ends. Empty (false) when the claim was refused.
    class body_claim {
    public:
        body_claim() = default;
        body_claim(body_claim&& o) noexcept
            : owner_(std::exchange(o.owner_, nullptr)), entry_(o.entry_), bytes_(o.bytes_)
        {
        }
        body_claim& operator=(body_claim&& o) noexcept
        {
            if (this != &o) {
                release();
                owner_ = std::exchange(o.owner_, nullptr);
                entry_ = o.entry_;
                bytes_ = o.bytes_;
            }
            return *this;
        }
        ~body_claim() { release(); }
        explicit operator bool() const { return owner_ != nullptr; }
        std::uint64_t bytes() const { return owner_ ? bytes_ : 0; }
        // Holds `total` bytes from now on; false (nothing changed) when the ceiling or the
        // address's share has no room for the difference.
        bool grow(std::uint64_t total) { return owner_ && (total <= bytes_ || owner_->grow(*this, total)); }
        void release()
        {
            if (auto* o = std::exchange(owner_, nullptr))
                o->give_back_body(*this);
        }

    private:
        friend class front_limits;
        body_claim(front_limits* owner, body_map::value_type* entry, std::uint64_t bytes)
            : owner_(owner), entry_(entry), bytes_(bytes)
        {
        }
        front_limits* owner_ = nullptr;
        body_map::value_type* entry_ = nullptr;  // the address's totals (nodes stay put)
        std::uint64_t bytes_ = 0;
    };

    // One connection's place among those of its kind, given back by release() or when it ends
    // (nothing then, when it gave way to a newcomer). Empty (false) when it was refused. A claim
    // made with `displace::once_settled` that found every place held and someone to give way holds
    // no place yet: settle() takes it, and only then does anyone give way, so a logon that fails
    // closes nobody's connection.
    class unit_claim {
    public:
        unit_claim() = default;
        unit_claim(unit_claim&& o) noexcept
            : owner_(std::exchange(o.owner_, nullptr)), units_(o.units_), id_(o.id_),
              pending_address_(std::move(o.pending_address_)), pending_give_way_(std::move(o.pending_give_way_))
        {
        }
        unit_claim& operator=(unit_claim&& o) noexcept
        {
            if (this != &o) {
                release();
                owner_ = std::exchange(o.owner_, nullptr);
                units_ = o.units_;
                id_ = o.id_;
                pending_address_ = std::move(o.pending_address_);
                pending_give_way_ = std::move(o.pending_give_way_);
            }
            return *this;
        }
        ~unit_claim() { release(); }
        explicit operator bool() const { return owner_ != nullptr; }
        void release()
        {
            pending_give_way_ = nullptr;
            if (auto* o = std::exchange(owner_, nullptr); o && id_ != 0)
                o->give_back(*units_, id_);
        }
        // Whether it waits for settle() to take its place.
        bool pending() const { return owner_ && id_ == 0; }
        // A connection not logged on whose logon runs (from when it is read to its answer): it gives
        // way to nobody meanwhile; one that sent none, or whose logon failed, does.
        void logon_runs(bool runs)
        {
            if (owner_ && id_ != 0)
                owner_->set_running(*units_, id_, runs);
        }
        // Takes the place of a pending claim, whoever holds the most giving way now; false (and
        // empty from now on) when it is refused meanwhile, with why in `why`. True for any other.
        bool settle(std::string& why)
        {
            if (!pending())
                return true;
            unit_claim taken = owner_->claim(*units_, std::move(pending_address_), {}, std::move(pending_give_way_),
                                             why, displace::now);
            owner_ = nullptr;
            if (!taken)
                return false;
            *this = std::move(taken);
            return true;
        }
    private:
        friend class front_limits;
        unit_claim(front_limits* owner, units* u, std::uint64_t id) : owner_(owner), units_(u), id_(id) {}
        front_limits* owner_ = nullptr;
        units* units_ = nullptr;
        std::uint64_t id_ = 0;  // 0: pending
        std::string pending_address_;
        give_way_fn pending_give_way_;
    };
    using logon_claim = unit_claim;

    // Claims `bytes` of body memory for a body from the address; refused when the ceiling or the
    // address's share would be passed.
    body_claim claim_body(std::string_view address, std::uint64_t bytes)
    {
        std::string key = Common::LimitKey(address);
        std::lock_guard lock(body_mutex_);
        const auto found = bodies_.find(key);
        if (!fits(found == bodies_.end() ? 0 : found->second.bytes, bytes))
            return {};
        auto& entry = found == bodies_.end() ? *bodies_.try_emplace(std::move(key)).first : *found;
        entry.second.bytes += bytes;
        ++entry.second.claims;
        body_bytes_ += bytes;
        return body_claim(this, &entry, bytes);
    }

    // Claims a place for a WebSocket connection of the address not yet logged on (held until it
    // logs on or ends): while they are not all held it is taken; else one of the holder the rule
    // names gives way (`give_way` of its oldest whose logon does not run is called: with one each,
    // the connection that has had the longest to log on), or, when the address holds its part
    // already, its own oldest such; with none, it is refused with why in `why`.
    logon_claim claim_logon(std::string_view address, give_way_fn give_way, std::string& why)
    {
        return claim(pending_, Common::LimitKey(address), {}, std::move(give_way), why, displace::now);
    }

    // Claims a place for a control session of the account from the address, once its logon's
    // credentials proved good (held while the session lasts): shared by account first, then by
    // address, the oldest session of the holder the rule names giving way (only of an account
    // holding more than its part and more than kSessionsKeptPerAccount); refused, with why in
    // `why`, when the account holds its part already or nobody holds more.
    unit_claim claim_session(std::string_view address, std::string_view account, give_way_fn give_way,
                             std::string& why)
    {
        return claim(sessions_, Common::LimitKey(address), std::string(account), std::move(give_way), why,
                     displace::now);
    }

    // Claims a place for a media or blob channel of the control session whose token it presents
    // (taken as its logon begins, held while it lasts): past the session's bound, the session's own
    // oldest channel gives way (a channel whose connection died unseen, or one the session opened
    // again); never refused.
    unit_claim claim_channel(std::string_view token, give_way_fn give_way, displace when = displace::now)
    {
        std::string why;
        return claim(channels_, std::string(token), {}, std::move(give_way), why, when);
    }

    // The account a credential check naming `login` from the address counts under in its line: the
    // login when the address logged on to it lately, else the login's strangers (one account for
    // all of them). Empty when it names none. The login is taken composed
    // (Common::ComposedLogin), as the registry finds its account: the ways of typing one name are
    // one account here too.
    std::string check_account(std::string_view address, std::string_view typed) const
    {
        if (typed.empty())
            return {};
        std::string login = Common::ComposedLogin(typed);
        const std::string key = Common::LimitKey(address);
        std::lock_guard lock(mutex_);
        if (knows(login, key))
            return login;
        std::string strangers(1, '\n');
        strangers += login;
        return strangers;
    }

    // The address logged on to the account: from now on its checks of the account are no
    // stranger's. An account remembers its last few addresses, and the front end at most so many
    // accounts (those that logged on longest ago are forgotten first). At a start the hub's stored
    // record of them is noted, oldest first.
    void note_logon(std::string_view address, std::string_view login)
    {
        if (login.empty())
            return;
        const std::string account = Common::ComposedLogin(login);
        std::string key = Common::LimitKey(address);
        std::lock_guard lock(mutex_);
        auto found = known_.find(account);
        if (found == known_.end()) {
            while (known_.size() >= kKnownAccounts && !known_order_.empty()) {
                known_.erase(known_order_.front());
                known_order_.pop_front();
            }
            found = known_.try_emplace(account).first;
            known_order_.push_back(found->first);
            found->second.at = std::prev(known_order_.end());
        } else {
            // Logged on again: the most recent of all.
            known_order_.splice(known_order_.end(), known_order_, found->second.at);
        }
        auto& addresses = found->second.addresses;
        addresses.erase(std::remove(addresses.begin(), addresses.end(), key), addresses.end());
        if (addresses.size() >= kKnownAddressesPerAccount)
            addresses.erase(addresses.begin());
        addresses.push_back(std::move(key));
    }

    const key_limits& limits() const { return keys_; }
    // Connections not logged on, and control sessions, held in all, by the address and by the
    // account.
    std::uint64_t pending_logons() const { return held(pending_, {}); }
    std::uint64_t pending_logons(std::string_view address) const { return held(pending_, Common::LimitKey(address)); }
    std::uint64_t sessions() const { return held(sessions_, {}); }
    std::uint64_t sessions(std::string_view address) const { return held(sessions_, Common::LimitKey(address)); }
    std::uint64_t sessions_of(std::string_view account) const
    {
        std::lock_guard lock(mutex_);
        return sessions_.ledger.HeldByAccount(account);
    }

    // Body memory held in all, and by the address (its key).
    std::uint64_t body_bytes() const
    {
        std::lock_guard lock(body_mutex_);
        return body_bytes_;
    }
    std::uint64_t body_bytes(std::string_view address) const
    {
        const std::string key = Common::LimitKey(address);
        std::lock_guard lock(body_mutex_);
        const auto it = bodies_.find(key);
        return it == bodies_.end() ? 0 : it->second.bytes;
    }

private:
    // One connection holding a place.
    struct unit {
        std::string address;  // for channels: the session's token
        std::string account;
        give_way_fn give_way;
        bool running = false;  // a connection not logged on whose logon runs
    };
    // The places of one kind: counted by address and account in the ledger (channels: by the
    // session's token alone), and each holder's units oldest first.
    struct units {
        units(std::uint64_t capacity, const char* what, Common::ShareLedger::Order order,
              Common::ShareLedger::Ties ties, std::uint64_t account_floor = 0)
            : ledger(capacity, order, ties, account_floor), what(what)
        {
        }
        Common::ShareLedger ledger;
        const char* what;
        std::uint64_t next_id = 0;
        std::unordered_map<std::uint64_t, unit> by_id;
        std::unordered_map<std::string, std::set<std::uint64_t>> by_holder;  // by holder_key
    };
    static std::string holder_key(std::string_view address, std::string_view account)
    {
        std::string key(address);
        key += '\n';
        key += account;
        return key;
    }

    // Whether `more` bytes fit beside what all bodies and the address's bodies hold.
    bool fits(std::uint64_t address_held, std::uint64_t more) const
    {
        if (body_ceiling_ != 0 && (more > body_ceiling_ || body_bytes_ > body_ceiling_ - more))
            return false;
        return body_share_ == 0 || (more <= body_share_ && address_held <= body_share_ - more);
    }

    bool grow(body_claim& claim, std::uint64_t total)
    {
        std::lock_guard lock(body_mutex_);
        const std::uint64_t more = total - claim.bytes_;
        if (!fits(claim.entry_->second.bytes, more))
            return false;
        claim.entry_->second.bytes += more;
        body_bytes_ += more;
        claim.bytes_ = total;
        return true;
    }

    void give_back_body(const body_claim& claim)
    {
        std::lock_guard lock(body_mutex_);
        body_bytes_ -= claim.bytes_;
        auto& held = claim.entry_->second;
        held.bytes -= claim.bytes_;
        if (--held.claims == 0)
            bodies_.erase(bodies_.find(claim.entry_->first));
    }

    // A place for a unit of the address (channels: of the token) and account; what gives way to
    // it is told outside the lock. With displace::once_settled, a claim that would make someone
    // give way comes back pending instead.
    unit_claim claim(units& u, std::string address, std::string account, give_way_fn give_way, std::string& why,
                     displace when)
    {
        std::vector<std::pair<give_way_fn, std::string>> gave_way;
        unit_claim out;
        {
            std::lock_guard lock(mutex_);
            if (when == displace::once_settled && would_displace(u, address, account)) {
                out = unit_claim(this, &u, 0);
                out.pending_address_ = std::move(address);
                out.pending_give_way_ = std::move(give_way);
                return out;
            }
            if (&u == &channels_)
                make_room_among_own(u, holder_key(address, account), gave_way);
            else
                make_room(u, address, account, gave_way, why);
            if (why.empty()) {
                const std::uint64_t id = ++u.next_id;
                u.ledger.Add(address, account);
                u.by_holder[holder_key(address, account)].insert(id);
                u.by_id.emplace(id, unit{std::move(address), std::move(account), std::move(give_way)});
                out = unit_claim(this, &u, id);
            }
        }
        return finish(gave_way, std::move(out));
    }

    // Under mutex_: whether a unit of the address and account would make another give way.
    bool would_displace(const units& u, std::string_view address, std::string_view account) const
    {
        if (&u == &channels_) {
            const auto own = u.by_holder.find(holder_key(address, account));
            return keys_.channels_per_session != 0 && own != u.by_holder.end() &&
                   own->second.size() >= keys_.channels_per_session;
        }
        return u.ledger.Claim(address, account).verdict == Common::ShareLedger::Verdict::GiveWay;
    }

    // Under mutex_: the holder's own oldest units give way until it holds less than its bound.
    void make_room_among_own(units& u, const std::string& key, std::vector<std::pair<give_way_fn, std::string>>& gave_way)
    {
        const unsigned bound = keys_.channels_per_session;
        for (auto own = u.by_holder.find(key); bound != 0 && own != u.by_holder.end() && own->second.size() >= bound;
             own = u.by_holder.find(key))
            gave_way.emplace_back(take(u, *own->second.begin()),
                                  "a newer channel of its session took its place (a session holds " +
                                      std::to_string(bound) + ")");
    }

    // Under mutex_: room for one more unit of the address and account, the oldest unit of the
    // holder the rule names giving way each time; `why` says why there is none.
    void make_room(units& u, std::string_view address, std::string_view account,
                   std::vector<std::pair<give_way_fn, std::string>>& gave_way, std::string& why)
    {
        const auto d = u.ledger.Settle(address, account, 1, [&](const Common::ShareLedger::Decision& g) {
            const std::uint64_t id = oldest_that_may_go(u, holder_key(g.address, g.account));
            if (id == 0)
                return false;
            gave_way.emplace_back(take(u, id), std::string("its place among the ") + u.what + " went to a newcomer (" +
                                                   g.most + " held the most: " + std::to_string(g.most_held) +
                                                   " of " + std::to_string(u.ledger.capacity()) + ")");
            return true;
        });
        if (d.verdict != Common::ShareLedger::Verdict::Refuse)
            return;
        // A connection of an address that holds its part takes the place of its own address's
        // oldest that sent no logon: a user who opens the page again is never kept out by those of
        // his office that only opened it.
        if (&u == &pending_) {
            if (const std::uint64_t own = oldest_that_may_go(u, holder_key(address, account)); own != 0) {
                gave_way.emplace_back(take(u, own), std::string("its place among the ") + u.what +
                                                        " went to a newer connection of its address (" +
                                                        d.Text() + ")");
                return;
            }
        }
        why = std::string("the ") + u.what + " are all held (" + std::to_string(u.ledger.capacity()) + ") and " +
              d.Text();
    }

    // Under mutex_: the holder's oldest unit that may give way (a connection whose logon runs does
    // not); 0 when none.
    static std::uint64_t oldest_that_may_go(const units& u, const std::string& key)
    {
        const auto holder = u.by_holder.find(key);
        if (holder == u.by_holder.end())
            return 0;
        for (const std::uint64_t id : holder->second)
            if (const auto it = u.by_id.find(id); it != u.by_id.end() && !it->second.running)
                return id;
        return 0;
    }

    void set_running(units& u, std::uint64_t id, bool runs)
    {
        std::lock_guard lock(mutex_);
        if (const auto it = u.by_id.find(id); it != u.by_id.end())
            it->second.running = runs;
    }

    static unit_claim finish(std::vector<std::pair<give_way_fn, std::string>>& gave_way, unit_claim out)
    {
        for (auto& [fn, text] : gave_way)
            if (fn)
                fn(text);
        return out;
    }

    // Under mutex_: the unit leaves its place; what it was to be told when it gives way.
    give_way_fn take(units& u, std::uint64_t id)
    {
        const auto it = u.by_id.find(id);
        if (it == u.by_id.end())
            return {};
        unit& x = it->second;
        u.ledger.Remove(x.address, x.account);
        const auto holder = u.by_holder.find(holder_key(x.address, x.account));
        if (holder != u.by_holder.end()) {
            holder->second.erase(id);
            if (holder->second.empty())
                u.by_holder.erase(holder);
        }
        give_way_fn fn = std::move(x.give_way);
        u.by_id.erase(it);
        return fn;
    }

    void give_back(units& u, std::uint64_t id)
    {
        give_way_fn dropped;
        {
            std::lock_guard lock(mutex_);
            dropped = take(u, id);
        }
        // Destroyed outside the lock: it may hold the last reference to a session.
    }

    std::uint64_t held(const units& u, std::string_view address) const
    {
        std::lock_guard lock(mutex_);
        return address.empty() ? u.ledger.Held() : u.ledger.HeldBy(address);
    }

    // Under mutex_: whether the address (its key) logged on to the account.
    bool knows(std::string_view account, std::string_view address_key) const
    {
        const auto it = known_.find(account);
        return it != known_.end() && std::find(it->second.addresses.begin(), it->second.addresses.end(),
                                               address_key) != it->second.addresses.end();
    }

    const std::uint64_t body_ceiling_;
    const std::uint64_t body_share_;
    const key_limits keys_;
    mutable std::mutex body_mutex_;
    std::uint64_t body_bytes_ = 0;
    body_map bodies_;
    static constexpr std::size_t kKnownAccounts = 65536;
    static constexpr std::size_t kKnownAddressesPerAccount = 8;

    struct text_hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    mutable std::mutex mutex_;  // guards the units and the addresses below
    units pending_;
    units sessions_;
    units channels_;
    // The addresses (keys) each account logged on from lately, the most recent last, and the
    // accounts in the order they last logged on.
    struct known_account {
        std::vector<std::string> addresses;
        std::list<std::string>::iterator at;  // its place in known_order_
    };
    std::unordered_map<std::string, known_account, text_hash, std::equal_to<>> known_;
    std::list<std::string> known_order_;
};
