#pragma once
// How a resource that all users share gives way: the one rule every such resource follows (the
// worker and credential lines and their threads, connections not yet logged on, control sessions,
// channels, WebRTC peers and ports, relay sockets, room held for unread lists, storage
// reservations).
//
// A holder is an address (its Common::LimitKey) and an account within it (empty: none, as before
// a logon). While the resource has room, a claim is taken, however much its address or account
// holds already: an office behind one address on an otherwise idle server is served as if each of
// its users had an address of his own. Once it is full, every address that holds some or asks
// gets an equal part of it, and so does every account: a claim whose address and account both
// hold less than their equal part is served by taking from whoever holds the most (the address
// holding the most, and there the account holding the most), never from a newcomer holding less
// than its part; a claim of an address or account that holds its part already is refused. One
// that holds nothing is below any part, even when more share than there are units: it takes one. The
// resource decides which of the holder's units gives way (its newest waiting job, its oldest idle
// connection) and tells it so; this ledger only counts and decides.
//
// What cannot give way once taken (a thread running a job) is shared the other way round: when
// one comes free, the claim whose address holds the fewest, and among those whose account holds
// the fewest, goes first (GoesFirst); so one address alone uses them all, and under contention
// each ends with its equal part.
//
// A holder that gave everything back keeps its entry for a while, so that one that comes and goes
// (a session's commands, one at a time) allocates nothing each time.
//
// Not locked: the resource holds its own lock around every call.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace Common {

class ShareLedger {
public:
    enum class Verdict {
        Take,     // there is room: take it
        GiveWay,  // full: one unit of `address`/`account` gives way, then claim again
        Refuse,   // full, and the claimant holds its part already
    };
    struct Decision {
        Verdict verdict = Verdict::Take;
        // GiveWay: the holder that gives way. Refuse: which part the claimant holds ("address" or
        // "account"), for the log.
        std::string address;
        std::string account;
        const char* refused_by = "";
        // The part the claimant was measured against (0 while there is room).
        std::uint64_t part = 0;
    };

    // capacity: units (or bytes) all holders may hold together; 0: no bound, every claim is taken.
    explicit ShareLedger(std::uint64_t capacity = 0) : capacity_(capacity) {}

    // What a claim of `amount` by the address and account would do; changes nothing.
    Decision Claim(std::string_view address, std::string_view account, std::uint64_t amount = 1) const;

    void Add(std::string_view address, std::string_view account, std::uint64_t amount = 1);
    // Gives back what Add counted (no more than the holder holds).
    void Remove(std::string_view address, std::string_view account, std::uint64_t amount = 1);

    // The equal part of one address, and of one account, if the address (the account) held some or
    // asked now: the capacity shared by the addresses (accounts) holding some and it. The capacity
    // when there is no bound.
    std::uint64_t AddressPart(std::string_view address) const;
    std::uint64_t AccountPart(std::string_view account) const;

    // Of two claims waiting for one unit that comes free and cannot be taken back once given (a
    // thread): whether the first goes ahead of the other. The one whose address holds less goes
    // first, and of addresses holding alike the one whose account holds less; false when they hold
    // alike (the one that waited longer goes first).
    static bool GoesFirst(std::uint64_t address_held, std::uint64_t account_held, std::uint64_t other_address_held,
                          std::uint64_t other_account_held)
    {
        if (address_held != other_address_held)
            return address_held < other_address_held;
        return account_held < other_account_held;
    }

    // Whether the claim fits beside what is held: no claim has to wait or give way.
    bool HasRoom(std::uint64_t amount = 1) const
    {
        return capacity_ == 0 || (amount <= capacity_ && held_ <= capacity_ - amount);
    }

    // A resource whose size moves (the free bytes of a disk) sets it before a claim: what is held
    // stays held, and claims are measured against the new capacity (0: no bound).
    void SetCapacity(std::uint64_t capacity) { capacity_ = capacity; }
    std::uint64_t capacity() const { return capacity_; }
    std::uint64_t Held() const { return held_; }
    std::uint64_t HeldBy(std::string_view address) const { return Get(addresses_, address); }
    std::uint64_t HeldByAccount(std::string_view account) const { return Get(accounts_, account); }
    // Addresses and accounts holding some.
    std::size_t Addresses() const { return address_holders_; }
    std::size_t Accounts() const { return account_holders_; }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    using Counts = std::unordered_map<std::string, std::uint64_t, Hash, std::equal_to<>>;
    static std::uint64_t Get(const Counts& counts, std::string_view key)
    {
        const auto it = counts.find(key);
        return it == counts.end() ? 0 : it->second;
    }
    static std::uint64_t Part(std::uint64_t capacity, std::size_t holders, bool holds);
    // Whether a holder holding `held` (of `holders` holding some) may claim `amount` more: within its
    // equal part, or holding nothing (below any part) a part rounded up.
    static bool Within(std::uint64_t held, std::uint64_t amount, std::uint64_t capacity, std::size_t holders);
    // Drops the entries of holders that hold nothing, once they outnumber those that hold some.
    void ForgetIdle();

    std::uint64_t capacity_;
    std::uint64_t held_ = 0;
    // Zero entries are holders that gave everything back, kept until ForgetIdle.
    Counts addresses_;
    Counts accounts_;  // named accounts only
    std::size_t address_holders_ = 0, account_holders_ = 0;  // entries above zero
    std::size_t entries_ = 0;                                // entries of the three maps
    std::size_t kept_ = kKeptEntries;                        // entries at which ForgetIdle runs
    static constexpr std::size_t kKeptEntries = 256;
    // What each account (the empty one among them) holds from each address.
    std::unordered_map<std::string, Counts, Hash, std::equal_to<>> by_address_;
};

}  // namespace Common
