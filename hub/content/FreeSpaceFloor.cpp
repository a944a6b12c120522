#include "hub/content/FreeSpaceFloor.h"

#include "hub/stores/BlobStore.h"

namespace Processor {

FreeSpaceFloor::Hold::~Hold()
{
    if (floor_)
        floor_->Release(size_);
}

void FreeSpaceFloor::Load(const std::vector<OpenUploadRow>& uploads)
{
    std::lock_guard lock(mutex_);
    for (const auto& [id, held] : uploads_)
        reserved_ -= held.remaining;
    uploads_.clear();
    for (const OpenUploadRow& u : uploads)
        SetLocked(u.id, u.remaining, u.updated_at);
}

FreeSpaceFloor::Hold FreeSpaceFloor::HoldObject(std::uint64_t size, const When& when)
{
    std::lock_guard lock(mutex_);
    DropIdleLocked(when.open_since);
    if (!FitsLocked(reserved_, size, when.floor))
        return {};
    reserved_ += size;
    return Hold(this, size);
}

bool FreeSpaceFloor::Announce(const std::string& upload_id, std::uint64_t total, const When& when)
{
    std::lock_guard lock(mutex_);
    DropIdleLocked(when.open_since);
    if (!FitsLocked(reserved_, total, when.floor))
        return false;
    SetLocked(upload_id, total, when.now);
    return true;
}

bool FreeSpaceFloor::BeginChunk(const std::string& upload_id, std::uint64_t chunk, std::uint64_t remaining,
                                const When& when)
{
    std::lock_guard lock(mutex_);
    DropIdleLocked(when.open_since);
    const auto it = uploads_.find(upload_id);
    // The upload's own rest is its own business: the chunk must not eat into what the others hold.
    // One that holds nothing reserves its rest again, as a start would.
    const bool fits = it != uploads_.end() ? FitsLocked(reserved_ - it->second.remaining, chunk, when.floor)
                                           : FitsLocked(reserved_, remaining, when.floor);
    if (!fits)
        return false;
    SetLocked(upload_id, remaining, when.now);
    return true;
}

void FreeSpaceFloor::Wrote(const std::string& upload_id, std::uint64_t remaining, std::int64_t now)
{
    std::lock_guard lock(mutex_);
    SetLocked(upload_id, remaining, now);
}

void FreeSpaceFloor::Forget(const std::string& upload_id)
{
    std::lock_guard lock(mutex_);
    SetLocked(upload_id, 0, 0);
}

std::uint64_t FreeSpaceFloor::Reserved() const
{
    std::lock_guard lock(mutex_);
    return reserved_;
}

void FreeSpaceFloor::DropIdleLocked(std::int64_t open_since)
{
    for (auto it = uploads_.begin(); it != uploads_.end();) {
        if (it->second.active < open_since) {
            reserved_ -= it->second.remaining;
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

void FreeSpaceFloor::SetLocked(const std::string& upload_id, std::uint64_t remaining, std::int64_t now)
{
    const auto it = uploads_.find(upload_id);
    if (it != uploads_.end())
        reserved_ -= it->second.remaining;
    if (remaining == 0) {
        if (it != uploads_.end())
            uploads_.erase(it);
        return;
    }
    reserved_ += remaining;
    if (it != uploads_.end())
        it->second = {remaining, now};
    else
        uploads_.emplace(upload_id, Reservation{remaining, now});
}

void FreeSpaceFloor::Release(std::uint64_t size)
{
    std::lock_guard lock(mutex_);
    reserved_ -= size;
}

}  // namespace Processor
