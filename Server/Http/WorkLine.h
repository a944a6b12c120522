#pragma once
// The line in front of a worker pool, where the work of the users who share the pool waits (the
// credential checks in front of theirs; the client commands and HTTP requests in front of the
// worker pool). Both its places and its threads are shared by the rule of Common::ShareLedger.
//
// Places: at most `queue_limit` places are held by waiting jobs; the bound only keeps what waiting
// jobs hold in memory, set so that a burst of honest work (thousands of logons after a restart)
// waits rather than being refused. A place holds a job of up to place_bytes() (the line's bytes,
// at least kLineBytes, over its places); a bigger job takes as many places as its bytes fill, so
// that what waits is bounded in bytes as well as in count, and shared as the places are. While
// there is room a job takes its places, however many its address (its
// Common::LimitKey) and account hold: one address alone may fill the line. Once it is full, the
// ledger settles the claim (ShareLedger::Settle): a job below its equal part takes the place of the
// newest waiting job of the holder the rule names (the address holding the most, by its prefixes
// for an IPv6 one, and there the account holding the most; with one each, the job that has waited
// longest); that job gives way: it is told so (its gave_way), never run. A job that may not be
// refused never gives way, and the rule looks further. A job of an address or account that holds
// its part already is refused, unless one of the newest jobs its address and account have waiting
// is of a client that is gone (one who dropped a logon and tries again): that one leaves the line
// for it.
//
// Threads: each address has a line of its own, first in first out. When a thread of the pool is
// free, the address whose jobs run on the fewest threads hands over its oldest job, counted by the
// same prefixes as the places (an IPv6 one by its /48, then its /56, then its /64: one site's
// /64s take their turns as one holder), and of those the one whose next job's account runs on the
// fewest (ShareLedger::GoesFirst); alike, the one served longest ago. In a line that puts known accounts first (the credential checks), the jobs
// naming an account their address logged on to lately and the others (strangers', and those naming
// none) take the threads in turn while both wait, each class in the order above and a known
// account's job ahead of the others in its own address's line: a known user's check waits for no
// round of guesses, nor behind the guesses that come from its own address, and a stranger's (a
// user at a new place) is never held up for good by logons of known accounts. So one address alone
// runs on every thread, and under contention each address (each account) ends with its equal part,
// a job of another address waiting for no more than the jobs running when it came.
//
// Memory: once the line has drained after jobs that held much (kTrimAfterBytes in all), the heap's
// free memory is given back to the system (malloc_trim), so that a burst's memory is not kept once
// it is gone. Safe to use from any thread.
#include <algorithm>
#include <cstddef>
#include <cstdint>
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

#include <malloc.h>

#include "foundation/AddressKey.h"
#include "foundation/Shares.h"
#include "foundation/WorkerPool.h"

class work_line {
public:
    // Why a job found no place, or lost its place to a newcomer, for the answer's log line.
    struct refusal {
        bool gave_way = false;      // it waited and its place went to a newcomer
        bool gone = false;          // with gave_way: its client is gone, its own newcomer took the place
        const char* share = "";     // refused: "address" or "account" holds its part, or "nothing" may give way
        std::string holder;         // gave way: who held the most (an address, or the prefix of one)
        std::uint64_t held = 0;     // what that held of the places
        std::uint64_t places = 0;   // the places of the line
        std::string detail;         // refused: which share holds its part, and who holds the most
        bool stopped = false;       // the line has stopped

        std::string text() const
        {
            if (stopped)
                return "the line has stopped";
            if (gone)
                return "its client is gone: its place in the full line went to its own newcomer";
            if (gave_way)
                return "its place in the full line went to a newcomer (" + holder + " held the most: " +
                       std::to_string(held) + " of " + std::to_string(places) + " places)";
            return "the line is full (" + std::to_string(places) + " places) and " + detail;
        }
    };

    // What try_post did: queued, or refused and why.
    struct posted {
        bool queued = false;
        refusal why;
        explicit operator bool() const { return queued; }
    };

    // The pool's queue must hold as many jobs as it has threads: the line hands over no more than
    // that. known_first: an address whose next job names an account it is known for (not a
    // stranger's, see front_limits::check_account) goes to a thread ahead of the others.
    work_line(Common::WorkerPool& pool, std::size_t queue_limit, bool known_first = false)
        : pool_(pool), threads_(static_cast<unsigned>(std::max(1, pool.threads()))),
          limit_(std::max<std::size_t>(1, queue_limit)),
          place_bytes_(std::max<std::size_t>(kPlaceBytes, kLineBytes / limit_)), known_first_(known_first),
          places_(limit_)
    {
    }
    work_line(const work_line&) = delete;
    work_line& operator=(const work_line&) = delete;

    // Queues the callable as a job of the address (its Common::LimitKey) and of the account (empty:
    // of none, as before a logon), holding `bytes` (the message or body it carries) while it waits.
    // Refused (the callable dropped) when the line is full and the
    // address or the account holds its part, or the line has stopped. A job that gives way to a
    // newcomer later is dropped unrun; when the callable has a member gave_way(const refusal&), it
    // is called first, outside the line's lock, on the thread that queued the newcomer. A callable
    // whose member may_give_way() says false (a command that may not be refused) never gives way;
    // one whose member gone() says true (its client is gone) gives way to a newcomer of its own
    // address and account that finds them at their part.
    template <class F>
    posted try_post(std::string_view address_key, std::string_view account, F&& f)
    {
        return try_post(address_key, account, 0, std::forward<F>(f));
    }
    template <class F>
    posted try_post(std::string_view address_key, std::string_view account, std::size_t bytes, F&& f)
    {
        struct holder final : job {
            std::decay_t<F> fn;
            explicit holder(F&& f) : fn(std::forward<F>(f)) {}
            void call() override { fn(); }
            void give_way(const refusal& why) override
            {
                if constexpr (requires(std::decay_t<F>& g) { g.gave_way(why); })
                    fn.gave_way(why);
                else
                    (void)why;
            }
            bool may_give_way() const override
            {
                if constexpr (requires(const std::decay_t<F>& g) { g.may_give_way(); })
                    return fn.may_give_way();
                else
                    return true;
            }
            bool gone() const override
            {
                if constexpr (requires(const std::decay_t<F>& g) { g.gone(); })
                    return fn.gone();
                else
                    return false;
            }
        };
        return queue(address_key, account, bytes, std::make_unique<holder>(std::forward<F>(f)));
    }

    // Drops the jobs still waiting (unrun, not told); nothing is queued from then on. The line
    // outlives the jobs that are running.
    void stop()
    {
        std::vector<std::unique_ptr<job>> dropped;
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            for (auto& [key, line] : lines_) {
                for (auto& j : line.waiting) {
                    places_.Remove(key, j->account_key(), j->places);
                    dropped.push_back(std::move(j));
                }
                line.waiting.clear();
                line.known_waiting = 0;
                line.in_turn = false;
            }
            turns_.clear();
        }
        // Destroyed outside the lock: a job may own objects whose destructors queue more work.
    }

    std::size_t places() const { return limit_; }
    // The bytes one place holds: a job holding more takes as many places as its bytes fill.
    std::size_t place_bytes() const { return place_bytes_; }
    unsigned threads() const { return threads_; }
    // Places held by waiting jobs (one each, more for a big one), in all and of one address (its key).
    std::size_t waiting() const
    {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(places_.Held());
    }
    std::size_t waiting(std::string_view address_key) const
    {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(places_.HeldBy(address_key));
    }

private:
    struct address_line;
    struct account_share;
    // One allocation per job: the pool runs it as it is.
    struct job : Common::WorkerPool::job {
        work_line* line = nullptr;
        address_line* address = nullptr;
        account_share* account = nullptr;  // null: of no account
        std::uint64_t places = 1;           // the places it holds while it waits
        std::size_t bytes = 0;              // what it holds
        bool known = false;                 // names an account its address is known for (known_first)
        virtual void call() = 0;
        virtual void give_way(const refusal& why) = 0;
        virtual bool may_give_way() const = 0;
        virtual bool gone() const = 0;
        std::string_view account_key() const;
        void run() final
        {
            struct finish {
                job& j;
                ~finish() { j.line->done(*j.address, j.account); }
            } at_end{*this};
            call();
        }
    };
    // A prefix an IPv6 address is counted within (its /48, its /56): the jobs its addresses run.
    struct prefix_share {
        unsigned running = 0;
        std::size_t lines = 0;  // address lines counted within it
    };
    struct address_line {
        const std::string* key = nullptr;  // its key in lines_ (nodes stay put)
        std::vector<prefix_share*> prefixes;  // widest first (none for an IPv4 address)
        std::deque<std::unique_ptr<job>> waiting;
        std::size_t known_waiting = 0;  // of them, known accounts' (known_first)
        unsigned running = 0;
        std::uint64_t served = 0;  // when it last handed a job over (0: never)
        bool in_turn = false;      // in turns_
    };
    struct account_share {
        const std::string* key = nullptr;  // its key in accounts_ (nodes stay put)
        unsigned running = 0;
        std::size_t held = 0;  // its jobs waiting or running
    };
    struct key_hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
    };
    template <class T>
    using keyed = std::unordered_map<std::string, T, key_hash, std::equal_to<>>;

    posted queue(std::string_view address_key, std::string_view account, std::size_t bytes, std::unique_ptr<job> j)
    {
        std::vector<std::pair<std::unique_ptr<job>, refusal>> gave_way;
        posted out;
        j->bytes = bytes;
        j->places = std::min<std::uint64_t>(limit_, std::max<std::uint64_t>(1, (bytes + place_bytes_ - 1) / place_bytes_));
        {
            std::lock_guard lock(mutex_);
            out = place(address_key, account, std::move(j), gave_way);
        }
        // Outside the lock: what gave way is told, then dropped (its destructor may queue work).
        for (auto& [given, why] : gave_way)
            given->give_way(why);
        return out;
    }

    // Under mutex_: the job takes a place (others giving way to it), or is refused.
    posted place(std::string_view address_key, std::string_view account, std::unique_ptr<job> j,
                 std::vector<std::pair<std::unique_ptr<job>, refusal>>& gave_way)
    {
        posted out;
        out.why.places = limit_;
        if (stopped_) {
            out.why.stopped = true;
            return out;
        }
        const auto give_way = [&](const Common::ShareLedger::Decision& g) {
            std::unique_ptr<job> newest = take_newest(g.address, g.account);
            if (!newest)
                return false;  // it waits with jobs that may not be refused alone
            refusal why;
            why.gave_way = true;
            why.holder = g.most;
            why.held = g.most_held;
            why.places = limit_;
            gave_way.emplace_back(std::move(newest), std::move(why));
            return true;
        };
        auto d = places_.Settle(address_key, account, j->places, give_way);
        if (d.verdict == Common::ShareLedger::Verdict::Refuse && drop_gone(address_key, account, gave_way))
            d = places_.Settle(address_key, account, j->places, give_way);
        if (d.verdict == Common::ShareLedger::Verdict::Refuse) {
            out.why.share = d.refused_by;
            out.why.held = d.held;
            out.why.detail = d.Text();
            return out;
        }
        address_line& line = line_of(address_key);
        if (!account.empty()) {
            auto& share = entry(accounts_, account, accounts_kept_, [](const account_share& a) { return a.held == 0; });
            if (!share.key)
                share.key = &accounts_.find(account)->first;
            j->account = &share;
            ++share.held;
        }
        j->line = this;
        j->address = &line;
        j->known = known_first_ && !account.empty() && account.front() != '\n';
        line.known_waiting += j->known ? 1 : 0;
        places_.Add(address_key, account, j->places);
        passed_bytes_ += j->bytes;
        line.waiting.push_back(std::move(j));
        offer(line);
        take_due();
        out.queued = true;
        return out;
    }

    // Under mutex_: the newest waiting job of the address and account that may give way, out of
    // the line.
    std::unique_ptr<job> take_newest(std::string_view address_key, std::string_view account)
    {
        const auto found = lines_.find(address_key);
        if (found == lines_.end())
            return nullptr;
        auto& waiting = found->second.waiting;
        for (auto it = waiting.end(); it != waiting.begin();) {
            --it;
            if ((*it)->account_key() != account || !(*it)->may_give_way())
                continue;
            return take(found->second, it);
        }
        return nullptr;
    }

    // Under mutex_: of the newest kGoneLooked jobs of the address and account waiting, those whose
    // client is gone leave the line, told so; whether any did. (Looking costs a check of each
    // one's connection, so only the newest are looked at: a client that dropped a job and tries
    // again finds its own among them.)
    bool drop_gone(std::string_view address_key, std::string_view account,
                   std::vector<std::pair<std::unique_ptr<job>, refusal>>& gave_way)
    {
        const auto found = lines_.find(address_key);
        if (found == lines_.end())
            return false;
        bool dropped = false;
        std::size_t looked = 0;
        auto& waiting = found->second.waiting;
        for (std::size_t i = waiting.size(); i > 0 && looked < kGoneLooked;) {
            --i;
            const job& j = *waiting[i];
            if (j.account_key() != account)
                continue;
            ++looked;
            if (!j.may_give_way() || !j.gone())
                continue;
            refusal why;
            why.gave_way = true;
            why.gone = true;
            why.places = limit_;
            gave_way.emplace_back(take(found->second, waiting.begin() + static_cast<std::ptrdiff_t>(i)),
                                  std::move(why));
            dropped = true;
        }
        return dropped;
    }

    // Under mutex_: the waiting job out of its address's line and its places.
    std::unique_ptr<job> take(address_line& line, std::deque<std::unique_ptr<job>>::iterator it)
    {
        std::unique_ptr<job> out = std::move(*it);
        line.waiting.erase(it);
        line.known_waiting -= out->known ? 1 : 0;
        places_.Remove(*line.key, out->account_key(), out->places);
        if (out->account)
            --out->account->held;
        // An address in turn has jobs waiting (an idle entry may be dropped).
        if (line.waiting.empty() && line.in_turn) {
            line.in_turn = false;
            turns_.erase(std::find(turns_.begin(), turns_.end(), &line));
        }
        return out;
    }

    // Under mutex_: the address's line, made when missing (with the prefixes it is counted within).
    // The lines of addresses with nothing in the line are kept, as entry() keeps entries.
    address_line& line_of(std::string_view address_key)
    {
        if (const auto it = lines_.find(address_key); it != lines_.end())
            return it->second;
        if (lines_.size() >= lines_kept_) {
            std::erase_if(lines_, [&](const auto& e) {
                const address_line& l = e.second;
                if (l.running != 0 || !l.waiting.empty())
                    return false;
                for (prefix_share* p : l.prefixes)
                    --p->lines;
                return true;
            });
            std::erase_if(prefixes_, [](const auto& e) { return e.second.lines == 0; });
            lines_kept_ = std::max(kKeptEntries, 2 * lines_.size());
        }
        auto& [key, line] = *lines_.try_emplace(std::string(address_key)).first;
        line.key = &key;
        std::vector<std::string> prefixes = Common::SharePrefixes(key);
        prefixes.pop_back();  // the address's own key
        for (std::string& p : prefixes) {
            prefix_share& share = prefixes_.try_emplace(std::move(p)).first->second;
            ++share.lines;
            line.prefixes.push_back(&share);
        }
        return line;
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

    // Under mutex_: the address takes its turn when it has jobs waiting.
    void offer(address_line& line)
    {
        if (line.in_turn || line.waiting.empty())
            return;
        line.in_turn = true;
        turns_.push_back(&line);
    }

    // Under mutex_: whether the address has a job waiting of the class (named accounts it is known
    // for, or the others; without known_first every job is of the others).
    static bool has(const address_line& line, bool known)
    {
        return known ? line.known_waiting != 0 : line.waiting.size() > line.known_waiting;
    }

    // Under mutex_: the address's oldest job of the class (it has one).
    static std::deque<std::unique_ptr<job>>::iterator next(address_line& line, bool known)
    {
        auto it = line.waiting.begin();
        while ((*it)->known != known)
            ++it;
        return it;
    }

    static unsigned account_running(address_line& line, bool known)
    {
        const account_share* a = (*next(line, known))->account;
        return a ? a->running : 0;
    }

    // The jobs running of the address's holder at a level of its prefixes (0: the widest; past its
    // own prefixes, the address itself).
    static unsigned running_at(const address_line& line, std::size_t level)
    {
        return level < line.prefixes.size() ? line.prefixes[level]->running : line.running;
    }

    // Under mutex_: whether the address's next job of the class goes to a thread ahead of the
    // other address's: the one whose holder runs the fewest, level by level of their prefixes
    // (an IPv6 address's /48, /56, then its /64; an IPv4 address is its own holder at each), then
    // its next job's account.
    static bool ahead(address_line& line, address_line& other, bool known)
    {
        const std::size_t levels = std::max(line.prefixes.size(), other.prefixes.size());
        for (std::size_t level = 0; level < levels; ++level) {
            const unsigned mine = running_at(line, level), theirs = running_at(other, level);
            if (mine != theirs)
                return mine < theirs;
        }
        const unsigned account = account_running(line, known), other_account = account_running(other, known);
        if (Common::ShareLedger::GoesFirst(line.running, account, other.running, other_account))
            return true;
        if (Common::ShareLedger::GoesFirst(other.running, other_account, line.running, account))
            return false;
        return line.served < other.served;
    }

    // Under mutex_: while a thread is free, an address with jobs waiting hands over its oldest:
    // the one that runs the fewest (its next job's account the fewest among equals; alike, the one
    // served longest ago). Where the line puts known accounts first, their jobs and the others'
    // take the threads in turn while both wait, so that a known user's check waits for at most
    // one of the others', and the others are never held up for good.
    void take_due()
    {
        while (running_ < threads_ && !turns_.empty()) {
            bool known = false;
            if (known_first_) {
                bool any_known = false, any_other = false;
                for (const address_line* l : turns_) {
                    any_known = any_known || has(*l, true);
                    any_other = any_other || has(*l, false);
                }
                known = any_known && (!any_other || !last_known_);
            }
            auto chosen = turns_.end();
            for (auto it = turns_.begin(); it != turns_.end(); ++it)
                if (has(**it, known) && (chosen == turns_.end() || ahead(**it, **chosen, known)))
                    chosen = it;
            address_line& line = **chosen;
            turns_.erase(chosen);
            line.in_turn = false;
            // The pool owns the job once it takes it; it cannot end before this lock is let go.
            const auto at = next(line, known);
            job* started = at->release();
            std::unique_ptr<Common::WorkerPool::job> handed(started);
            if (!pool_.post(handed)) {
                // The pool has stopped: the job waits to be dropped with the line.
                handed.release();
                at->reset(started);
                offer(line);
                return;
            }
            line.known_waiting -= started->known ? 1 : 0;
            line.waiting.erase(at);
            last_known_ = known;
            places_.Remove(*line.key, started->account_key(), started->places);
            line.served = ++served_;
            ++line.running;
            for (prefix_share* p : line.prefixes)
                ++p->running;
            ++running_;
            if (started->account)
                ++started->account->running;
            offer(line);
        }
    }

    // A job has run: the next jobs due go to the pool.
    void done(address_line& line, account_share* account)
    {
        bool trim = false;
        {
            std::lock_guard lock(mutex_);
            --running_;
            --line.running;
            for (prefix_share* p : line.prefixes)
                --p->running;
            if (account) {
                --account->running;
                --account->held;
            }
            offer(line);
            if (!stopped_)
                take_due();
            // Drained after a burst that held much: its memory goes back to the system.
            if (running_ == 0 && places_.Held() == 0 && passed_bytes_ >= kTrimAfterBytes) {
                passed_bytes_ = 0;
                trim = true;
            }
        }
        if (trim)
            ::malloc_trim(0);
    }

    // Entries of keys with nothing in the line kept at least.
    static constexpr std::size_t kKeptEntries = 256;
    // A refused job's address and account: of their newest waiting jobs, how many are looked at
    // for a client that is gone.
    static constexpr std::size_t kGoneLooked = 8;
    // A place holds a job of at least this many bytes, and all places together at least
    // kLineBytes (a line of few places holds bigger jobs in each).
    static constexpr std::size_t kPlaceBytes = 8192;
    static constexpr std::size_t kLineBytes = std::size_t(64) << 20;
    // What jobs held since the last trim, past which a line that drains gives the heap's free
    // memory back.
    static constexpr std::size_t kTrimAfterBytes = std::size_t(32) << 20;

    Common::WorkerPool& pool_;
    const unsigned threads_;
    const std::size_t limit_;
    const std::size_t place_bytes_;
    const bool known_first_;
    mutable std::mutex mutex_;  // guards what follows
    bool last_known_ = false;   // the last job handed over named a known account
    bool stopped_ = false;
    Common::ShareLedger places_;  // the jobs waiting, by address and account
    keyed<address_line> lines_;
    keyed<prefix_share> prefixes_;  // the prefixes the lines' addresses are counted within
    std::size_t passed_bytes_ = 0;  // what the jobs queued since the last trim held
    keyed<account_share> accounts_;
    std::size_t lines_kept_ = kKeptEntries, accounts_kept_ = kKeptEntries;
    std::deque<address_line*> turns_;  // addresses with jobs waiting, each once
    unsigned running_ = 0;             // jobs handed to the pool and not yet ended
    std::uint64_t served_ = 0;         // hand-overs so far
};

inline std::string_view work_line::job::account_key() const
{
    return account && account->key ? std::string_view(*account->key) : std::string_view();
}
