#pragma once
// Limits the front end keeps across all connections: the memory held by request bodies that are
// still arriving, in all and by each source address; the WebSocket connections of each source
// address that have not logged on, the control sessions it holds logged on (or logging on), and
// the media and blob channels of each control session (counted by the session's token, which each
// channel presents); and the credential checks (password hashes, single-sign-on steps) each source
// address and each account has queued or running. Of an account's checks one address holds only
// a share, and the last place is kept for the addresses that logged on to the account before. A
// source address is counted by its Common::LimitKey (an IPv6 address by its /64), an account by its
// login. Shared by every session of a listener; safe to use from any thread.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/AddressKey.h"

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

public:
    // What one address, account or session may hold (0: no limit): WebSocket connections of the
    // address not yet logged on, its control sessions logged on or logging on, the credential
    // checks of the address and of the account, the channels of one control session.
    struct key_limits {
        unsigned logons_per_address = 0;
        unsigned sessions_per_address = 0;
        unsigned checks_per_address = 0;
        unsigned checks_per_account = 0;
        unsigned channels_per_session = 0;
    };

    // The places of an account's checks one address may hold: half of them (at least one).
    static unsigned account_share(unsigned per_account) { return std::max(1u, per_account / 2); }
    // The places of an account's checks the addresses that never logged on to it may hold
    // together: all but one.
    static unsigned strangers_share(unsigned per_account) { return per_account > 1 ? per_account - 1 : per_account; }

    // body_ceiling: bytes all unfinished bodies may hold together (0: no ceiling);
    // body_share: bytes the unfinished bodies of one address may hold together (0: no share).
    front_limits(std::uint64_t body_ceiling, std::uint64_t body_share, key_limits keys)
        : body_ceiling_(body_ceiling), body_share_(body_share), pending_logons_(keys.logons_per_address),
          sessions_(keys.sessions_per_address), channels_(keys.channels_per_session),
          checks_by_address_(keys.checks_per_address), checks_by_account_(keys.checks_per_account),
          checks_by_pair_(account_share(keys.checks_per_account)),
          checks_of_strangers_(strangers_share(keys.checks_per_account))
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

    // Counts of a key under a limit: pre-logon connections, logged-on sessions and credential
    // checks by address, credential checks by account.
    struct key_counts {
        explicit key_counts(unsigned limit) : limit(limit) {}
        const unsigned limit;  // 0: no limit
        std::unordered_map<std::string, unsigned> held;
    };

    // One unit of a key's count, given back by release() or when it ends. Empty (false) when it
    // was refused.
    class count_claim {
    public:
        count_claim() = default;
        count_claim(count_claim&& o) noexcept
            : owner_(std::exchange(o.owner_, nullptr)), counts_(o.counts_), key_(std::move(o.key_))
        {
        }
        count_claim& operator=(count_claim&& o) noexcept
        {
            if (this != &o) {
                release();
                owner_ = std::exchange(o.owner_, nullptr);
                counts_ = o.counts_;
                key_ = std::move(o.key_);
            }
            return *this;
        }
        ~count_claim() { release(); }
        explicit operator bool() const { return owner_ != nullptr; }
        void release()
        {
            if (auto* o = std::exchange(owner_, nullptr))
                o->give_back(*counts_, key_);
        }

    private:
        friend class front_limits;
        count_claim(front_limits* owner, key_counts* counts, std::string key)
            : owner_(owner), counts_(counts), key_(std::move(key))
        {
        }
        front_limits* owner_ = nullptr;
        key_counts* counts_ = nullptr;
        std::string key_;
    };
    using logon_claim = count_claim;

    // A credential check's place: one of its address's and, when it names one, of its account's
    // (among them one of the address's share of the account, and one of the strangers' when the
    // address never logged on to the account).
    struct check_claim {
        count_claim address, account, pair, stranger;
        explicit operator bool() const { return static_cast<bool>(address); }
    };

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

    // Claims a pre-logon slot of the address; refused when it holds all it may.
    logon_claim claim_logon(std::string_view address) { return claim(pending_logons_, Common::LimitKey(address)); }

    // Claims a place for a logged-on control session of the address (taken as its logon begins,
    // held while it lasts); refused when the address holds all it may.
    count_claim claim_session(std::string_view address) { return claim(sessions_, Common::LimitKey(address)); }

    // Claims a place for a media or blob channel of the control session whose token it presents
    // (taken as its logon begins, held while it lasts); refused when that session's channels hold
    // all they may.
    count_claim claim_channel(std::string_view token) { return claim(channels_, std::string(token)); }

    // Claims a place for a credential check of the address and of the account (its login; empty
    // when the check names none), held while the check waits and runs; refused (empty) when the
    // address holds all it may, or the account, or the address its share of the account, or the
    // strangers theirs while the address never logged on to the account.
    check_claim claim_check(std::string_view address, std::string_view account)
    {
        std::string address_key = Common::LimitKey(address);
        std::lock_guard lock(mutex_);
        if (!room(checks_by_address_, address_key))
            return {};
        check_claim c;
        if (!account.empty() && checks_by_account_.limit != 0) {
            std::string pair = pair_key(account, address_key);
            const bool stranger = !knows(account, address_key);
            if (!room(checks_by_account_, account) || !room(checks_by_pair_, pair) ||
                (stranger && !room(checks_of_strangers_, account)))
                return {};
            c.account = take(checks_by_account_, std::string(account));
            c.pair = take(checks_by_pair_, std::move(pair));
            if (stranger)
                c.stranger = take(checks_of_strangers_, std::string(account));
        }
        c.address = take(checks_by_address_, std::move(address_key));
        return c;
    }

    // The address logged on to the account: from now on its checks of the account are no
    // stranger's. An account remembers its last few addresses, and the front end at most so many
    // accounts (the oldest it remembers are forgotten first).
    void note_logon(std::string_view address, std::string_view account)
    {
        if (account.empty())
            return;
        std::string key = Common::LimitKey(address);
        std::lock_guard lock(mutex_);
        auto found = known_.find(account);
        if (found == known_.end()) {
            while (known_.size() >= kKnownAccounts && !known_order_.empty()) {
                known_.erase(known_order_.front());
                known_order_.pop_front();
            }
            found = known_.try_emplace(std::string(account)).first;
            known_order_.push_back(found->first);
        }
        auto& addresses = found->second;
        addresses.erase(std::remove(addresses.begin(), addresses.end(), key), addresses.end());
        if (addresses.size() >= kKnownAddressesPerAccount)
            addresses.erase(addresses.begin());
        addresses.push_back(std::move(key));
    }

    unsigned sessions_per_address() const { return sessions_.limit; }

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

    count_claim claim(key_counts& counts, std::string key)
    {
        std::lock_guard lock(mutex_);
        if (!room(counts, key))
            return {};
        return take(counts, std::move(key));
    }

    // Under mutex_: whether the key holds less than its limit, and one more unit of it.
    static bool room(const key_counts& counts, std::string_view key)
    {
        if (counts.limit == 0)
            return true;
        const auto it = counts.held.find(std::string(key));
        return it == counts.held.end() || it->second < counts.limit;
    }
    count_claim take(key_counts& counts, std::string key)
    {
        ++counts.held[key];
        return count_claim(this, &counts, std::move(key));
    }

    static std::string pair_key(std::string_view account, std::string_view address_key)
    {
        std::string key(account);
        key += '\n';
        key += address_key;
        return key;
    }

    // Under mutex_: whether the address (its key) logged on to the account.
    bool knows(std::string_view account, std::string_view address_key) const
    {
        const auto it = known_.find(account);
        return it != known_.end() &&
               std::find(it->second.begin(), it->second.end(), address_key) != it->second.end();
    }

    void give_back(key_counts& counts, const std::string& key)
    {
        std::lock_guard lock(mutex_);
        const auto it = counts.held.find(key);
        if (it != counts.held.end() && --it->second == 0)
            counts.held.erase(it);
    }

    const std::uint64_t body_ceiling_;
    const std::uint64_t body_share_;
    mutable std::mutex body_mutex_;
    std::uint64_t body_bytes_ = 0;
    body_map bodies_;
    static constexpr std::size_t kKnownAccounts = 65536;
    static constexpr std::size_t kKnownAddressesPerAccount = 8;

    struct text_hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    std::mutex mutex_;  // guards the counts and the addresses below
    key_counts pending_logons_;
    key_counts sessions_;
    key_counts channels_;
    key_counts checks_by_address_;
    key_counts checks_by_account_;
    key_counts checks_by_pair_;      // by account and address
    key_counts checks_of_strangers_;  // by account: those of addresses that never logged on to it
    // The addresses (keys) each account logged on from lately, and the accounts in the order
    // they were first noted.
    std::unordered_map<std::string, std::vector<std::string>, text_hash, std::equal_to<>> known_;
    std::deque<std::string> known_order_;
};
