#pragma once
// The server's translators, one per UDP port on consecutive ports, and the only way the hub talks
// to them: capture devices are spread over the translators round-robin, and the hub's device-level
// requests become author- and receiver-SSRC operations on the device's translator.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "media/transport/HostSessions.h"
#include "media/transport/MediaSource.h"

namespace Translator {
class Translator;
}

namespace Processor {

class TranslatorPool {
public:
    struct StatsSnapshot {
        uint32_t translations = 0;
        uint32_t receivers = 0;
        uint64_t packets_in = 0;
        uint64_t bytes_in = 0;
        uint64_t packets_out = 0;
        uint64_t bytes_out = 0;
    };

    TranslatorPool();
    ~TranslatorPool();
    TranslatorPool(const TranslatorPool&) = delete;
    TranslatorPool& operator=(const TranslatorPool&) = delete;

    // Replaces every translator (ending all relays in progress) by `count` new ones on ports
    // start_port, start_port + 1, ...; dual stack when ipv6.
    void Init(uint16_t count, uint16_t start_port, bool ipv6);
    // Before Init: the hosts clients are logged on from, which every translator reads.
    void SetHosts(std::shared_ptr<const Transport::HostSessions> hosts);
    // Before Init: called with an author SSRC once it is bound where it was bound nowhere (on a
    // translator's receive thread: it must only note it).
    void SetOnAuthorBound(std::function<void(uint32_t author)> on_bound);

    // Puts a device on the next translator and registers its author SSRC there, counting its
    // datagrams only from `source` (media/transport/MediaSource.h). Returns the device's translator
    // port: the existing one for a known device (nothing changes then), 0 when the pool has no
    // translators.
    uint16_t AddTranslation(uint32_t device, uint32_t author, const Transport::MediaSource& source);
    void DeleteTranslation(uint32_t device);
    // Registers a receiver SSRC, counted only from `source`, for the device's author.
    // Returns the device's translator port and full author SSRC, or 0 and 0 for an unknown device.
    std::pair<uint16_t, uint32_t> AddReceiver(uint32_t device, uint32_t receiver, const Transport::MediaSource& source);
    void DeleteReceiver(uint32_t device, uint32_t receiver);
    // Hands an SSRC the source of its media (Translator::SetSource) wherever it is registered: as
    // the author of a device, and as a receiver of any. Every way media comes in goes through here:
    // a client's session (its hosts and proof), a WebSocket relay socket, a WebRTC media binding, a
    // worker node. False when nothing matched.
    bool SetSource(uint32_t ssrc, const Transport::MediaSource& source);
    // The socket that carried the SSRC closed: the SSRC goes back to its session's part wherever
    // that socket had it. False when nothing matched.
    bool ReleaseSocket(uint32_t ssrc, const Transport::Address& socket);
    // The SSRC's session registered it again (Translator::Unbind) wherever it is registered: the
    // next datagram from its session's hosts binds it. False when nothing matched.
    bool Unbind(uint32_t ssrc);
    // The source of the SSRC as the device's author or one of its receivers.
    std::optional<Transport::MediaSource> SourceOf(uint32_t device, uint32_t ssrc) const;
    // Whether some translator has the SSRC as an author or a receiver.
    bool IsRegistered(uint32_t ssrc) const;
    // The device's author SSRC; 0 for an unknown device.
    uint32_t AuthorOf(uint32_t device) const;
    // Whether the device is registered with this author SSRC.
    bool IsAuthor(uint32_t device, uint32_t author) const;
    // Whether the device's author SSRC is bound (its media reaches its receivers).
    bool IsBound(uint32_t device) const;

    uint16_t GetCount() const;
    uint16_t GetStartPort() const;
    // Without a lock, for per-datagram checks: true when port lies in the translators' range, the
    // first translator's port and the count-1 ports after it (with start port 0, which opens one
    // ephemeral port per translator, only a single-translator pool makes a range).
    bool IsTranslatorPort(uint16_t port) const noexcept;
    StatsSnapshot GetStatsSnapshot() const;

    // The SSRCs at 127.0.0.1:relay_port that the translator at `port` sent a datagram to
    // (Translator::TargetsAt); their number.
    size_t RelayTargets(uint16_t port, const uint8_t* data, size_t size, uint16_t relay_port, uint32_t* out,
                        size_t capacity) const;

private:
    struct Translation {
        uint32_t author = 0;
        std::shared_ptr<Translator::Translator> translator;
    };

    mutable std::mutex mutex_;
    std::atomic<uint32_t> range_{0};  // first port << 16 | count; 0 while (re)starting
    std::vector<std::shared_ptr<Translator::Translator>> translators_;
    std::shared_ptr<const Transport::HostSessions> hosts_;
    std::function<void(uint32_t)> on_author_bound_;
    size_t cursor_ = 0;
    std::unordered_map<uint32_t, Translation> translations_;
};

}  // namespace Processor
