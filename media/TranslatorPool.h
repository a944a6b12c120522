#pragma once
// The server's translators, one per UDP port on consecutive ports, and the only way the hub talks
// to them: capture devices are spread over the translators round-robin, and the hub's device-level
// requests become author- and receiver-SSRC operations on the device's translator.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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

    // Puts a device on the next translator and registers its author SSRC there, owned by the
    // session at owner_ip (the IP its connection comes from; 127.0.0.1 for in-process feeders).
    // Returns the device's translator port: the existing one for a known device (nothing changes
    // then), 0 when the pool has no translators.
    uint16_t AddTranslation(uint32_t device, uint32_t author, std::string_view owner_ip);
    void DeleteTranslation(uint32_t device);
    // Registers a receiver SSRC, owned by the session at owner_ip, for the device's author.
    // Returns the device's translator port and full author SSRC, or 0 and 0 for an unknown device.
    std::pair<uint16_t, uint32_t> AddReceiver(uint32_t device, uint32_t receiver, std::string_view owner_ip);
    void DeleteReceiver(uint32_t device, uint32_t receiver);
    // Moves the ownership of the device's author SSRC, or of one of its receiver SSRCs, to the
    // hosts of its session: owner_ip (a session that came back from elsewhere) and proven_ip (empty:
    // none), a host of the other address family the session proved it holds. False when nothing
    // matched.
    bool SetOwner(uint32_t device, uint32_t ssrc, std::string_view owner_ip, std::string_view proven_ip = {});
    // The same for the device's author SSRC, whatever its value. False for an unknown device.
    bool SetDeviceOwner(uint32_t device, std::string_view owner_ip, std::string_view proven_ip = {});
    // Hands an SSRC of a session to the one relay socket (relay_ip and relay_port) that carries the
    // session's media: the device's author SSRC only when it is `author`; a receiver SSRC on every
    // device it is registered for. False when nothing matched.
    bool SetAuthorRelay(uint32_t device, uint32_t author, std::string_view relay_ip, uint16_t relay_port);
    bool SetReceiverRelay(uint32_t receiver, std::string_view relay_ip, uint16_t relay_port);
    // Whether the device is registered with this author SSRC.
    bool IsAuthor(uint32_t device, uint32_t author) const;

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
    size_t cursor_ = 0;
    std::unordered_map<uint32_t, Translation> translations_;
};

}  // namespace Processor
