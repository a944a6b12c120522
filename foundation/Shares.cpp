#include "foundation/Shares.h"

#include <algorithm>
#include <set>

#include "foundation/AddressKey.h"

namespace Common {

// One holder at one level: the whole (the root), an address or a prefix of one, an account. What
// it holds is what the holders below it hold together; its children holding some are ranked, the
// one holding the most first (of those holding alike, by when they came to hold some).
struct ShareLedger::Node {
    struct Rank {
        bool newest_first = false;
        bool operator()(const Node* a, const Node* b) const
        {
            if (a->held != b->held)
                return a->held > b->held;
            return newest_first ? a->since > b->since : a->since < b->since;
        }
    };
    using Ranked = std::set<Node*, Rank>;

    Node(Node* up, std::string_view name, bool newest_first) : parent(up), key(name), ranked(Rank{newest_first}) {}

    Node* parent;
    std::string key;
    std::uint64_t held = 0;
    std::uint64_t since = 0;  // when it last came to hold some (unique: the ledger's stamp)
    std::size_t holding = 0;  // children holding some
    std::unordered_map<std::string, std::unique_ptr<Node>, Hash, std::equal_to<>> children;
    Ranked ranked;           // the children holding some, the most first
    Ranked::node_type slot;  // its entry in the parent's ranking, kept while it holds nothing
    // A leaf stands for one holder: the address (as the resource counts it) and the account.
    bool leaf = false;
    std::string address, account;
};

// The keys of a holder's levels, from the top; views of the caller's texts and of the prefixes.
struct ShareLedger::Path {
    std::string_view keys[5];
    int levels = 0;
    std::vector<std::string> prefixes;  // computed here, when the ledger knows none of the address
};

// The holders whose units may not give way during one claim: how much of each node's holding is
// theirs.
struct ShareLedger::Skipped {
    std::vector<std::pair<const Node*, std::uint64_t>> unavailable;

    std::uint64_t Of(const Node* node) const
    {
        for (const auto& [n, amount] : unavailable)
            if (n == node)
                return amount;
        return 0;
    }
    bool Exhausted(const Node* node) const { return Of(node) >= node->held; }
    void Add(const Node* leaf)
    {
        const std::uint64_t amount = leaf->held - std::min(leaf->held, Of(leaf));
        for (const Node* n = leaf; n->parent; n = n->parent) {
            auto it = std::find_if(unavailable.begin(), unavailable.end(), [n](const auto& e) { return e.first == n; });
            if (it == unavailable.end())
                unavailable.emplace_back(n, amount);
            else
                it->second += amount;
        }
    }
};

std::string ShareLedger::Decision::Text() const
{
    const std::string most_text =
        most.empty() ? std::string() : most + " holds the most: " + std::to_string(most_held);
    if (verdict == Verdict::GiveWay)
        return most + " held the most (" + std::to_string(most_held) + ")";
    if (verdict != Verdict::Refuse)
        return {};
    if (std::string_view(refused_by) == "nothing")
        return "nothing held may give way" + (most_text.empty() ? std::string() : " (" + most_text + ")");
    return std::string("the ") + refused_by + " " + key + " holds its part (" + std::to_string(held) + ", part " +
           std::to_string(part) + (most_text.empty() ? std::string() : "; " + most_text) + ")";
}

ShareLedger::ShareLedger(std::uint64_t capacity, Order order, Ties ties, std::uint64_t account_floor)
    : capacity_(capacity), order_(order), ties_(ties), account_floor_(account_floor),
      root_(std::make_unique<Node>(nullptr, std::string_view(), ties == Ties::newest_first))
{
}

ShareLedger::~ShareLedger() = default;
ShareLedger::ShareLedger(ShareLedger&&) noexcept = default;
ShareLedger& ShareLedger::operator=(ShareLedger&&) noexcept = default;

std::uint64_t ShareLedger::Part(std::uint64_t capacity, std::size_t holders, bool holds)
{
    const std::uint64_t sharing = holders + (holds ? 0 : 1);
    return capacity / std::max<std::uint64_t>(1, sharing);
}

bool ShareLedger::Within(std::uint64_t held, std::uint64_t amount, std::uint64_t capacity, std::size_t holders)
{
    const std::uint64_t part = Part(capacity, holders, held != 0);
    if (amount <= part && held <= part - amount)
        return true;
    // One that holds nothing is below any part, however many share: it may take a part rounded up
    // (a unit, when there are more of them than units).
    const std::uint64_t sharing = holders + 1;
    return held == 0 && amount <= capacity / sharing + (capacity % sharing != 0 ? 1 : 0);
}

std::uint64_t ShareLedger::AddressPart(std::string_view address) const
{
    if (capacity_ == 0)
        return 0;
    return Part(capacity_, address_holders_, HeldBy(address) != 0);
}

std::uint64_t ShareLedger::AccountPart(std::string_view account) const
{
    if (capacity_ == 0)
        return 0;
    return Part(capacity_, account_holders_, HeldByAccount(account) != 0);
}

ShareLedger::Decision ShareLedger::Claim(std::string_view address, std::string_view account,
                                         std::uint64_t amount) const
{
    return Decide(address, account, amount, nullptr);
}

void ShareLedger::PathOf(std::string_view address, std::string_view account, Path& path) const
{
    const std::vector<std::string>* prefixes = nullptr;
    if (const auto it = prefixes_.find(address); it != prefixes_.end()) {
        prefixes = &it->second;
    } else {
        path.prefixes = SharePrefixes(address);
        prefixes = &path.prefixes;
    }
    path.levels = 0;
    if (order_ == Order::account_first)
        path.keys[path.levels++] = account;
    // The narrowest is the address as the resource counts it.
    for (std::size_t i = 0; i + 1 < prefixes->size(); ++i)
        path.keys[path.levels++] = (*prefixes)[i];
    path.keys[path.levels++] = address;
    if (order_ == Order::address_first)
        path.keys[path.levels++] = account;
}

const ShareLedger::Node* ShareLedger::FindLeaf(std::string_view address, std::string_view account) const
{
    Path path;
    PathOf(address, account, path);
    const Node* node = root_.get();
    for (int i = 0; i < path.levels; ++i) {
        const auto it = node->children.find(path.keys[i]);
        if (it == node->children.end())
            return nullptr;
        node = it->second.get();
    }
    return node->leaf ? node : nullptr;
}

const ShareLedger::Node* ShareLedger::Descend(const Node* node, const Skipped* skipped) const
{
    while (!node->leaf) {
        const Node* next = nullptr;
        for (const Node* child : node->ranked)
            if (!skipped || !skipped->Exhausted(child)) {
                next = child;
                break;
            }
        if (!next)
            return nullptr;
        node = next;
    }
    return node;
}

ShareLedger::Decision ShareLedger::Decide(std::string_view address, std::string_view account, std::uint64_t amount,
                                          const Skipped* skipped) const
{
    Decision d;
    if (HasRoom(amount))
        return d;
    d.verdict = Verdict::Refuse;
    // An account spread over addresses has its equal part of the whole too: whatever its
    // addresses hold, it makes nobody give way past that.
    const auto past_account_part = [&] {
        if (order_ != Order::address_first || account.empty() ||
            Within(HeldByAccount(account), amount, capacity_, account_holders_))
            return false;
        d = Decision{};
        d.verdict = Verdict::Refuse;
        d.refused_by = "account";
        d.key = account;
        d.held = HeldByAccount(account);
        d.part = AccountPart(account);
        return true;
    };
    Path path;
    PathOf(address, account, path);
    const auto is_account = [&](int level) {
        return order_ == Order::address_first ? level == path.levels - 1 : level == 0;
    };
    const auto level_name = [&](int level) { return is_account(level) ? "account" : "address"; };
    const Node* parent = root_.get();
    std::uint64_t room = capacity_;  // what the claimant's level shares: the whole, then its holder's
    bool at_part = false;
    for (int level = 0; level < path.levels; ++level) {
        const Node* own = nullptr;
        if (const auto it = parent->children.find(path.keys[level]); it != parent->children.end())
            own = it->second.get();
        const std::uint64_t held = own ? own->held : 0;
        const std::size_t holders = parent->holding;
        // The holder holding the most beside the claimant, of those that may give way.
        const Node* most = nullptr;
        bool passed_over = false;
        for (const Node* n : parent->ranked) {
            if (n == own)
                continue;
            if (skipped && skipped->Exhausted(n)) {
                passed_over = true;
                continue;
            }
            most = n;
            break;
        }
        const auto name_most = [&] {
            if (most) {
                d.most = most->key;
                d.most_held = most->held;
            }
        };
        // Below its part, or holding so much less than the holder of the most that taking from
        // it leaves that one no poorer than the claimant (parts are whole units: of six places
        // and four holders, some hold two).
        if (Within(held, amount, room, holders) || (most && most->held >= held + 2 * amount)) {
            // Waiting units: one holding nothing always gets in; one holding some takes only what
            // makes the two more equal. Units held for good (but for the claimant's own account's)
            // are taken, even for one holding nothing, only where that makes the two more equal
            // from a holder holding more than its part (with one each, nobody does), and never an
            // account's first few.
            const bool own_account = order_ == Order::account_first && level > 0;
            const bool for_good = ties_ == Ties::newest_first && !own_account;
            const std::uint64_t sharing = holders + (held != 0 ? 0 : 1);
            const bool may_take =
                most && ((held == 0 && !for_good) || most->held > held + amount) &&
                (!for_good ||
                 (most->held * sharing > room && (!is_account(level) || most->held > account_floor_)));
            // Held for good and nobody holds more: "nothing held may give way".
            const bool nobody_more = for_good && most && !may_take;
            if (may_take) {
                if (const Node* leaf = Descend(most, skipped)) {
                    if (past_account_part())
                        return d;
                    d = Decision{};
                    d.verdict = Verdict::GiveWay;
                    d.address = leaf->address;
                    d.account = leaf->account;
                    name_most();
                    return d;
                }
            }
            if (!at_part) {
                d.refused_by = (passed_over && !most) || nobody_more ? "nothing" : level_name(level);
                d.key = path.keys[level];
                d.held = held;
                d.part = Part(room, holders, held != 0);
                name_most();
            }
            return d;
        }
        if (!at_part) {
            at_part = true;
            d.refused_by = level_name(level);
            d.key = path.keys[level];
            d.held = held;
            d.part = Part(room, holders, held != 0);
            name_most();
        }
        // At its part here: served only within its own holder, where that holds some.
        if (!own || held == 0)
            return d;
        parent = own;
        room = held;
    }
    return d;
}

ShareLedger::Decision ShareLedger::SettleWith(std::string_view address, std::string_view account, std::uint64_t amount,
                                              bool (*call)(void*, const Decision&), void* fn)
{
    Skipped skipped;
    for (;;) {
        Decision d = Decide(address, account, amount, &skipped);
        if (d.verdict != Verdict::GiveWay)
            return d;
        const Node* leaf = FindLeaf(d.address, d.account);
        const std::uint64_t before = held_;
        if (call(fn, d) && held_ < before)
            continue;
        if (!leaf) {
            // Never so: the ledger names only holders it counts.
            d.verdict = Verdict::Refuse;
            d.refused_by = "nothing";
            return d;
        }
        skipped.Add(leaf);
    }
}

void ShareLedger::Move(Node& node, std::uint64_t held)
{
    Node& parent = *node.parent;
    if (node.held != 0)
        node.slot = parent.ranked.extract(&node);
    const std::uint64_t was = node.held;
    node.held = held;
    if (was == 0 && held != 0) {
        node.since = ++stamp_;
        ++parent.holding;
    } else if (was != 0 && held == 0) {
        --parent.holding;
    }
    if (held == 0)
        return;
    if (node.slot) {
        node.slot.value() = &node;
        parent.ranked.insert(std::move(node.slot));
    } else {
        parent.ranked.insert(&node);
    }
}

void ShareLedger::Count(Counts& counts, std::string_view key, std::size_t& holders, std::uint64_t amount, bool add)
{
    auto it = counts.find(key);
    if (add) {
        if (it == counts.end())
            it = counts.emplace(std::string(key), 0).first;
        if (it->second == 0)
            ++holders;
        it->second += amount;
        return;
    }
    if (it == counts.end() || it->second == 0)
        return;
    it->second -= std::min(amount, it->second);
    if (it->second == 0)
        --holders;
}

void ShareLedger::Add(std::string_view address, std::string_view account, std::uint64_t amount)
{
    if (amount == 0)
        return;
    if (entries_ >= kept_)
        ForgetIdle();
    if (prefixes_.find(address) == prefixes_.end())
        prefixes_.emplace(std::string(address), SharePrefixes(address));
    Path path;
    PathOf(address, account, path);
    Node* node = root_.get();
    for (int i = 0; i < path.levels; ++i) {
        auto it = node->children.find(path.keys[i]);
        if (it == node->children.end()) {
            it = node->children
                     .emplace(std::string(path.keys[i]),
                              std::make_unique<Node>(node, path.keys[i], ties_ == Ties::newest_first))
                     .first;
            ++entries_;
        }
        node = it->second.get();
    }
    if (!node->leaf) {
        node->leaf = true;
        node->address = address;
        node->account = account;
    }
    for (Node* n = node; n->parent; n = n->parent)
        Move(*n, n->held + amount);
    held_ += amount;
    Count(addresses_, address, address_holders_, amount, true);
    if (!account.empty())
        Count(accounts_, account, account_holders_, amount, true);
}

void ShareLedger::Remove(std::string_view address, std::string_view account, std::uint64_t amount)
{
    Node* leaf = const_cast<Node*>(FindLeaf(address, account));
    if (!leaf)
        return;
    amount = std::min(amount, leaf->held);
    if (amount == 0)
        return;
    for (Node* n = leaf; n->parent; n = n->parent)
        Move(*n, n->held - amount);
    held_ -= amount;
    Count(addresses_, address, address_holders_, amount, false);
    if (!account.empty())
        Count(accounts_, account, account_holders_, amount, false);
}

void ShareLedger::ForgetIdle()
{
    entries_ = 0;
    const auto prune = [this](Node& node, const auto& self) -> void {
        for (auto it = node.children.begin(); it != node.children.end();) {
            if (it->second->held == 0) {
                it = node.children.erase(it);
                continue;
            }
            ++entries_;
            self(*it->second, self);
            ++it;
        }
    };
    prune(*root_, prune);
    std::erase_if(addresses_, [](const auto& e) { return e.second == 0; });
    std::erase_if(accounts_, [](const auto& e) { return e.second == 0; });
    std::erase_if(prefixes_, [this](const auto& e) { return addresses_.find(e.first) == addresses_.end(); });
    kept_ = std::max(kKeptEntries, 2 * entries_);
}

}  // namespace Common
