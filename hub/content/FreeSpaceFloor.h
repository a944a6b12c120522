#pragma once
// The floor of free bytes that stored content keeps on the object store's disk, and how the room
// above it is shared. No write of stored content takes the disk below the floor, and writes
// admitted together fit together: what an unfinished upload announced and has not yet written
// stays reserved for it from its start, and a whole object is reserved while it is written. An
// upload idle since before the moment the caller names holds nothing; if it goes on, it reserves
// its rest again. A disk whose free space cannot be read holds nobody back.
//
// The room above the floor is shared as every resource all users share is (Common::ShareLedger):
// while it has room one address (an office behind one NAT), and one user, may reserve all of it;
// once it is full, every address and every user that wants some gets an equal part, and a claim
// within its part is served by taking from the holder the rule names (the address holding the
// most, and there the user holding the most; within the claimant's own address at its part, its
// user holding the most): that holder's longest-idle upload loses its reservation and must
// reserve again with its next chunk. A claim of an address or user that holds its part is refused.
// Addresses are counted by their limit key (an IPv6 client by its /64, within its /56 and /48).
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/Shares.h"

namespace Processor {

struct OpenUploadRow;

class FreeSpaceFloor {
public:
    // The disk's free bytes; false when they cannot be read.
    using FreeReader = std::function<bool(std::uint64_t& free)>;
    // Told (under the floor's lock) of each upload whose reservation gave way to another claim.
    using GaveWay = std::function<void(const std::string& upload_id, std::int64_t owner, const std::string& address,
                                       std::uint64_t bytes)>;

    // What a decision is taken against: the floor, the time, and the time before which an idle
    // upload holds nothing.
    struct When {
        std::uint64_t floor = 0;
        std::int64_t now = 0;
        std::int64_t open_since = 0;
    };
    // Whether a write fits, and which bound refused it: the disk (nothing above the floor is left
    // to share, the write is larger than the claimant's part while it holds nothing, or it holds
    // all that is held), or the part of the user or of the address, which holds its equal part
    // already while others hold the rest.
    enum class Room { fits, disk, user_share, address_share };
    // What a refused claim was measured against (for the log).
    struct Measure {
        std::uint64_t room = 0;      // the bytes above the floor (reserved ones included); 0: unknown
        std::uint64_t reserved = 0;  // held by every write to come
        std::uint64_t part = 0;      // the equal part the claimant was measured against
        std::uint64_t held = 0;      // what the refused user (address) held of it
    };

    explicit FreeSpaceFloor(FreeReader free, GaveWay gave_way = {})
        : free_(std::move(free)), gave_way_(std::move(gave_way))
    {
    }

    // Reservations of the uploads left open by an earlier run, in place of any held, each under
    // the address it was stored with (none for rows an older release wrote).
    void Load(const std::vector<OpenUploadRow>& uploads);

    // A whole object of `size` bytes written by `owner` from `address` (a limit key): reserved
    // while the returned hold lives; an empty hold, with the reason in `why`, when it finds no
    // room.
    class Hold {
    public:
        Hold() = default;
        Hold(Hold&& other) noexcept
            : floor_(other.floor_), owner_(other.owner_), address_(std::move(other.address_)), size_(other.size_)
        {
            other.floor_ = nullptr;
        }
        Hold& operator=(Hold&&) = delete;
        Hold(const Hold&) = delete;
        ~Hold();
        explicit operator bool() const { return floor_ != nullptr; }

    private:
        friend class FreeSpaceFloor;
        Hold(FreeSpaceFloor* floor, std::int64_t owner, std::string address, std::uint64_t size)
            : floor_(floor), owner_(owner), address_(std::move(address)), size_(size)
        {
        }
        FreeSpaceFloor* floor_ = nullptr;
        std::int64_t owner_ = 0;
        std::string address_;
        std::uint64_t size_ = 0;
    };
    Hold HoldObject(std::int64_t owner, const std::string& address, std::uint64_t size, const When& when,
                    Room* why = nullptr, Measure* measure = nullptr);

    // A new upload of `owner` from `address` announcing `total` bytes: reserved when it finds
    // room.
    Room Announce(const std::string& upload_id, std::int64_t owner, const std::string& address, std::uint64_t total,
                  const When& when, Measure* measure = nullptr);
    // A chunk of an upload that still has `remaining` bytes to come (the chunk included): fits when
    // it fits beside what every other write holds; its upload then holds `remaining` until
    // `Wrote`. An upload that holds nothing (idle too long, gave way, or unknown) claims all of its
    // rest again, under the address the chunk came from, as a start would.
    Room BeginChunk(const std::string& upload_id, std::int64_t owner, const std::string& address, std::uint64_t chunk,
                    std::uint64_t remaining, const When& when, Measure* measure = nullptr);
    // The upload's bytes still to come once a write is on disk (or it started again); 0 ends its
    // reservation. An upload that holds nothing gains nothing here: its next chunk reserves.
    void Wrote(const std::string& upload_id, std::uint64_t remaining, std::int64_t now);
    void Forget(const std::string& upload_id);

    // The bytes held for writes to come, in all, by one owner and from one address (for tests and
    // figures), and whether an upload holds a reservation.
    std::uint64_t Reserved() const;
    std::uint64_t ReservedBy(std::int64_t owner) const;
    std::uint64_t ReservedFrom(const std::string& address) const;
    bool Holds(const std::string& upload_id) const;

private:
    struct Reservation {
        std::int64_t owner = 0;
        std::string address;
        std::uint64_t remaining = 0;
        std::int64_t active = 0;
    };
    // Under the mutex: drops the uploads idle since before `open_since`.
    void DropIdleLocked(std::int64_t open_since);
    // Under the mutex: reads the disk's room above the floor into the ledger's capacity; false
    // when nothing is left above the floor.
    bool MeasureRoomLocked(std::uint64_t floor, Measure& measure);
    // Under the mutex: whether `size` more bytes by the owner from the address find room, making
    // the reservations of those holding the most give way where the rule says so.
    Room ClaimLocked(std::int64_t owner, const std::string& address, std::uint64_t size, const When& when,
                     Measure* measure);
    // Under the mutex: the upload's reservation becomes `remaining` (0 ends it); the owner and the
    // address are taken when the upload holds nothing yet.
    void SetLocked(const std::string& upload_id, std::int64_t owner, const std::string& address,
                   std::uint64_t remaining, std::int64_t now);
    void Release(std::int64_t owner, const std::string& address, std::uint64_t size);

    FreeReader free_;
    GaveWay gave_way_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Reservation> uploads_;
    // The uploads' remaining bytes and the objects being written, by address and by owner (its
    // decimal id as the ledger's account); of holders holding alike, the one holding the longest
    // gives way (its reservations have waited longest for their bytes).
    Common::ShareLedger ledger_{0, Common::ShareLedger::Order::address_first, Common::ShareLedger::Ties::oldest_first};
};

}  // namespace Processor
