#pragma once
// The line in front of a worker pool, where the work of the users who share the pool takes turns
// (the credential checks in front of theirs; the client commands and HTTP requests in front of the
// worker pool). Each source address (its Common::LimitKey) has a line of its own, and the
// addresses take turns: when a thread of the pool is free, the next address in turn whose share
// is not running hands over its oldest job. One address runs at most `per_address` of the pool's
// threads at once, and the jobs of one account, from whatever addresses, at most `per_user`: an
// address whose next job's account runs its share steps aside until a job of that account ends,
// and the other addresses go on. So neither the work of one address, however many accounts it
// names, nor that of one account, from however many addresses, holds every thread, and a job of
// another address waits for no more than the jobs running when it came. At most `queue_limit` jobs
// wait in all, and half of them for one address; one past either is refused. Safe to use from any
// thread.
#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/WorkerPool.h"

class work_line {
public:
    // per_address, per_user: the threads the jobs of one address, of one account, run on at most
    // (0, or more than the pool has: all of them). The pool's queue must hold as many jobs as it
    // has threads: the line hands over no more than that.
    work_line(Common::WorkerPool& pool, std::size_t queue_limit, unsigned per_address, unsigned per_user = 0)
        : pool_(pool), threads_(static_cast<unsigned>(std::max(1, pool.threads()))),
          per_address_(share(per_address)), per_user_(share(per_user)), limit_(queue_limit),
          address_limit_(std::max<std::size_t>(1, queue_limit / 2))
    {
    }
    work_line(const work_line&) = delete;
    work_line& operator=(const work_line&) = delete;

    // Queues the callable as a job of the address (its Common::LimitKey) and of the account (empty:
    // of none, as before a logon); false, with the callable dropped, when the line or the address's
    // part of it is full, or the line has stopped.
    template <class F>
    bool try_post(std::string_view address_key, std::string_view account, F&& f)
    {
        struct holder final : job {
            std::decay_t<F> fn;
            explicit holder(F&& f) : fn(std::forward<F>(f)) {}
            void call() override { fn(); }
        };
        return queue(address_key, account, std::make_unique<holder>(std::forward<F>(f)));
    }

    // Drops the jobs still waiting (unrun); nothing is queued from then on. The line outlives the
    // jobs that are running.
    void stop()
    {
        std::vector<std::unique_ptr<job>> dropped;
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            for (auto& [key, line] : lines_) {
                for (auto& j : line.waiting)
                    dropped.push_back(std::move(j));
                line.waiting.clear();
                line.in_turn = line.aside = false;
            }
            for (auto& [key, account] : accounts_)
                account.aside.clear();
            turns_.clear();
            waiting_ = 0;
        }
        // Destroyed outside the lock: a job may own objects whose destructors queue more work.
    }

    unsigned per_address() const { return per_address_; }
    unsigned per_user() const { return per_user_; }
    // The jobs one address may have waiting.
    std::size_t address_limit() const { return address_limit_; }

private:
    struct address_line;
    struct account_share;
    // One allocation per job: the pool runs it as it is.
    struct job : Common::WorkerPool::job {
        work_line* line = nullptr;
        address_line* address = nullptr;
        account_share* account = nullptr;  // null: of no account, or accounts take no share
        virtual void call() = 0;
        void run() final
        {
            struct finish {
                job& j;
                ~finish() { j.line->done(*j.address, j.account); }
            } at_end{*this};
            call();
        }
    };
    struct address_line {
        std::deque<std::unique_ptr<job>> waiting;
        unsigned running = 0;
        bool in_turn = false;  // in turns_
        bool aside = false;    // stepped aside for its next job's account
    };
    struct account_share {
        unsigned running = 0;
        std::size_t held = 0;  // its jobs waiting or running
        std::vector<address_line*> aside;  // the addresses that stepped aside for it
    };
    struct key_hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
    };
    template <class T>
    using keyed = std::unordered_map<std::string, T, key_hash, std::equal_to<>>;

    unsigned share(unsigned n) const { return n == 0 ? threads_ : std::min(n, threads_); }

    bool queue(std::string_view address_key, std::string_view account, std::unique_ptr<job> j)
    {
        std::lock_guard lock(mutex_);
        if (stopped_ || waiting_ >= limit_)
            return false;
        address_line& line = entry(lines_, address_key, lines_kept_, [](const address_line& l) {
            return l.running == 0 && l.waiting.empty();
        });
        if (line.waiting.size() >= address_limit_)
            return false;
        if (!account.empty() && per_user_ < threads_) {
            j->account = &entry(accounts_, account, accounts_kept_, [](const account_share& a) { return a.held == 0; });
            ++j->account->held;
        }
        j->line = this;
        j->address = &line;
        line.waiting.push_back(std::move(j));
        ++waiting_;
        offer(line);
        take_due();
        return true;
    }

    // Under mutex_: the key's entry, made when missing. The entries of keys with nothing in the
    // line are kept (a key that comes again finds its own), until they are as many as those in use.
    template <class T, class Idle>
    static T& entry(keyed<T>& map, std::string_view key, std::size_t& kept, Idle idle)
    {
        if (const auto it = map.find(key); it != map.end())
            return it->second;
        if (map.size() >= kept) {
            std::erase_if(map, [&](const auto& e) { return idle(e.second); });
            kept = std::max(kKeptEntries, 2 * map.size());
        }
        return map.try_emplace(std::string(key)).first->second;
    }

    // Under mutex_: the address takes its turn when it has jobs waiting, runs less than its share
    // and has not stepped aside.
    void offer(address_line& line)
    {
        if (line.in_turn || line.aside || line.waiting.empty() || line.running >= per_address_)
            return;
        line.in_turn = true;
        turns_.push_back(&line);
    }

    // Under mutex_: the jobs that may run now go to the pool, each address in its turn.
    void take_due()
    {
        while (running_ < threads_ && !turns_.empty()) {
            address_line& line = *turns_.front();
            turns_.pop_front();
            line.in_turn = false;
            if (line.waiting.empty() || line.running >= per_address_)
                continue;
            account_share* account = line.waiting.front()->account;
            if (account && account->running >= per_user_) {
                line.aside = true;
                account->aside.push_back(&line);
                continue;
            }
            std::unique_ptr<Common::WorkerPool::job> handed(line.waiting.front().release());
            if (!pool_.post(handed)) {
                // The pool has stopped: the job waits to be dropped with the line.
                line.waiting.front().reset(static_cast<job*>(handed.release()));
                offer(line);
                return;
            }
            line.waiting.pop_front();
            --waiting_;
            ++line.running;
            ++running_;
            if (account)
                ++account->running;
            offer(line);
        }
    }

    // A job has run: its address's and its account's share has room again, and the next jobs due
    // go to the pool.
    void done(address_line& line, account_share* account)
    {
        std::lock_guard lock(mutex_);
        --running_;
        --line.running;
        if (account) {
            --account->running;
            --account->held;
            for (address_line* aside : account->aside) {
                aside->aside = false;
                offer(*aside);
            }
            account->aside.clear();
        }
        offer(line);
        if (!stopped_)
            take_due();
    }

    // Entries of keys with nothing in the line kept at least.
    static constexpr std::size_t kKeptEntries = 256;

    Common::WorkerPool& pool_;
    const unsigned threads_;
    const unsigned per_address_;
    const unsigned per_user_;
    const std::size_t limit_;
    const std::size_t address_limit_;
    std::mutex mutex_;  // guards what follows
    bool stopped_ = false;
    keyed<address_line> lines_;
    keyed<account_share> accounts_;
    std::size_t lines_kept_ = kKeptEntries, accounts_kept_ = kKeptEntries;
    std::deque<address_line*> turns_;  // addresses whose turn comes, each at most once
    std::size_t waiting_ = 0;          // jobs in the lines
    unsigned running_ = 0;             // jobs handed to the pool and not yet ended
};
