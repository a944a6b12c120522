#pragma once
// The floor of free bytes that stored content keeps on the object store's disk. No write of stored
// content takes the disk below it, and writes admitted together fit together: what an unfinished
// upload announced and has not yet written stays reserved for it from its start, and a whole
// object is reserved while it is written. An upload idle since before the moment the caller
// names (the pending time to live) holds nothing; if it goes on, it reserves its rest again. A
// disk whose free space cannot be read holds nobody back. Each user holds at most his share of
// what is reserved, counted over all his uploads and objects together, and so does each address
// the writes came from (by its limit key), whatever accounts it uses: a reservation past either
// is refused, so what one user or one address announces never turns other users' writes away.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace Processor {

struct OpenUploadRow;

class FreeSpaceFloor {
public:
    // The disk's free bytes; false when they cannot be read.
    using FreeReader = std::function<bool(std::uint64_t& free)>;

    // What a decision is taken against: the floor, the time, the time before which an idle
    // upload holds nothing, and the bytes one user, and one address, may hold at once.
    struct When {
        std::uint64_t floor = 0;
        std::int64_t now = 0;
        std::int64_t open_since = 0;
        std::uint64_t share = UINT64_MAX;
        std::uint64_t address_share = UINT64_MAX;
    };
    // Whether a write fits, and which bound refused it.
    enum class Room { fits, disk, user_share, address_share };

    explicit FreeSpaceFloor(FreeReader free) : free_(std::move(free)) {}

    // Reservations of the uploads left open by an earlier run, in place of any held (under no
    // address).
    void Load(const std::vector<OpenUploadRow>& uploads);

    // A whole object of `size` bytes written by `owner` from `address` (a limit key): reserved
    // while the returned hold lives; an empty hold, with the reason in `why`, when the object does
    // not fit or passes the owner's or the address's share.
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
                    Room* why = nullptr);

    // A new upload of `owner` from `address` announcing `total` bytes: reserved when they fit and
    // stay within the owner's and the address's shares.
    Room Announce(const std::string& upload_id, std::int64_t owner, const std::string& address, std::uint64_t total,
                  const When& when);
    // A chunk of an upload that still has `remaining` bytes to come (the chunk included): fits when
    // it fits beside what every other write holds; its upload then holds `remaining` until
    // `Wrote`. An upload that holds nothing (idle too long, or unknown) must fit all of its rest,
    // within its owner's and its address's shares (the address the chunk came from), as a start
    // would.
    Room BeginChunk(const std::string& upload_id, std::int64_t owner, const std::string& address, std::uint64_t chunk,
                    std::uint64_t remaining, const When& when);
    // The upload's bytes still to come once a write is on disk (or it started again); 0 ends its
    // reservation. An upload that holds nothing gains nothing here: its next chunk reserves.
    void Wrote(const std::string& upload_id, std::uint64_t remaining, std::int64_t now);
    void Forget(const std::string& upload_id);

    // The bytes held for writes to come, in all and by one owner (for tests and figures).
    std::uint64_t Reserved() const;
    std::uint64_t ReservedBy(std::int64_t owner) const;
    std::uint64_t ReservedFrom(const std::string& address) const;

private:
    struct Reservation {
        std::int64_t owner = 0;
        std::string address;
        std::uint64_t remaining = 0;
        std::int64_t active = 0;
    };
    // Under the mutex: drops the uploads idle since before `open_since`.
    void DropIdleLocked(std::int64_t open_since);
    // Under the mutex: whether `size` more bytes keep the floor beside `held` bytes held for others.
    bool FitsLocked(std::uint64_t held, std::uint64_t size, std::uint64_t floor) const;
    // Under the mutex: whether the owner and the address may hold `size` more bytes within their
    // shares, and the disk `size` more beside `held` bytes held for others.
    Room RoomLocked(std::int64_t owner, const std::string& address, std::uint64_t held, std::uint64_t size,
                    const When& when) const;
    // Under the mutex: the upload's reservation becomes `remaining` (0 ends it); the owner and the
    // address are taken when the upload holds nothing yet.
    void SetLocked(const std::string& upload_id, std::int64_t owner, const std::string& address,
                   std::uint64_t remaining, std::int64_t now);
    void AddLocked(std::int64_t owner, const std::string& address, std::uint64_t size);
    void SubLocked(std::int64_t owner, const std::string& address, std::uint64_t size);
    void Release(std::int64_t owner, const std::string& address, std::uint64_t size);

    FreeReader free_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Reservation> uploads_;
    std::uint64_t reserved_ = 0;  // the uploads' remaining bytes and the objects being written
    std::unordered_map<std::int64_t, std::uint64_t> by_owner_;  // the same, by owner; no zero entries
    std::unordered_map<std::string, std::uint64_t> by_address_;  // the same, by address; no zero entries
};

}  // namespace Processor
