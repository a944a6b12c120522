#include "hub/content/FreeSpaceFloor.h"

#include "hub/stores/BlobStore.h"

namespace Processor {

FreeSpaceFloor::Hold::~Hold()
{
    if (floor_)
        floor_->Release(owner_, size_);
}

void FreeSpaceFloor::Load(const std::vector<OpenUploadRow>& uploads)
{
    std::lock_guard lock(mutex_);
    for (const auto& [id, held] : uploads_)
        SubLocked(held.owner, held.remaining);
    uploads_.clear();
    for (const OpenUploadRow& u : uploads)
        SetLocked(u.id, u.owner_id, u.remaining, u.updated_at);
}

FreeSpaceFloor::Hold FreeSpaceFloor::HoldObject(std::int64_t owner, std::uint64_t size, const When& when)
{
    std::lock_guard lock(mutex_);
    DropIdleLocked(when.open_since);
    if (!WithinShareLocked(owner, size, when.share) || !FitsLocked(reserved_, size, when.floor))
        return {};
    AddLocked(owner, size);
    return Hold(this, owner, size);
}

bool FreeSpaceFloor::Announce(const std::string& upload_id, std::int64_t owner, std::uint64_t total, const When& when)
{
    std::lock_guard lock(mutex_);
    DropIdleLocked(when.open_since);
    if (!WithinShareLocked(owner, total, when.share) || !FitsLocked(reserved_, total, when.floor))
        return false;
    SetLocked(upload_id, owner, total, when.now);
    return true;
}

bool FreeSpaceFloor::BeginChunk(const std::string& upload_id, std::int64_t owner, std::uint64_t chunk,
                                std::uint64_t remaining, const When& when)
{
    std::lock_guard lock(mutex_);
    DropIdleLocked(when.open_since);
    const auto it = uploads_.find(upload_id);
    // The upload's own rest is its own business: the chunk must not eat into what the others hold.
    // One that holds nothing reserves its rest again, as a start would.
    const bool fits = it != uploads_.end()
                          ? FitsLocked(reserved_ - it->second.remaining, chunk, when.floor)
                          : WithinShareLocked(owner, remaining, when.share) && FitsLocked(reserved_, remaining, when.floor);
    if (!fits)
        return false;
    SetLocked(upload_id, owner, remaining, when.now);
    return true;
}

void FreeSpaceFloor::Wrote(const std::string& upload_id, std::uint64_t remaining, std::int64_t now)
{
    std::lock_guard lock(mutex_);
    const auto it = uploads_.find(upload_id);
    // An upload that holds nothing gains nothing here: only a start or a chunk reserves.
    if (it != uploads_.end())
        SetLocked(upload_id, it->second.owner, remaining, now);
}

void FreeSpaceFloor::Forget(const std::string& upload_id)
{
    std::lock_guard lock(mutex_);
    SetLocked(upload_id, 0, 0, 0);
}

std::uint64_t FreeSpaceFloor::Reserved() const
{
    std::lock_guard lock(mutex_);
    return reserved_;
}

std::uint64_t FreeSpaceFloor::ReservedBy(std::int64_t owner) const
{
    std::lock_guard lock(mutex_);
    const auto it = by_owner_.find(owner);
    return it != by_owner_.end() ? it->second : 0;
}

void FreeSpaceFloor::DropIdleLocked(std::int64_t open_since)
{
    for (auto it = uploads_.begin(); it != uploads_.end();) {
        if (it->second.active < open_since) {
            SubLocked(it->second.owner, it->second.remaining);
            it = uploads_.erase(it);
        } else {
            ++it;
        }
    }
}

bool FreeSpaceFloor::FitsLocked(std::uint64_t held, std::uint64_t size, std::uint64_t floor) const
{
    std::uint64_t free = 0;
    if (!free_ || !free_(free))
        return true;
    // free >= floor + held + size, without overflowing.
    return free >= floor && free - floor >= held && free - floor - held >= size;
}

bool FreeSpaceFloor::WithinShareLocked(std::int64_t owner, std::uint64_t size, std::uint64_t share) const
{
    const auto it = by_owner_.find(owner);
    const std::uint64_t held = it != by_owner_.end() ? it->second : 0;
    return held <= share && share - held >= size;
}

void FreeSpaceFloor::SetLocked(const std::string& upload_id, std::int64_t owner, std::uint64_t remaining,
                               std::int64_t now)
{
    const auto it = uploads_.find(upload_id);
    if (it != uploads_.end()) {
        owner = it->second.owner;
        SubLocked(owner, it->second.remaining);
    }
    if (remaining == 0) {
        if (it != uploads_.end())
            uploads_.erase(it);
        return;
    }
    AddLocked(owner, remaining);
    if (it != uploads_.end())
        it->second = {owner, remaining, now};
    else
        uploads_.emplace(upload_id, Reservation{owner, remaining, now});
}

void FreeSpaceFloor::AddLocked(std::int64_t owner, std::uint64_t size)
{
    reserved_ += size;
    by_owner_[owner] += size;
}

void FreeSpaceFloor::SubLocked(std::int64_t owner, std::uint64_t size)
{
    if (size == 0)
        return;
    reserved_ -= size;
    const auto it = by_owner_.find(owner);
    if (it != by_owner_.end() && (it->second -= size) == 0)
        by_owner_.erase(it);
}

void FreeSpaceFloor::Release(std::int64_t owner, std::uint64_t size)
{
    std::lock_guard lock(mutex_);
    SubLocked(owner, size);
}

}  // namespace Processor
