/*
 * Shares the disk space above a floor between unfinished uploads and objects being written. The
 * ledger sums what is held by address and account, while uploads_ remembers each upload's part of
 * it, so the two must change together under the mutex. A claim first drops idle uploads, then
 * measures the disk and lets the ledger decide, which may make another upload give way. Only after
 * it fits does the caller enter it: an object until its Hold is destroyed, an upload until it is
 * finished, forgotten, idle or displaced.
 */
#include "hub/content/FreeSpaceFloor.h"

#include "hub/stores/BlobStore.h"

namespace Processor {

namespace {

// The ledger's account of an owner: his decimal id (none for 0).
std::string Account(std::int64_t owner)
{
    return owner == 0 ? std::string() : std::to_string(owner);
}

}  // namespace

FreeSpaceFloor::Hold::~Hold()
{
    // A refused Hold has no floor and releases nothing. A granted one points back here, so the
    // FreeSpaceFloor must outlive it.
    if (floor_)
        floor_->Release(owner_, address_, size_);
}

void FreeSpaceFloor::Load(const std::vector<OpenUploadRow>& uploads)
{
    std::lock_guard lock(mutex_);
    // Only the uploads' shares are taken out one by one; objects being written keep theirs, as
    // their Holds will still release them.
    for (const auto& [id, held] : uploads_)
        ledger_.Remove(held.address, Account(held.owner), held.remaining);
    uploads_.clear();
    for (const OpenUploadRow& u : uploads)
        SetLocked(u.id, u.owner_id, u.address, u.remaining, u.updated_at);
}

FreeSpaceFloor::Hold FreeSpaceFloor::HoldObject(std::int64_t owner, const std::string& address, std::uint64_t size,
                                                const When& when, Room* why, Measure* measure)
{
    std::lock_guard lock(mutex_);
    // Done before the claim, so that space held by uploads gone idle counts as available to it.
    DropIdleLocked(when.open_since);
    const Room room = ClaimLocked(owner, address, size, when, measure);
    if (why)
        *why = room;
    if (room != Room::fits)
        return {};
    // ClaimLocked only decides. The entry is made here under the same lock, so no other claim can
    // be granted the same space in between.
    ledger_.Add(address, Account(owner), size);
    return Hold(this, owner, address, size);
}

FreeSpaceFloor::Room FreeSpaceFloor::Announce(const std::string& upload_id, std::int64_t owner,
                                              const std::string& address, std::uint64_t total, const When& when,
                                              Measure* measure)
{
    std::lock_guard lock(mutex_);
    DropIdleLocked(when.open_since);
    const Room room = ClaimLocked(owner, address, total, when, measure);
    // The whole size is reserved at the start, then shrinks as chunks are written. A refused
    // upload leaves no entry.
    if (room == Room::fits)
        SetLocked(upload_id, owner, address, total, when.now);
    return room;
}

FreeSpaceFloor::Room FreeSpaceFloor::BeginChunk(const std::string& upload_id, std::int64_t owner,
                                                const std::string& address, std::uint64_t chunk,
                                                std::uint64_t remaining, const When& when, Measure* measure)
{
    std::lock_guard lock(mutex_);
    DropIdleLocked(when.open_since);
    const auto it = uploads_.find(upload_id);
    Room room = Room::fits;
    if (it != uploads_.end()) {
        // The upload's own rest is its own: the chunk must only not eat into what the others hold.
        Measure m;
        // The ledger's total includes this upload's own remainder, so the subtraction cannot go
        // below zero.
        const std::uint64_t others = ledger_.Held() - it->second.remaining;
        const bool above = MeasureRoomLocked(when.floor, m);
        // With room 100, 70 held and 30 of that its own, the others hold 40, so a chunk of 60 fits
        // and one of 61 does not. Room 0 after a successful measure means the free space is
        // unknown, and the chunk passes. Testing room < others first keeps the unsigned
        // subtraction from wrapping.
        if (!above || (m.room != 0 && (m.room < others || m.room - others < chunk)))
            room = Room::disk;
        if (room != Room::fits && measure)
            *measure = m;
    } else {
        // One that holds nothing reserves its rest again, as a start would.
        room = ClaimLocked(owner, address, remaining, when, measure);
    }
    // Also renews the time of activity, which keeps the upload from being dropped as idle.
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
    // A remainder of zero makes SetLocked drop the entry. It uses the stored owner and address, so
    // the blanks passed here do not matter, and an unknown id changes nothing.
    SetLocked(upload_id, 0, std::string(), 0, 0);
}

std::uint64_t FreeSpaceFloor::Reserved() const
{
    std::lock_guard lock(mutex_);
    // Counts objects being written as well as uploads.
    return ledger_.Held();
}

std::uint64_t FreeSpaceFloor::ReservedBy(std::int64_t owner) const
{
    std::lock_guard lock(mutex_);
    return ledger_.HeldByAccount(Account(owner));
}

std::uint64_t FreeSpaceFloor::ReservedFrom(const std::string& address) const
{
    std::lock_guard lock(mutex_);
    return ledger_.HeldBy(address);
}

bool FreeSpaceFloor::Holds(const std::string& upload_id) const
{
    std::lock_guard lock(mutex_);
    return uploads_.count(upload_id) != 0;
}

void FreeSpaceFloor::DropIdleLocked(std::int64_t open_since)
{
    for (auto it = uploads_.begin(); it != uploads_.end();) {
        // An upload last active exactly at open_since is kept. Ledger and map are changed
        // together, or the space would stay held with no upload to release it.
        if (it->second.active < open_since) {
            ledger_.Remove(it->second.address, Account(it->second.owner), it->second.remaining);
            it = uploads_.erase(it);
        } else {
            ++it;
        }
    }
}

// Room 0 has two meanings, told apart by the result: true means the free space could not be
// learned, false that the disk is at or below the floor.
bool FreeSpaceFloor::MeasureRoomLocked(std::uint64_t floor, Measure& measure)
{
    measure.reserved = ledger_.Held();
    std::uint64_t free = 0;
    if (!free_ || !free_(free)) {
        // Unknown: nobody is held back.
        ledger_.SetCapacity(0);
        measure.room = 0;
        return true;
    }
    // Equality counts as full, and the subtraction below cannot wrap. With 50 free and a floor of
    // 20 the room is 30; with 20 free there is none.
    if (free <= floor) {
        measure.room = 0;
        return false;
    }
    measure.room = free - floor;
    ledger_.SetCapacity(measure.room);
    return true;
}

FreeSpaceFloor::Room FreeSpaceFloor::ClaimLocked(std::int64_t owner, const std::string& address, std::uint64_t size,
                                                 const When& when, Measure* measure)
{
    // Nothing to reserve, so it fits even on a full disk, without measuring.
    if (size == 0)
        return Room::fits;
    Measure m;
    if (!MeasureRoomLocked(when.floor, m)) {
        if (measure)
            *measure = m;
        return Room::disk;
    }
    const std::string account = Account(owner);
    // The ledger calls back with the address and account that should give something up; the answer
    // says whether an upload was found and its space released.
    const Common::ShareLedger::Decision d =
        ledger_.Settle(address, account, size, [&](const Common::ShareLedger::Decision& g) {
            // The holder's upload idle the longest gives way; it reserves again with its next chunk.
            auto gives = uploads_.end();
            for (auto it = uploads_.begin(); it != uploads_.end(); ++it)
                if (it->second.address == g.address && Account(it->second.owner) == g.account &&
                    (gives == uploads_.end() || it->second.active < gives->second.active))
                    gives = it;
            if (gives == uploads_.end())
                return false;  // it holds only objects being written, which finish on their own
            // Copied because the map entry is erased below. The callback runs before that, as it
            // is given the id from the entry, and with the mutex held.
            const Reservation r = gives->second;
            ledger_.Remove(r.address, Account(r.owner), r.remaining);
            if (gave_way_)
                gave_way_(gives->first, r.owner, r.address, r.remaining);
            uploads_.erase(gives);
            return true;
        });
    if (d.verdict == Common::ShareLedger::Verdict::Take)
        return Room::fits;
    // Read again, since uploads may have given way during the settling and lowered the total.
    m.reserved = ledger_.Held();
    m.part = d.part;
    m.held = d.held;
    if (measure)
        *measure = m;
    // Holding nothing, the claim is larger than the part anyone may have now; holding everything,
    // nobody else wants any; or what is held finishes on its own: either way the disk is what is
    // full.
    if (std::string_view(d.refused_by) == "nothing" || m.held == 0 || m.held == ledger_.Held())
        return Room::disk;
    return std::string_view(d.refused_by) == "account" ? Room::user_share : Room::address_share;
}

// Replaces an upload's reservation in both ledger and map. For a known id the stored owner and
// address win over those passed in, so what is removed later matches what was added.
void FreeSpaceFloor::SetLocked(const std::string& upload_id, std::int64_t owner, const std::string& address,
                               std::uint64_t remaining, std::int64_t now)
{
    const auto it = uploads_.find(upload_id);
    std::string from = address;
    if (it != uploads_.end()) {
        owner = it->second.owner;
        from = it->second.address;
        // The old remainder goes out before the new one comes in: from 100 to 60, the ledger loses
        // 100 and gains 60.
        ledger_.Remove(from, Account(owner), it->second.remaining);
    }
    if (remaining == 0) {
        if (it != uploads_.end())
            uploads_.erase(it);
        return;
    }
    ledger_.Add(from, Account(owner), remaining);
    if (it != uploads_.end())
        it->second = {owner, std::move(from), remaining, now};
    else
        uploads_.emplace(upload_id, Reservation{owner, std::move(from), remaining, now});
}

// Called by a Hold's destructor and takes the mutex itself, unlike the Locked methods, which
// expect it to be held.
void FreeSpaceFloor::Release(std::int64_t owner, const std::string& address, std::uint64_t size)
{
    std::lock_guard lock(mutex_);
    ledger_.Remove(address, Account(owner), size);
}

}  // namespace Processor
