#pragma once
// What the hub handed out for media, so that clients can only use their own: the device ids and
// author SSRCs issued to each session ("device_params"), the translation of each announced device
// (its author SSRC and relay port) and the device each receiver SSRC was registered for.
//
// A session is named by its user id and connection id, which stay the same when a reconnecting
// client takes over its stale session. One mutex guards everything; nothing calls out under it.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Processor {

class MediaLedger {
public:
    struct Owner {
        std::int64_t client_id = 0;
        std::int32_t connection_id = 0;
        bool operator==(const Owner&) const = default;
    };
    struct Translation {
        std::uint32_t author = 0;
        std::uint16_t port = 0;
    };

    // At most this many issued ids are remembered per session; older ones lapse.
    static constexpr std::size_t kIssuedPerOwner = 256;
    // Receiver SSRCs remembered per session (to tell a late renderer_disconnect from a stranger's).
    static constexpr std::size_t kGivenPerOwner = 1024;
    // Receivers a session may hold that it registered itself ("renderer_connect"), beside the one
    // the server gives it for each device it may see.
    static constexpr std::size_t kOwnReceiversPerOwner = 8;

    // --- Issued device ids and SSRCs ---

    void Issue(const Owner& owner, std::uint32_t device_id, std::uint32_t ssrc);
    // The device id was issued to the owner together with this SSRC.
    bool IsIssued(const Owner& owner, std::uint32_t device_id, std::uint32_t ssrc) const;
    bool IsIssuedSsrc(const Owner& owner, std::uint32_t ssrc) const;
    // Drops what was issued to owners for which alive is false; returns how many owners went.
    std::size_t PruneOwners(const std::function<bool(const Owner&)>& alive);
    std::size_t OwnerCount() const;

    // --- Translations of announced devices ---

    void SetTranslation(std::uint32_t device_id, std::uint32_t author, std::uint16_t port);
    // Forgets the translation and every receiver registered for it.
    void DeleteTranslation(std::uint32_t device_id);
    std::optional<Translation> GetTranslation(std::uint32_t device_id) const;

    // --- Receivers ---

    // The viewer receives the device under this SSRC (replacing what the SSRC served before).
    void AddReceiver(std::uint32_t ssrc, std::uint32_t device_id, const Owner& viewer);
    // As AddReceiver, unless the viewer already receives the device: then nothing changes and the
    // answer is false. A device is announced to a viewer only after a successful claim, so a join
    // racing the device's announcement gives the viewer one receiver, not two.
    bool ClaimReceiver(std::uint32_t ssrc, std::uint32_t device_id, const Owner& viewer);
    // As AddReceiver, for a receiver the viewer registers itself: false, with nothing changed, when
    // that would give the viewer more than kOwnReceiversPerOwner of them (registering one of them
    // again, for this or another device, takes no further place).
    bool AddOwnReceiver(std::uint32_t ssrc, std::uint32_t device_id, const Owner& viewer);
    // The viewer's receiver SSRC of the device; 0 when it has none.
    std::uint32_t HeldReceiver(const Owner& viewer, std::uint32_t device_id) const;
    // Whether the viewer receives the device under this SSRC now (given by the server or
    // registered by the viewer itself).
    bool Receives(const Owner& viewer, std::uint32_t device_id, std::uint32_t ssrc) const;
    // The SSRC was given to the viewer as a receiver at some time (it may be gone since).
    bool WasGiven(const Owner& viewer, std::uint32_t ssrc) const;
    std::optional<std::uint32_t> ReceiverDevice(std::uint32_t ssrc) const;
    void DeleteReceiver(std::uint32_t ssrc);
    std::vector<std::uint32_t> ReceiversOf(std::uint32_t device_id) const;

private:
    struct OwnerHash {
        std::size_t operator()(const Owner& o) const noexcept
        {
            return std::hash<std::int64_t>{}(o.client_id) * 31 + std::hash<std::int32_t>{}(o.connection_id);
        }
    };
    struct Issued {
        Owner owner;
        std::uint32_t ssrc = 0;
    };
    struct Reception {
        std::uint32_t device_id = 0;
        Owner viewer;
        bool own = false;  // registered by the viewer itself
    };
    struct View {
        Owner viewer;
        std::uint32_t device_id = 0;
        bool operator==(const View&) const = default;
    };
    struct ViewHash {
        std::size_t operator()(const View& v) const noexcept { return OwnerHash{}(v.viewer) * 31 + v.device_id; }
    };

    void AddReceiverLocked(std::uint32_t ssrc, std::uint32_t device_id, const Owner& viewer);
    void EraseReceiverLocked(std::uint32_t ssrc);
    void ForgetOwnLocked(const Reception& reception);

    mutable std::mutex mutex_;
    std::unordered_map<std::uint32_t, Issued> issued_;  // by device id
    std::unordered_map<Owner, std::deque<std::uint32_t>, OwnerHash> issued_by_owner_;  // device ids, oldest first
    std::unordered_map<std::uint32_t, Translation> translations_;
    std::unordered_map<std::uint32_t, Reception> receiver_device_;
    std::unordered_map<View, std::uint32_t, ViewHash> views_;                       // receiver SSRC by viewer and device
    std::unordered_map<Owner, std::deque<std::uint32_t>, OwnerHash> given_by_owner_;  // receiver SSRCs, oldest first
    std::unordered_map<std::uint32_t, std::unordered_set<std::uint32_t>> device_receivers_;
    std::unordered_map<Owner, std::size_t, OwnerHash> own_receivers_;  // by viewer, never 0
};

}  // namespace Processor
