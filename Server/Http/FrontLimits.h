#pragma once
// Limits the front end keeps across all connections: the memory held by request bodies that are
// still arriving, and the WebSocket connections of each source address that have not logged on.
// Shared by every session of a listener; safe to use from any thread.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

class front_limits {
public:
    // body_ceiling: bytes all unfinished bodies may hold together (0: no ceiling);
    // logons_per_address: WebSocket connections per address not yet logged on (0: no limit).
    front_limits(std::uint64_t body_ceiling, unsigned logons_per_address)
        : body_ceiling_(body_ceiling), logons_per_address_(logons_per_address)
    {
    }

    // A claim on a share of the body memory, or on one pre-logon slot of an address; given back
    // by release() or when it ends. Empty (false) when the claim was refused.
    class body_claim {
    public:
        body_claim() = default;
        body_claim(body_claim&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), bytes_(o.bytes_) {}
        body_claim& operator=(body_claim&& o) noexcept
        {
            if (this != &o) {
                release();
                owner_ = std::exchange(o.owner_, nullptr);
                bytes_ = o.bytes_;
            }
            return *this;
        }
        ~body_claim() { release(); }
        explicit operator bool() const { return owner_ != nullptr; }
        void release()
        {
            if (auto* o = std::exchange(owner_, nullptr))
                o->body_bytes_.fetch_sub(bytes_);
        }

    private:
        friend class front_limits;
        body_claim(front_limits* owner, std::uint64_t bytes) : owner_(owner), bytes_(bytes) {}
        front_limits* owner_ = nullptr;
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

    // Claims `bytes` of body memory; refused when the ceiling would be passed.
    body_claim claim_body(std::uint64_t bytes)
    {
        std::uint64_t held = body_bytes_.load();
        do {
            if (body_ceiling_ != 0 && (bytes > body_ceiling_ || held > body_ceiling_ - bytes))
                return {};
        } while (!body_bytes_.compare_exchange_weak(held, held + bytes));
        return body_claim(this, bytes);
    }

    // Claims a pre-logon slot of the address; refused when it holds all it may.
    logon_claim claim_logon(const std::string& address)
    {
        std::lock_guard lock(mutex_);
        unsigned& n = pending_logons_[address];
        if (logons_per_address_ != 0 && n >= logons_per_address_) {
            if (n == 0)
                pending_logons_.erase(address);
            return {};
        }
        ++n;
        return logon_claim(this, address);
    }

    std::uint64_t body_bytes() const { return body_bytes_.load(); }

private:
    void give_back_logon(const std::string& address)
    {
        std::lock_guard lock(mutex_);
        const auto it = pending_logons_.find(address);
        if (it != pending_logons_.end() && --it->second == 0)
            pending_logons_.erase(it);
    }

    const std::uint64_t body_ceiling_;
    const unsigned logons_per_address_;
    std::atomic<std::uint64_t> body_bytes_{0};
    std::mutex mutex_;
    std::unordered_map<std::string, unsigned> pending_logons_;
};
