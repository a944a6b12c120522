#include "foundation/Shares.h"

#include <algorithm>
#include <iterator>

namespace Common {

namespace {

// The key holding the most among the counts (the smaller key when they hold alike), other than
// `except` when one is given; null when none holds anything.
template <class Map>
const typename Map::value_type* Most(const Map& counts, const std::string_view* except = nullptr)
{
    const typename Map::value_type* most = nullptr;
    for (const auto& entry : counts) {
        if (entry.second == 0 || (except && entry.first == *except))
            continue;
        if (!most || entry.second > most->second || (entry.second == most->second && entry.first < most->first))
            most = &entry;
    }
    return most;
}

}  // namespace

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
    return Part(capacity_, address_holders_, Get(addresses_, address) != 0);
}

std::uint64_t ShareLedger::AccountPart(std::string_view account) const
{
    if (capacity_ == 0)
        return 0;
    return Part(capacity_, account_holders_, Get(accounts_, account) != 0);
}

ShareLedger::Decision ShareLedger::Claim(std::string_view address, std::string_view account,
                                         std::uint64_t amount) const
{
    Decision d;
    if (HasRoom(amount))
        return d;
    d.verdict = Verdict::Refuse;
    d.part = AddressPart(address);
    if (!Within(HeldBy(address), amount, capacity_, address_holders_)) {
        d.refused_by = "address";
        return d;
    }
    if (!account.empty() && !Within(HeldByAccount(account), amount, capacity_, account_holders_)) {
        d.refused_by = "account";
        d.part = AccountPart(account);
        return d;
    }
    // The claimant holds less than its part and the resource is full: the address holding the most
    // gives way, through its account holding the most.
    // Taking from an address that would then hold no more than the claimant makes nothing more
    // equal (more share than there are units, each holding one): the claimant waits its turn.
    const auto* most = Most(addresses_, &address);
    if (!most || most->second <= HeldBy(address) + amount) {
        d.refused_by = "address";
        return d;
    }
    d.verdict = Verdict::GiveWay;
    d.address = most->first;
    if (const auto it = by_address_.find(most->first); it != by_address_.end())
        if (const auto* account_most = Most(it->second))
            d.account = account_most->first;
    return d;
}

void ShareLedger::Add(std::string_view address, std::string_view account, std::uint64_t amount)
{
    if (amount == 0)
        return;
    held_ += amount;
    // The count of the key, its entry made (or kept from before) when missing; counts a holder that
    // held nothing before.
    const auto add = [&](Counts& map, std::string_view key, std::size_t* holders) {
        auto it = map.find(key);
        if (it == map.end()) {
            it = map.emplace(std::string(key), 0).first;
            ++entries_;
        }
        if (it->second == 0 && holders)
            ++*holders;
        it->second += amount;
    };
    if (entries_ >= kept_)
        ForgetIdle();
    add(addresses_, address, &address_holders_);
    if (!account.empty())
        add(accounts_, account, &account_holders_);
    auto it = by_address_.find(address);
    if (it == by_address_.end())
        it = by_address_.emplace(std::string(address), Counts{}).first;
    add(it->second, account, nullptr);
}

void ShareLedger::Remove(std::string_view address, std::string_view account, std::uint64_t amount)
{
    const auto it = by_address_.find(address);
    if (it == by_address_.end())
        return;
    const auto within = it->second.find(account);
    if (within == it->second.end())
        return;
    amount = std::min(amount, within->second);
    if (amount == 0)
        return;
    held_ -= amount;
    within->second -= amount;
    const auto lower = [amount](Counts& map, std::string_view key, std::size_t& holders) {
        const auto entry = map.find(key);
        if (entry == map.end())
            return;
        entry->second -= std::min(amount, entry->second);
        if (entry->second == 0)
            --holders;
    };
    lower(addresses_, address, address_holders_);
    if (!account.empty())
        lower(accounts_, account, account_holders_);
}

void ShareLedger::ForgetIdle()
{
    entries_ = 0;
    const auto forget = [this](Counts& map) {
        std::erase_if(map, [](const auto& e) { return e.second == 0; });
        entries_ += map.size();
    };
    forget(addresses_);
    forget(accounts_);
    for (auto it = by_address_.begin(); it != by_address_.end();) {
        forget(it->second);
        it = it->second.empty() ? by_address_.erase(it) : std::next(it);
    }
    kept_ = std::max(kKeptEntries, 2 * entries_);
}

}  // namespace Common
