#pragma once
// What sessions hold unwritten beyond their pending limits: the lists of logons' initial states
// (IWSSession::write_initial) and the device announcements of a conference's catch-up
// (IWSSession::write_catch_up). Held once for the whole front end: a text equal to one some session
// still holds is shared with it (the sessions of one account, users who see the same lists).
//
// The room is shared out: the texts a session holds count against its account's share, its
// address's share (by Common::LimitKey) and the ceiling for everyone (the sum of the addresses'
// holdings); a text counts once for an account or an address however many of its sessions hold
// it. A text that finds no room makes room by refusing the sessions that hold the most: past the
// account's share, the account's session holding longest; past the address's share, that of the
// account holding the most there; past the ceiling, that of the address holding the most (the
// newcomer's own counted with what it asks for, another holder first when they hold alike). The
// newcomer is refused only when the holder so chosen is itself: what others hold never refuses
// it. A refused session's texts stop counting at once; their memory follows when the session
// ends. Safe from any thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

class initial_states : public std::enable_shared_from_this<initial_states> {
public:
    // What one session holds, and how it is refused (a refused session holds nothing more).
    class holder {
    public:
        holder(std::string address, std::string account, std::function<void()> refuse)
            : address_(std::move(address)), account_(std::move(account)), refuse_(std::move(refuse))
        {
        }

    private:
        friend class initial_states;
        const std::string address_;
        const std::string account_;
        const std::function<void()> refuse_;
        // Under the owner's lock.
        std::unordered_map<const std::string*, std::size_t> texts_;
        std::uint64_t since_ = 0;  // when it began to hold (an order, not a time)
        bool refused_ = false;
    };

    // ceiling: bytes the texts held may take together; per_address, per_user: an address's and an
    // account's share (0: none).
    explicit initial_states(std::uint64_t ceiling, std::uint64_t per_address = 0, std::uint64_t per_user = 0)
        : ceiling_(ceiling), per_address_(per_address), per_user_(per_user)
    {
    }

    // The text, held for the session, shared with an equal one still held; null when it finds no
    // room (the session is then refused: nothing more is held for it). Sessions refused to make
    // room are told (their refuse), outside the lock.
    std::shared_ptr<const std::string> hold(const std::shared_ptr<holder>& h, std::string&& text)
    {
        std::vector<std::shared_ptr<holder>> refused;
        std::shared_ptr<const std::string> out = hold_locked(h, std::move(text), refused);
        for (const auto& r : refused)
            if (r->refuse_)
                r->refuse_();
        return out;
    }

    // Bytes the texts held take together, as the ceiling counts them (once per address).
    std::uint64_t bytes() const
    {
        std::lock_guard lock(mutex_);
        return total_;
    }
    // Bytes the account holds, as its share counts them.
    std::uint64_t account_bytes(const std::string& account) const
    {
        std::lock_guard lock(mutex_);
        const auto it = accounts_.find(account);
        return it == accounts_.end() ? 0 : it->second.bytes;
    }
    std::uint64_t ceiling() const { return ceiling_; }
    std::uint64_t per_address() const { return per_address_; }
    std::uint64_t per_user() const { return per_user_; }

private:
    struct share {
        std::uint64_t bytes = 0;
        std::unordered_map<const std::string*, std::size_t> texts;  // by the text: its holders here
        std::unordered_set<holder*> holders;
    };
    static bool over(std::uint64_t limit, std::uint64_t held, std::uint64_t more)
    {
        return limit != 0 && (more > limit || held > limit - more);
    }
    static std::uint64_t adds(const share* s, const std::string* text)
    {
        return s != nullptr && s->texts.count(text) != 0 ? 0 : text->size();
    }

    std::shared_ptr<const std::string> hold_locked(const std::shared_ptr<holder>& h, std::string&& text,
                                                   std::vector<std::shared_ptr<holder>>& refused)
    {
        const std::size_t hash = std::hash<std::string_view>{}(text);
        // The last holder of a text lets it go without the lock (a candidate let go here may be it).
        std::shared_ptr<const std::string> kept;
        std::lock_guard lock(mutex_);
        if (h->refused_)
            return nullptr;
        const auto [first, last] = texts_.equal_range(hash);
        for (auto it = first; it != last && !kept; ++it) {
            std::shared_ptr<const std::string> candidate = it->second.lock();
            if (candidate && *candidate == text)
                kept = std::move(candidate);
        }
        if (!kept) {
            if (over(ceiling_, 0, text.size()) || over(per_address_, 0, text.size()) ||
                over(per_user_, 0, text.size()))
                return refuse_locked(*h);
            if (++holds_ % 64 == 0)
                forget_expired();
            kept = std::make_shared<const std::string>(std::move(text));
            texts_.emplace(hash, kept);
        }
        const std::string* t = kept.get();
        for (;;) {
            share* account = find(accounts_, h->account_);
            share* address = find(addresses_, h->address_);
            const std::uint64_t account_adds = adds(account, t);
            const std::uint64_t address_adds = adds(address, t);
            std::shared_ptr<holder> victim;
            if (over(per_user_, account ? account->bytes : 0, account_adds))
                victim = longest(account, h.get());
            else if (over(per_address_, address ? address->bytes : 0, address_adds))
                victim = within(address, h, account_adds);
            else if (over(ceiling_, total_, address_adds))
                victim = within(largest_address(h, address_adds), h, account_adds);
            else
                break;
            if (!victim || victim == h)
                return refuse_locked(*h);
            drop(*victim);
            refused.push_back(std::move(victim));
        }
        if (h->texts_.empty()) {
            h->since_ = ++since_;
            holders_.emplace(h.get(), h);
        }
        if (h->texts_[t]++ == 0) {
            charge(accounts_[h->account_], t, h.get(), false);
            charge(addresses_[h->address_], t, h.get(), true);
        }
        return std::shared_ptr<const std::string>(
            t, [self = shared_from_this(), h, kept](const std::string* text) { self->release(*h, text); });
    }

    std::shared_ptr<const std::string> refuse_locked(holder& h)
    {
        drop(h);
        return nullptr;
    }

    static share* find(std::unordered_map<std::string, share>& shares, const std::string& key)
    {
        const auto it = shares.find(key);
        return it == shares.end() ? nullptr : &it->second;
    }

    // Under the lock: the holder of the share that began to hold first, other than `except`'s
    // (null when there is none but it).
    std::shared_ptr<holder> longest(const share* s, const holder* except) const
    {
        std::shared_ptr<holder> out;
        if (s == nullptr)
            return out;
        for (holder* candidate : s->holders)
            if (candidate != except && (!out || candidate->since_ < out->since_))
                out = holders_.at(candidate);
        return out;
    }

    // Under the lock: within an address's holders, the longest holder of the account holding the
    // most (the newcomer's account counted with what it asks for; another account first when they
    // hold alike). The newcomer itself when its own account holds the most and it alone holds it
    // there.
    std::shared_ptr<holder> within(const share* address, const std::shared_ptr<holder>& h,
                                   std::uint64_t account_adds) const
    {
        const auto held = [&](const holder& x) {
            return account_bytes_locked(x.account_) + (x.account_ == h->account_ ? account_adds : 0);
        };
        const auto before = [&](const holder& x, const holder& y) {
            const std::uint64_t hx = held(x), hy = held(y);
            if (hx != hy)
                return hx > hy;
            const bool ox = x.account_ != h->account_, oy = y.account_ != h->account_;
            if (ox != oy)
                return ox;
            return x.since_ < y.since_;
        };
        holder* best = nullptr;
        if (address != nullptr)
            for (holder* candidate : address->holders)
                if (candidate != h.get() && (best == nullptr || before(*candidate, *best)))
                    best = candidate;
        if (best == nullptr || held(*best) < held(*h))
            return h;
        return holders_.at(best);
    }

    // Under the lock: the address holding the most (the newcomer's counted with what it asks for;
    // another first when they hold alike).
    share* largest_address(const std::shared_ptr<holder>& h, std::uint64_t address_adds)
    {
        share* own = find(addresses_, h->address_);
        share* chosen = own;
        std::uint64_t most = (own ? own->bytes : 0) + address_adds;
        for (auto& [key, s] : addresses_)
            if (&s != own && s.bytes >= most && (s.bytes > most || chosen == own)) {
                most = s.bytes;
                chosen = &s;
            }
        return chosen;
    }

    std::uint64_t account_bytes_locked(const std::string& account) const
    {
        const auto it = accounts_.find(account);
        return it == accounts_.end() ? 0 : it->second.bytes;
    }

    void charge(share& s, const std::string* t, holder* h, bool address)
    {
        s.holders.insert(h);
        if (s.texts[t]++ == 0) {
            s.bytes += t->size();
            if (address)
                total_ += t->size();
        }
    }

    // Under the lock: one of the holder's texts is no longer held by it.
    void uncharge(std::unordered_map<std::string, share>& shares, const std::string& key, const std::string* t,
                  bool address)
    {
        const auto it = shares.find(key);
        if (it == shares.end())
            return;
        share& s = it->second;
        const auto text = s.texts.find(t);
        if (text != s.texts.end() && --text->second == 0) {
            s.texts.erase(text);
            s.bytes -= t->size();
            if (address)
                total_ -= t->size();
        }
    }

    // Under the lock: the holder holds nothing any more (it is refused, or has written all).
    void forget_holder(holder& h)
    {
        for (auto* shares : {&accounts_, &addresses_}) {
            const auto it = shares->find(shares == &accounts_ ? h.account_ : h.address_);
            if (it == shares->end())
                continue;
            it->second.holders.erase(&h);
            if (it->second.holders.empty() && it->second.texts.empty())
                shares->erase(it);
        }
        holders_.erase(&h);
    }

    // Under the lock: the holder is refused; what it holds stops counting.
    void drop(holder& h)
    {
        h.refused_ = true;
        for (const auto& [t, count] : h.texts_) {
            (void)count;
            uncharge(accounts_, h.account_, t, false);
            uncharge(addresses_, h.address_, t, true);
        }
        h.texts_.clear();
        forget_holder(h);
    }

    void release(holder& h, const std::string* t)
    {
        std::lock_guard lock(mutex_);
        if (h.refused_)
            return;
        const auto it = h.texts_.find(t);
        if (it == h.texts_.end() || --it->second != 0)
            return;
        h.texts_.erase(it);
        uncharge(accounts_, h.account_, t, false);
        uncharge(addresses_, h.address_, t, true);
        if (h.texts_.empty())
            forget_holder(h);
    }

    // Under the lock: the entries of texts given back go.
    void forget_expired()
    {
        for (auto it = texts_.begin(); it != texts_.end();)
            it = it->second.expired() ? texts_.erase(it) : std::next(it);
    }

    const std::uint64_t ceiling_;
    const std::uint64_t per_address_;
    const std::uint64_t per_user_;
    mutable std::mutex mutex_;
    std::uint64_t total_ = 0;  // the addresses' holdings together
    std::uint64_t holds_ = 0;
    std::uint64_t since_ = 0;
    std::unordered_multimap<std::size_t, std::weak_ptr<const std::string>> texts_;  // by the text's hash
    std::unordered_map<std::string, share> accounts_, addresses_;
    // The holders holding something, for the refusals that make room.
    std::unordered_map<holder*, std::shared_ptr<holder>> holders_;
};
