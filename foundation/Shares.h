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
// than its part; a claim of an address or account that holds its part already is refused. The
// resource decides which of the holder's units gives way (its newest waiting job, its oldest idle
// connection) and tells it so; this ledger only counts and decides.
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
    std::size_t Addresses() const { return addresses_.size(); }
    std::size_t Accounts() const { return accounts_.size(); }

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

    std::uint64_t capacity_;
    std::uint64_t held_ = 0;
    Counts addresses_;  // no zero entries
    Counts accounts_;   // named accounts only; no zero entries
    // What each account (the empty one among them) holds from each address; no zero entries.
    std::unordered_map<std::string, Counts, Hash, std::equal_to<>> by_address_;
};

}  // namespace Common
