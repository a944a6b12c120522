#include "hub/content/FreeSpaceFloor.h"

#include "hub/stores/BlobStore.h"

namespace Processor {

namespace {

// held + size <= share, without overflowing.
bool Within(std::uint64_t held, std::uint64_t size, std::uint64_t share)
{
    return held <= share && share - held >= size;
}

template <class Map, class Key>
std::uint64_t HeldIn(const Map& map, const Key& key)
{
    const auto it = map.find(key);
    return it != map.end() ? it->second : 0;
}

template <class Map, class Key>
void Take(Map& map, const Key& key, std::uint64_t size)
{
    const auto it = map.find(key);
    if (it != map.end() && (it->second -= size) == 0)
        map.erase(it);
}

}  // namespace

FreeSpaceFloor::Hold::~Hold()
{
    if (floor_)
        floor_->Release(owner_, address_, size_);
}

void FreeSpaceFloor::Load(const std::vector<OpenUploadRow>& uploads)
{
    std::lock_guard lock(mutex_);
    for (const auto& [id, held] : uploads_)
        SubLocked(held.owner, held.address, held.remaining);
    uploads_.clear();
    for (const OpenUploadRow& u : uploads)
        SetLocked(u.id, u.owner_id, std::string(), u.remaining, u.updated_at);
}

FreeSpaceFloor::Hold FreeSpaceFloor::HoldObject(std::int64_t owner, const std::string& address, std::uint64_t size,
                                                const When& when, Room* why)
{
    std::lock_guard lock(mutex_);
    DropIdleLocked(when.open_since);
    const Room room = RoomLocked(owner, address, reserved_, size, when);
    if (why)
        *why = room;
    if (room != Room::fits)
        return {};
    AddLocked(owner, address, size);
    return Hold(this, owner, address, size);
}

FreeSpaceFloor::Room FreeSpaceFloor::Announce(const std::string& upload_id, std::int64_t owner,
                                              const std::string& address, std::uint64_t total, const When& when)
{
    std::lock_guard lock(mutex_);
    DropIdleLocked(when.open_since);
    const Room room = RoomLocked(owner, address, reserved_, total, when);
    if (room == Room::fits)
        SetLocked(upload_id, owner, address, total, when.now);
    return room;
}

FreeSpaceFloor::Room FreeSpaceFloor::BeginChunk(const std::string& upload_id, std::int64_t owner,
                                                const std::string& address, std::uint64_t chunk,
                                                std::uint64_t remaining, const When& when)
{
    std::lock_guard lock(mutex_);
    DropIdleLocked(when.open_since);
    const auto it = uploads_.find(upload_id);
    // The upload's own rest is its own business: the chunk must not eat into what the others hold.
    // One that holds nothing reserves its rest again, as a start would.
    const Room room = it != uploads_.end()
                          ? (FitsLocked(reserved_ - it->second.remaining, chunk, when.floor) ? Room::fits : Room::disk)
                          : RoomLocked(owner, address, reserved_, remaining, when);
    if (room == Room::fits)
        SetLocked(upload_id, owner, address, remaining, when.now);
    return room;
}

void FreeSpaceFloor::Wrote(const std::string& upload_id, std::uint64_t remaining, std::int64_t now)
{
    std::lock_guard lock(mutex_);
    const auto it = uploads_.find(upload_id);
    // An upload that holds nothing gains nothing here: only a start or a chunk reserves.
    if (it != uploads_.end())
        SetLocked(upload_id, it->second.owner, it->second.address, remaining, now);
}

void FreeSpaceFloor::Forget(const std::string& upload_id)
{
    std::lock_guard lock(mutex_);
    SetLocked(upload_id, 0, std::string(), 0, 0);
}

std::uint64_t FreeSpaceFloor::Reserved() const
{
    std::lock_guard lock(mutex_);
    return reserved_;
}

std::uint64_t FreeSpaceFloor::ReservedBy(std::int64_t owner) const
{
    std::lock_guard lock(mutex_);
    return HeldIn(by_owner_, owner);
}

std::uint64_t FreeSpaceFloor::ReservedFrom(const std::string& address) const
{
    std::lock_guard lock(mutex_);
    return HeldIn(by_address_, address);
}

void FreeSpaceFloor::DropIdleLocked(std::int64_t open_since)
{
    for (auto it = uploads_.begin(); it != uploads_.end();) {
        if (it->second.active < open_since) {
            SubLocked(it->second.owner, it->second.address, it->second.remaining);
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

FreeSpaceFloor::Room FreeSpaceFloor::RoomLocked(std::int64_t owner, const std::string& address, std::uint64_t held,
                                                std::uint64_t size, const When& when) const
{
    if (!Within(HeldIn(by_owner_, owner), size, when.share))
        return Room::user_share;
    if (!Within(HeldIn(by_address_, address), size, when.address_share))
        return Room::address_share;
    return FitsLocked(held, size, when.floor) ? Room::fits : Room::disk;
}

void FreeSpaceFloor::SetLocked(const std::string& upload_id, std::int64_t owner, const std::string& address,
                               std::uint64_t remaining, std::int64_t now)
{
    const auto it = uploads_.find(upload_id);
    std::string from = address;
    if (it != uploads_.end()) {
        owner = it->second.owner;
        from = it->second.address;
        SubLocked(owner, from, it->second.remaining);
    }
    if (remaining == 0) {
        if (it != uploads_.end())
            uploads_.erase(it);
        return;
    }
    AddLocked(owner, from, remaining);
    if (it != uploads_.end())
        it->second = {owner, std::move(from), remaining, now};
    else
        uploads_.emplace(upload_id, Reservation{owner, std::move(from), remaining, now});
}

void FreeSpaceFloor::AddLocked(std::int64_t owner, const std::string& address, std::uint64_t size)
{
    if (size == 0)
        return;
    reserved_ += size;
    by_owner_[owner] += size;
    by_address_[address] += size;
}

void FreeSpaceFloor::SubLocked(std::int64_t owner, const std::string& address, std::uint64_t size)
{
    if (size == 0)
        return;
    reserved_ -= size;
    Take(by_owner_, owner, size);
    Take(by_address_, address, size);
}

void FreeSpaceFloor::Release(std::int64_t owner, const std::string& address, std::uint64_t size)
{
    std::lock_guard lock(mutex_);
    SubLocked(owner, address, size);
}

}  // namespace Processor
