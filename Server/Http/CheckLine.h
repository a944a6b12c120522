#pragma once
// The line of credential checks (password hashes, single-sign-on steps) in front of their pool.
// Each source address (its Common::LimitKey) has a line of its own, and the addresses take turns:
// when a thread of the pool is free, the next address in turn whose share is not running hands
// over its oldest check. One address runs at most `per_address` of the pool's threads at once, so
// the checks of one address, however many accounts they name, need not hold every thread, and a
// check of another address waits for no more than the checks running when it came. At most
// `queue_limit` checks wait in all; one past that is refused. Safe to use from any thread.
#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/AddressKey.h"
#include "foundation/WorkerPool.h"

class check_line {
public:
    // per_address: the threads one address's checks run on at most (0, or more than the pool
    // has: all of them).
    check_line(Common::WorkerPool& pool, std::size_t queue_limit, unsigned per_address)
        : pool_(pool), threads_(static_cast<unsigned>(std::max(1, pool.threads()))),
          per_address_(per_address == 0 ? threads_ : std::min(per_address, threads_)), limit_(queue_limit)
    {
    }
    check_line(const check_line&) = delete;
    check_line& operator=(const check_line&) = delete;

    // Queues the callable as a check of the address; false, with the callable dropped, when the
    // line is full or has stopped.
    template <class F>
    bool try_post(std::string_view address, F&& f)
    {
        struct holder final : job {
            std::decay_t<F> fn;
            explicit holder(F&& f) : fn(std::forward<F>(f)) {}
            void run() override { fn(); }
        };
        std::unique_ptr<job> j = std::make_unique<holder>(std::forward<F>(f));
        std::string key = Common::LimitKey(address);
        std::vector<due> now;
        {
            std::lock_guard lock(mutex_);
            if (stopped_ || waiting_ >= limit_)
                return false;
            auto& line = lines_[key];
            line.waiting.push_back(std::move(j));
            ++waiting_;
            if (line.waiting.size() == 1 && line.running < per_address_)
                turns_.push_back(std::move(key));
            take_due(now);
        }
        hand_over(now);
        return true;
    }

    // Drops the checks still waiting (unrun); nothing is queued from then on.
    void stop()
    {
        std::unordered_map<std::string, address_line> dropped;
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            dropped.swap(lines_);
            turns_.clear();
            waiting_ = 0;
        }
    }

    unsigned per_address() const { return per_address_; }

private:
    struct job {
        virtual ~job() = default;
        virtual void run() = 0;
    };
    struct address_line {
        std::deque<std::unique_ptr<job>> waiting;
        unsigned running = 0;
    };
    struct due {
        std::string key;
        std::unique_ptr<job> check;
    };

    // Under mutex_: the checks that may run now, taken off their lines. An address is in turns_
    // while it has checks waiting and runs less than its share.
    void take_due(std::vector<due>& out)
    {
        while (running_ < threads_ && !turns_.empty()) {
            std::string key = std::move(turns_.front());
            turns_.pop_front();
            auto& line = lines_[key];
            if (line.waiting.empty())
                continue;
            std::unique_ptr<job> check = std::move(line.waiting.front());
            line.waiting.pop_front();
            --waiting_;
            ++line.running;
            ++running_;
            if (!line.waiting.empty() && line.running < per_address_)
                turns_.push_back(key);
            out.push_back({std::move(key), std::move(check)});
        }
    }

    void hand_over(std::vector<due>& now)
    {
        for (auto& d : now) {
            std::string key = d.key;
            const bool posted = pool_.try_post([this, d = std::move(d)]() mutable {
                struct finish {
                    check_line* line;
                    std::string& key;
                    ~finish() { line->done(key); }
                } at_end{this, d.key};
                d.check->run();
            });
            if (!posted)
                done(key, false);  // the pool has stopped: the check is dropped
        }
    }

    // A check of the address has run (or was dropped): the next ones due go to the pool (unless
    // the pool refused the last one).
    void done(const std::string& key, bool more = true)
    {
        std::vector<due> now;
        {
            std::lock_guard lock(mutex_);
            --running_;
            const auto it = lines_.find(key);
            if (it != lines_.end()) {
                auto& line = it->second;
                --line.running;
                if (line.running + 1 == per_address_ && !line.waiting.empty())
                    turns_.push_back(key);
                else if (line.running == 0 && line.waiting.empty())
                    lines_.erase(it);
            }
            if (more && !stopped_)
                take_due(now);
        }
        hand_over(now);
    }

    Common::WorkerPool& pool_;
    const unsigned threads_;
    const unsigned per_address_;
    const std::size_t limit_;
    std::mutex mutex_;  // guards what follows
    bool stopped_ = false;
    std::unordered_map<std::string, address_line> lines_;
    std::deque<std::string> turns_;  // addresses whose turn comes, each at most once
    std::size_t waiting_ = 0;        // checks in the lines
    unsigned running_ = 0;           // checks handed to the pool and not yet ended
};
