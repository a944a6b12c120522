#pragma once
// How a resource that all users share gives way: the one rule every such resource follows (the
// worker and credential lines, connections not yet logged on, control sessions, WebRTC peers and
// ports, relay sockets, storage reservations), and the one place that runs a claim to its end.
//
// A holder is an address (its Common::LimitKey) and an account (empty: none, as before a logon).
// While the resource has room, a claim is taken, however much its address or account holds
// already: an office behind one address on an otherwise idle server is served as if each of its
// users had an address of his own. Once it is full, the holders are shared out level by level:
//   - by address first (Order::address_first, the default): the addresses (an IPv6 one by its /48,
//     then the /56 within it, then its /64, Common::SharePrefixes: one site's prefix is one holder
//     however many /64s it uses), then the accounts within the address; and every account, over
//     all its addresses, has an equal part of the whole too;
//   - by account first (Order::account_first: what an account holds once logged on, its
//     sessions): the accounts, then the addresses (by prefix) within each.
// At each level every holder that holds some or asks has an equal part of what its level holds (at
// the top, of the whole). A claimant below its part at a level (or holding so much less than the
// holder of the most there that taking the claim from that one leaves it no poorer than the
// claimant) takes the place of a unit of the holder holding the most there (and within that one,
// of its holder holding the most, down to an address and an account), when that makes the two
// more equal. Where units wait for something (Ties::oldest_first), a newcomer holding nothing is
// below any part and always gets in while someone holds a unit it could take. What is held for
// good (Ties::newest_first: sessions, WebRTC peers, relay sockets) is taken, even for a newcomer,
// only from a holder holding more than its part and where that makes the two more equal (with one
// each, from nobody), and an account's first few units (the ledger's account floor: its devices)
// never from another account: where nobody holds more, the newcomer is refused and nobody is
// closed (within the claimant's own account, its units give way to one another as waiting ones
// do). A claimant at its part is served only within its own holder, at the next
// level (within one address, the account holding the most gives way to an account below its
// part), and refused at the last. Of holders holding alike, the one that has held the longest
// gives way first where units wait for something (Ties::oldest_first: with one each, the unit that
// has waited longest), else the newest (Ties::newest_first: what is held for good is taken from
// whoever came last).
//
// The resource names which of a holder's units goes (its newest waiting job, its oldest
// connection) and tells it so; Settle runs the claim and its give-way loop, so that "nothing can
// give way" has one answer everywhere.
//
// What cannot be taken back once given (a thread) is shared the other way round: when one comes
// free, the claim whose address holds the fewest, and among those whose account holds the fewest,
// goes first (GoesFirst).
//
// A holder that gave everything back keeps its entry for a while, so that one that comes and goes
// (a session's commands, one at a time) allocates nothing each time.
//
// Not locked: the resource holds its own lock around every call.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Common {

class ShareLedger {
public:
    enum class Order { address_first, account_first };
    enum class Ties { oldest_first, newest_first };
    enum class Verdict {
        Take,     // there is room: take it
        GiveWay,  // full: one unit of `address`/`account` gives way, then claim again
        Refuse,   // full, and the claimant holds its part already (or nothing held may give way)
    };
    struct Decision {
        Verdict verdict = Verdict::Take;
        // GiveWay: the holder that gives way (an address as the resource counts it, and the
        // account there).
        std::string address;
        std::string account;
        // Refuse: the share the claimant holds its part of, "address" (its address, or the prefix
        // of an IPv6 one, in `key`) or "account"; "nothing" when every holder that would give way
        // holds only units that may not.
        const char* refused_by = "";
        std::string key;
        std::uint64_t held = 0;  // what that share holds
        std::uint64_t part = 0;  // its equal part
        // GiveWay and Refuse: who holds the most where the claim was decided, and how much (empty
        // when nobody else holds some there).
        std::string most;
        std::uint64_t most_held = 0;

        // Why it was refused, or who gave way, for a log line: "the address 192.0.2.7 holds its
        // part (3, part 3; 198.51.100.1 holds the most: 5)", "198.51.100.1 held the most (5)".
        std::string Text() const;
    };

    // capacity: units (or bytes) all holders may hold together; 0: no bound, every claim is taken.
    // account_floor: of units held for good (Ties::newest_first), how many an account keeps
    // whatever another account claims (its first few devices).
    explicit ShareLedger(std::uint64_t capacity = 0, Order order = Order::address_first,
                         Ties ties = Ties::oldest_first, std::uint64_t account_floor = 0);
    ~ShareLedger();
    ShareLedger(ShareLedger&&) noexcept;
    ShareLedger& operator=(ShareLedger&&) noexcept;
    ShareLedger(const ShareLedger&) = delete;
    ShareLedger& operator=(const ShareLedger&) = delete;

    // What a claim of `amount` by the address and account would do; changes nothing.
    Decision Claim(std::string_view address, std::string_view account, std::uint64_t amount = 1) const;

    // Runs the claim to its end: while the rule names a holder to give way, `give_way(decision)`
    // takes one of that holder's units out (through Remove, and tells it) and returns true, or
    // returns false when none of its units may go, and the rule looks further. Ends with Take (the
    // claim fits now: the resource Adds it) or Refuse.
    template <class GiveWay>
    Decision Settle(std::string_view address, std::string_view account, std::uint64_t amount, GiveWay&& give_way)
    {
        using Fn = std::remove_reference_t<GiveWay>;
        return SettleWith(address, account, amount,
                          [](void* fn, const Decision& d) { return (*static_cast<Fn*>(fn))(d); },
                          const_cast<void*>(static_cast<const void*>(std::addressof(give_way))));
    }

    void Add(std::string_view address, std::string_view account, std::uint64_t amount = 1);
    // Gives back what Add counted (no more than the holder holds).
    void Remove(std::string_view address, std::string_view account, std::uint64_t amount = 1);

    // The equal part of one address (at the top level: its prefix for an IPv6 one), and of one
    // account, if it held some or asked now. The capacity when there is no bound.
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
    // What one address (as the resource counts it) and one account hold.
    std::uint64_t HeldBy(std::string_view address) const { return Get(addresses_, address); }
    std::uint64_t HeldByAccount(std::string_view account) const { return Get(accounts_, account); }
    // Addresses and accounts holding some.
    std::size_t Addresses() const { return address_holders_; }
    std::size_t Accounts() const { return account_holders_; }

private:
    struct Node;
    struct Skipped;
    struct Path;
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
    // Whether a holder holding `held` (of `holders` holding some) may claim `amount` more of
    // `capacity`: within its equal part, or holding nothing (below any part) a part rounded up.
    static bool Within(std::uint64_t held, std::uint64_t amount, std::uint64_t capacity, std::size_t holders);

    Decision SettleWith(std::string_view address, std::string_view account, std::uint64_t amount,
                        bool (*call)(void*, const Decision&), void* fn);
    Decision Decide(std::string_view address, std::string_view account, std::uint64_t amount,
                    const Skipped* skipped) const;
    // The levels of the holder's keys, from the top (its address's prefixes and its account).
    void PathOf(std::string_view address, std::string_view account, Path& path) const;
    // The holder's leaf, or null.
    const Node* FindLeaf(std::string_view address, std::string_view account) const;
    // Under `node`, down to a leaf: at each level the child holding the most that is not skipped.
    const Node* Descend(const Node* node, const Skipped* skipped) const;
    // The node holds `held` from now on, ranked so among its parent's children.
    void Move(Node& node, std::uint64_t held);
    static void Count(Counts& counts, std::string_view key, std::size_t& holders, std::uint64_t amount, bool add);
    // Drops the entries of holders that hold nothing, once they outnumber those that hold some.
    void ForgetIdle();

    std::uint64_t capacity_;
    Order order_;
    Ties ties_;
    std::uint64_t account_floor_;
    std::uint64_t held_ = 0;
    std::uint64_t stamp_ = 0;  // the last `since` handed out
    std::unique_ptr<Node> root_;
    // Zero entries are holders that gave everything back, kept until ForgetIdle.
    Counts addresses_;
    Counts accounts_;  // named accounts only
    std::size_t address_holders_ = 0, account_holders_ = 0;  // entries above zero
    std::size_t entries_ = 0;                                // nodes of the tree
    std::size_t kept_ = kKeptEntries;                        // entries at which ForgetIdle runs
    static constexpr std::size_t kKeptEntries = 256;
    // The prefixes of each address counted (for an IPv6 one: its /48 and /56).
    std::unordered_map<std::string, std::vector<std::string>, Hash, std::equal_to<>> prefixes_;
};

}  // namespace Common
