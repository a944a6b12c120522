#pragma once
// The self-registrations each address (its Common::LimitKey: an IPv6 address by its /64) made
// within the last hour, and those under way: an address that holds its bound is refused until the
// oldest of them is an hour old. Accounts are free to make, and each one costs a password hash
// and a row every user's directory lists. Safe to use from any thread.
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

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
        Place(Place&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)) {}
        Place& operator=(Place&&) = delete;
        ~Place()
        {
            if (owner_)
                owner_->End(key_, false);
        }
        explicit operator bool() const { return owner_ != nullptr; }
        // The account was made: it counts for the hour.
        void Keep()
        {
            if (auto* o = std::exchange(owner_, nullptr))
                o->End(key_, true);
        }

    private:
        friend class RegistrationShare;
        Place(RegistrationShare* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
        RegistrationShare* owner_ = nullptr;
        std::string key_;
    };

    // A place for a registration of the address; empty when the address made (or is making) as
    // many within the hour as it may.
    Place Claim(std::string_view address)
    {
        std::string key = Common::LimitKey(address);
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        if (limit_ == 0)
            return Place(this, std::move(key));
        if (by_address_.size() >= kSweepAt)
            Sweep(now);
        auto& entry = by_address_[key];
        Expire(entry, now);
        if (entry.made.size() + entry.pending >= limit_) {
            if (entry.made.empty() && entry.pending == 0)
                by_address_.erase(key);
            return {};
        }
        ++entry.pending;
        return Place(this, std::move(key));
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

    void End(const std::string& key, bool made)
    {
        std::lock_guard lock(mutex_);
        const auto it = by_address_.find(key);
        if (it == by_address_.end())
            return;  // counted with no bound
        auto& entry = it->second;
        if (entry.pending > 0)
            --entry.pending;
        if (made)
            entry.made.push_back(Clock::now());
        else if (entry.made.empty() && entry.pending == 0)
            by_address_.erase(it);
    }

    mutable std::mutex mutex_;
    unsigned limit_ = 0;
    std::unordered_map<std::string, Entry> by_address_;
};

}  // namespace Processor
