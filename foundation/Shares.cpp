#include "foundation/Shares.h"

#include <algorithm>

namespace Common {

namespace {

template <class Map>
void Lower(Map& map, std::string_view key, std::uint64_t amount)
{
    const auto it = map.find(key);
    if (it == map.end())
        return;
    if (it->second <= amount)
        map.erase(it);
    else
        it->second -= amount;
}

// The key holding the most among the counts (the smaller key when they hold alike), other than
// `except` when one is given; null when there is none.
template <class Map>
const typename Map::value_type* Most(const Map& counts, const std::string_view* except = nullptr)
{
    const typename Map::value_type* most = nullptr;
    for (const auto& entry : counts) {
        if (except && entry.first == *except)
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

std::uint64_t ShareLedger::AddressPart(std::string_view address) const
{
    if (capacity_ == 0)
        return 0;
    return Part(capacity_, addresses_.size(), addresses_.find(address) != addresses_.end());
}

std::uint64_t ShareLedger::AccountPart(std::string_view account) const
{
    if (capacity_ == 0)
        return 0;
    return Part(capacity_, accounts_.size(), accounts_.find(account) != accounts_.end());
}

ShareLedger::Decision ShareLedger::Claim(std::string_view address, std::string_view account,
                                         std::uint64_t amount) const
{
    Decision d;
    if (HasRoom(amount))
        return d;
    d.verdict = Verdict::Refuse;
    d.part = AddressPart(address);
    const std::uint64_t held = HeldBy(address);
    if (amount > d.part || held > d.part - amount) {
        d.refused_by = "address";
        return d;
    }
    if (!account.empty()) {
        const std::uint64_t account_part = AccountPart(account), account_held = HeldByAccount(account);
        if (amount > account_part || account_held > account_part - amount) {
            d.refused_by = "account";
            d.part = account_part;
            return d;
        }
    }
    // The claimant holds less than its part and the resource is full, so some other address holds
    // more than its part: the one holding the most gives way, through its account holding the most.
    const auto* most = Most(addresses_, &address);
    if (!most) {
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
    const auto add = [amount](auto& map, std::string_view key) {
        auto it = map.find(key);
        if (it == map.end())
            it = map.emplace(std::string(key), 0).first;
        it->second += amount;
    };
    add(addresses_, address);
    if (!account.empty())
        add(accounts_, account);
    auto it = by_address_.find(address);
    if (it == by_address_.end())
        it = by_address_.emplace(std::string(address), Counts{}).first;
    add(it->second, account);
}

void ShareLedger::Remove(std::string_view address, std::string_view account, std::uint64_t amount)
{
    const auto it = by_address_.find(address);
    if (it == by_address_.end())
        return;
    amount = std::min(amount, Get(it->second, account));
    if (amount == 0)
        return;
    held_ -= amount;
    Lower(addresses_, address, amount);
    if (!account.empty())
        Lower(accounts_, account, amount);
    Lower(it->second, account, amount);
    if (it->second.empty())
        by_address_.erase(it);
}

}  // namespace Common
