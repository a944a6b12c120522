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

    void AddReceiver(std::uint32_t ssrc, std::uint32_t device_id);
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

    void EraseReceiverLocked(std::uint32_t ssrc);

    mutable std::mutex mutex_;
    std::unordered_map<std::uint32_t, Issued> issued_;  // by device id
    std::unordered_map<Owner, std::deque<std::uint32_t>, OwnerHash> issued_by_owner_;  // device ids, oldest first
    std::unordered_map<std::uint32_t, Translation> translations_;
    std::unordered_map<std::uint32_t, std::uint32_t> receiver_device_;
    std::unordered_map<std::uint32_t, std::unordered_set<std::uint32_t>> device_receivers_;
};

}  // namespace Processor
