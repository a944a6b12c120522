#pragma once
// Limits the front end keeps across all connections: the memory held by request bodies that are
// still arriving, in all and by each source address, and the WebSocket connections of each source
// address that have not logged on. A source address is counted by its Common::LimitKey (an IPv6
// address by its /64). Shared by every session of a listener; safe to use from any thread.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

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
    // body_ceiling: bytes all unfinished bodies may hold together (0: no ceiling);
    // body_share: bytes the unfinished bodies of one address may hold together (0: no share);
    // logons_per_address: WebSocket connections per address not yet logged on (0: no limit).
    front_limits(std::uint64_t body_ceiling, std::uint64_t body_share, unsigned logons_per_address)
        : body_ceiling_(body_ceiling), body_share_(body_share), logons_per_address_(logons_per_address)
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

    class logon_claim {
    public:
        logon_claim() = default;
        logon_claim(logon_claim&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), address_(std::move(o.address_)) {}
        logon_claim& operator=(logon_claim&& o) noexcept
        {
            if (this != &o) {
                release();
                owner_ = std::exchange(o.owner_, nullptr);
                address_ = std::move(o.address_);
            }
            return *this;
        }
        ~logon_claim() { release(); }
        explicit operator bool() const { return owner_ != nullptr; }
        void release()
        {
            if (auto* o = std::exchange(owner_, nullptr))
                o->give_back_logon(address_);
        }

    private:
        friend class front_limits;
        logon_claim(front_limits* owner, std::string address) : owner_(owner), address_(std::move(address)) {}
        front_limits* owner_ = nullptr;
        std::string address_;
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
    logon_claim claim_logon(std::string_view address)
    {
        std::string key = Common::LimitKey(address);
        std::lock_guard lock(mutex_);
        unsigned& n = pending_logons_[key];
        if (logons_per_address_ != 0 && n >= logons_per_address_) {
            if (n == 0)
                pending_logons_.erase(key);
            return {};
        }
        ++n;
        return logon_claim(this, std::move(key));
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

    void give_back_logon(const std::string& address)
    {
        std::lock_guard lock(mutex_);
        const auto it = pending_logons_.find(address);
        if (it != pending_logons_.end() && --it->second == 0)
            pending_logons_.erase(it);
    }

    const std::uint64_t body_ceiling_;
    const std::uint64_t body_share_;
    const unsigned logons_per_address_;
    mutable std::mutex body_mutex_;
    std::uint64_t body_bytes_ = 0;
    body_map bodies_;
    std::mutex mutex_;
    std::unordered_map<std::string, unsigned> pending_logons_;
};
