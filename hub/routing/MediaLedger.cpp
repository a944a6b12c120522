/*
 * Records issued device ids, translations and receivers in maps that index the same facts from
 * several sides, so a change to one map usually needs a matching change in others. Public methods
 * take the mutex; the helpers ending in Locked expect it held, because locking it twice on one
 * thread is not allowed. Receivers are added through AddReceiverLocked and removed through
 * EraseReceiverLocked, or for a whole device through DeleteTranslation. Issued ids and given SSRCs
 * are bounded histories, while translations and receivers stay until they are deleted or replaced.
 */
#include "hub/routing/MediaLedger.h"

#include <algorithm>

namespace Processor {

void MediaLedger::Issue(const Owner& owner, std::uint32_t device_id, std::uint32_t ssrc)
{
    std::lock_guard lock(mutex_);
    auto it = issued_.find(device_id);
    if (it != issued_.end()) {
        // A counter that went round: the id now belongs to its new owner only.
        auto& old = issued_by_owner_[it->second.owner];
        // An id stands in one owner's list at a time. Left in the old list, it would take the new
        // owner's entry out of issued_ when the old owner's list overflows or the old owner is
        // pruned.
        old.erase(std::remove(old.begin(), old.end(), device_id), old.end());
    }
    issued_[device_id] = Issued{owner, ssrc};
    auto& mine = issued_by_owner_[owner];
    mine.push_back(device_id);
    // The 257th id pushes out the oldest from both maps, after which IsIssued and IsIssuedSsrc no
    // longer know it.
    while (mine.size() > kIssuedPerOwner) {
        issued_.erase(mine.front());
        mine.pop_front();
    }
}

bool MediaLedger::IsIssued(const Owner& owner, std::uint32_t device_id, std::uint32_t ssrc) const
{
    std::lock_guard lock(mutex_);
    auto it = issued_.find(device_id);
    return it != issued_.end() && it->second.owner == owner && it->second.ssrc == ssrc;
}

bool MediaLedger::IsIssuedSsrc(const Owner& owner, std::uint32_t ssrc) const
{
    std::lock_guard lock(mutex_);
    auto it = issued_by_owner_.find(owner);
    if (it == issued_by_owner_.end())
        return false;
    // The owner's list holds device ids only, so each SSRC is looked up in issued_; the walk
    // covers at most kIssuedPerOwner ids.
    for (std::uint32_t device : it->second) {
        auto d = issued_.find(device);
        if (d != issued_.end() && d->second.ssrc == ssrc)
            return true;
    }
    return false;
}

// The predicate runs while the mutex is held, so it must not call back into the ledger. The result
// counts owners in issued_by_owner_ only; those known merely as viewers are dropped below without
// being counted.
std::size_t MediaLedger::PruneOwners(const std::function<bool(const Owner&)>& alive)
{
    std::lock_guard lock(mutex_);
    std::size_t gone = 0;
    for (auto it = issued_by_owner_.begin(); it != issued_by_owner_.end();) {
        if (alive(it->first)) {
            ++it;
            continue;
        }
        for (std::uint32_t device : it->second)
            issued_.erase(device);
        it = issued_by_owner_.erase(it);
        ++gone;
    }
    for (auto it = given_by_owner_.begin(); it != given_by_owner_.end();)
        it = alive(it->first) ? std::next(it) : given_by_owner_.erase(it);
    for (auto it = own_receivers_.begin(); it != own_receivers_.end();)
        it = alive(it->first) ? std::next(it) : own_receivers_.erase(it);
    return gone;
}

std::size_t MediaLedger::OwnerCount() const
{
    std::lock_guard lock(mutex_);
    return issued_by_owner_.size();
}

void MediaLedger::SetTranslation(std::uint32_t device_id, std::uint32_t author, std::uint16_t port)
{
    std::lock_guard lock(mutex_);
    // The first translation of a device stands: a second call for the same id changes nothing
    // until DeleteTranslation has removed it.
    translations_.try_emplace(device_id, Translation{author, port});
}

void MediaLedger::DeleteTranslation(std::uint32_t device_id)
{
    std::lock_guard lock(mutex_);
    translations_.erase(device_id);
    auto it = device_receivers_.find(device_id);
    if (it == device_receivers_.end())
        return;
    // EraseReceiverLocked cannot be used here, since it erases from the very set this loop walks.
    // The loop therefore clears the other maps itself, and the set goes as a whole at the end.
    for (std::uint32_t ssrc : it->second) {
        auto r = receiver_device_.find(ssrc);
        if (r == receiver_device_.end())
            continue;
        views_.erase(View{r->second.viewer, device_id});
        // This must come before the erase, which destroys the reception that r refers to.
        ForgetOwnLocked(r->second);
        receiver_device_.erase(r);
    }
    device_receivers_.erase(it);
}

std::optional<MediaLedger::Translation> MediaLedger::GetTranslation(std::uint32_t device_id) const
{
    std::lock_guard lock(mutex_);
    auto it = translations_.find(device_id);
    if (it == translations_.end())
        return std::nullopt;
    return it->second;
}

void MediaLedger::AddReceiver(std::uint32_t ssrc, std::uint32_t device_id, const Owner& viewer)
{
    std::lock_guard lock(mutex_);
    AddReceiverLocked(ssrc, device_id, viewer);
}

bool MediaLedger::ClaimReceiver(std::uint32_t ssrc, std::uint32_t device_id, const Owner& viewer)
{
    std::lock_guard lock(mutex_);
    // The test and the registration share one lock, so of two racing claims for the same viewer
    // and device only one succeeds.
    if (views_.count(View{viewer, device_id}))
        return false;
    AddReceiverLocked(ssrc, device_id, viewer);
    return true;
}

bool MediaLedger::AddOwnReceiver(std::uint32_t ssrc, std::uint32_t device_id, const Owner& viewer)
{
    std::lock_guard lock(mutex_);
    const auto now = receiver_device_.find(ssrc);
    // Registering an own SSRC again is allowed even at the limit, because AddReceiverLocked first
    // gives its place back: the count goes 8, 7, 8. A new SSRC at 8 is refused.
    const bool again = now != receiver_device_.end() && now->second.own && now->second.viewer == viewer;
    const auto held = own_receivers_.find(viewer);
    if (!again && held != own_receivers_.end() && held->second >= kOwnReceiversPerOwner)
        return false;
    AddReceiverLocked(ssrc, device_id, viewer);
    // The flag can only be set now, as AddReceiverLocked writes a fresh reception with own false.
    // Flag and count change together, since ForgetOwnLocked lowers the count just for flagged
    // receptions.
    receiver_device_[ssrc].own = true;
    ++own_receivers_[viewer];
    return true;
}

std::uint32_t MediaLedger::HeldReceiver(const Owner& viewer, std::uint32_t device_id) const
{
    std::lock_guard lock(mutex_);
    const auto it = views_.find(View{viewer, device_id});
    return it == views_.end() ? 0 : it->second;
}

bool MediaLedger::Receives(const Owner& viewer, std::uint32_t device_id, std::uint32_t ssrc) const
{
    std::lock_guard lock(mutex_);
    const auto it = receiver_device_.find(ssrc);
    return it != receiver_device_.end() && it->second.device_id == device_id && it->second.viewer == viewer;
}

bool MediaLedger::WasGiven(const Owner& viewer, std::uint32_t ssrc) const
{
    std::lock_guard lock(mutex_);
    auto it = given_by_owner_.find(viewer);
    return it != given_by_owner_.end() && std::find(it->second.begin(), it->second.end(), ssrc) != it->second.end();
}

void MediaLedger::AddReceiverLocked(std::uint32_t ssrc, std::uint32_t device_id, const Owner& viewer)
{
    // A receiver SSRC serves one device at a time, as on the translators.
    EraseReceiverLocked(ssrc);
    receiver_device_[ssrc] = Reception{device_id, viewer};
    device_receivers_[device_id].insert(ssrc);
    // The newest SSRC takes over the view. An older SSRC of the same viewer and device keeps its
    // reception but is no longer what HeldReceiver returns.
    views_[View{viewer, device_id}] = ssrc;
    auto& given = given_by_owner_[viewer];
    // The history is not cleared when a receiver is deleted, which is what lets WasGiven recognise
    // it later. An SSRC registered twice stands in it twice.
    given.push_back(ssrc);
    if (given.size() > kGivenPerOwner)
        given.pop_front();
}

std::optional<std::uint32_t> MediaLedger::ReceiverDevice(std::uint32_t ssrc) const
{
    std::lock_guard lock(mutex_);
    auto it = receiver_device_.find(ssrc);
    if (it == receiver_device_.end())
        return std::nullopt;
    return it->second.device_id;
}

void MediaLedger::DeleteReceiver(std::uint32_t ssrc)
{
    std::lock_guard lock(mutex_);
    EraseReceiverLocked(ssrc);
}

std::vector<std::uint32_t> MediaLedger::ReceiversOf(std::uint32_t device_id) const
{
    std::lock_guard lock(mutex_);
    auto it = device_receivers_.find(device_id);
    if (it == device_receivers_.end())
        return {};
    return {it->second.begin(), it->second.end()};
}

void MediaLedger::EraseReceiverLocked(std::uint32_t ssrc)
{
    auto it = receiver_device_.find(ssrc);
    if (it == receiver_device_.end())
        return;
    // The view goes only if it still names this SSRC; a newer receiver of the same viewer and
    // device may have taken it over and must keep it.
    const auto view = views_.find(View{it->second.viewer, it->second.device_id});
    if (view != views_.end() && view->second == ssrc)
        views_.erase(view);
    auto d = device_receivers_.find(it->second.device_id);
    if (d != device_receivers_.end()) {
        d->second.erase(ssrc);
        if (d->second.empty())
            device_receivers_.erase(d);
    }
    ForgetOwnLocked(it->second);
    receiver_device_.erase(it);
}

void MediaLedger::ForgetOwnLocked(const Reception& reception)
{
    if (!reception.own)
        return;
    const auto held = own_receivers_.find(reception.viewer);
    // The entry is removed when the count falls from 1 to 0, so no zero is stored. It may already
    // be missing, because PruneOwners drops counts while receptions stay.
    if (held != own_receivers_.end() && --held->second == 0)
        own_receivers_.erase(held);
}

}  // namespace Processor
