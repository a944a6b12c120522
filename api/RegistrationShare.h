#pragma once
// The self-registrations each address made within the last hour, and those under way, counted as
// the shares count a caller: an IPv6 address by its /64 and by the /56 and the /48 it lies in
// (Common::SharePrefixes: one site takes any /64 of its prefix for free, so its prefix is one
// holder), each held to the bound; a caller whose address or prefix holds its bound is refused
// until the oldest of them there is an hour old. Accounts are free to make, and each one costs a password hash
// and a row every user's directory lists. Safe to use from any thread.
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/AddressKey.h"

namespace Processor {

class RegistrationShare {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::hours kWindow{1};

    // Registrations per address and hour; 0: no bound.
    void SetLimit(unsigned per_hour)
    {
        std::lock_guard lock(mutex_);
        limit_ = per_hour;
    }
    unsigned Limit() const
    {
        std::lock_guard lock(mutex_);
        return limit_;
    }

    // A registration under way: counted once kept, given back otherwise.
    class Place {
    public:
        Place() = default;
        Place(Place&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), keys_(std::move(o.keys_)) {}
        Place& operator=(Place&&) = delete;
        ~Place()
        {
            if (owner_)
                owner_->End(keys_, false);
        }
        explicit operator bool() const { return owner_ != nullptr; }
        // The account was made: it counts for the hour.
        void Keep()
        {
            if (auto* o = std::exchange(owner_, nullptr))
                o->End(keys_, true);
        }

    private:
        friend class RegistrationShare;
        Place(RegistrationShare* owner, std::vector<std::string> keys) : owner_(owner), keys_(std::move(keys)) {}
        RegistrationShare* owner_ = nullptr;
        std::vector<std::string> keys_;  // the address's key and its prefixes
    };

    // A place for a registration of the address; empty when the address made (or is making) as
    // many within the hour as it may.
    Place Claim(std::string_view address)
    {
        std::vector<std::string> keys = Common::SharePrefixes(Common::LimitKey(address));
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        if (limit_ == 0)
            return Place(this, std::move(keys));
        if (by_address_.size() >= kSweepAt)
            Sweep(now);
        for (const std::string& key : keys) {
            const auto it = by_address_.find(key);
            if (it == by_address_.end())
                continue;
            Expire(it->second, now);
            if (it->second.made.size() + it->second.pending >= limit_)
                return {};
        }
        for (const std::string& key : keys)
            ++by_address_[key].pending;
        return Place(this, std::move(keys));
    }

private:
    struct Entry {
        std::deque<Clock::time_point> made;  // oldest first
        unsigned pending = 0;
    };
    static constexpr std::size_t kSweepAt = 4096;

    static void Expire(Entry& entry, Clock::time_point now)
    {
        while (!entry.made.empty() && now - entry.made.front() >= kWindow)
            entry.made.pop_front();
    }

    void Sweep(Clock::time_point now)
    {
        for (auto it = by_address_.begin(); it != by_address_.end();) {
            Expire(it->second, now);
            it = it->second.made.empty() && it->second.pending == 0 ? by_address_.erase(it) : std::next(it);
        }
    }

    void End(const std::vector<std::string>& keys, bool made)
    {
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        for (const std::string& key : keys) {
            const auto it = by_address_.find(key);
            if (it == by_address_.end())
                continue;  // counted with no bound
            auto& entry = it->second;
            if (entry.pending > 0)
                --entry.pending;
            if (made)
                entry.made.push_back(now);
            else if (entry.made.empty() && entry.pending == 0)
                by_address_.erase(it);
        }
    }

    mutable std::mutex mutex_;
    unsigned limit_ = 0;
    std::unordered_map<std::string, Entry> by_address_;
};

}  // namespace Processor
