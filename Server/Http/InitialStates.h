#pragma once
// The lists of logons' initial states (IWSSession::write_initial) that sessions have yet to
// write, held once for the whole front end: a text equal to one some session still holds is shared
// with it (the sessions of one account, users who see the same lists), and the texts held
// together stay within a ceiling. A text is given back when the last session holding it has
// written it or ended. Safe from any thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

class initial_states : public std::enable_shared_from_this<initial_states> {
public:
    // ceiling: bytes the texts held may take together (0: no ceiling).
    explicit initial_states(std::uint64_t ceiling) : ceiling_(ceiling) {}

    // The text, shared with an equal one still held, or held anew; null when it does not fit
    // beside what is held (nothing is kept then).
    std::shared_ptr<const std::string> hold(std::string&& text)
    {
        const std::size_t hash = std::hash<std::string_view>{}(text);
        // The last holder of a text gives its bytes back without the lock (a candidate let go
        // here may be it).
        std::shared_ptr<const std::string> candidate;
        std::lock_guard lock(mutex_);
        const auto [first, last] = texts_.equal_range(hash);
        for (auto it = first; it != last; ++it) {
            candidate = it->second.lock();
            if (candidate && *candidate == text)
                return candidate;
        }
        const std::uint64_t size = text.size();
        const std::uint64_t held = bytes_.load(std::memory_order_relaxed);
        if (ceiling_ != 0 && (size > ceiling_ || held > ceiling_ - size))
            return nullptr;
        if (++holds_ % 64 == 0)
            forget_expired();
        bytes_.fetch_add(size, std::memory_order_relaxed);
        std::shared_ptr<const std::string> kept(new std::string(std::move(text)),
                                                [self = shared_from_this(), size](const std::string* t) {
                                                    self->bytes_.fetch_sub(size, std::memory_order_relaxed);
                                                    delete t;
                                                });
        texts_.emplace(hash, kept);
        return kept;
    }

    // Bytes of the texts held now.
    std::uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
    std::uint64_t ceiling() const { return ceiling_; }

private:
    // Under the lock: the entries of texts given back go.
    void forget_expired()
    {
        for (auto it = texts_.begin(); it != texts_.end();)
            it = it->second.expired() ? texts_.erase(it) : std::next(it);
    }

    const std::uint64_t ceiling_;
    std::mutex mutex_;
    std::atomic<std::uint64_t> bytes_{0};
    std::uint64_t holds_ = 0;
    std::unordered_multimap<std::size_t, std::weak_ptr<const std::string>> texts_;  // by the text's hash
};
