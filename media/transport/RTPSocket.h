#pragma once
// A UDP socket that sorts what it receives into RTP and RTCP and hands each to its own callback.
#include "media/transport/Address.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace Transport {

class RTPSocketImpl;
class UDPSocket;

class RTPSocket {
public:
    using Callback = std::function<void(const uint8_t* data, uint16_t len, const Address& from)>;

    RTPSocket();
    ~RTPSocket();
    RTPSocket(const RTPSocket&) = delete;
    RTPSocket& operator=(const RTPSocket&) = delete;

    // Before Start. Datagrams that are neither RTP nor RTCP, or whose callback is empty, are dropped.
    void SetRawReceiver(Callback rtp, Callback rtcp);
    // Before Start: datagrams per receive call and the handler run after each batch (see
    // UDPSocket::SetReceiveBatch).
    void SetBatching(unsigned receive_batch, std::function<void()> batch_end);
    // Before Start: see UDPSocket::SetCoalescing.
    void SetCoalescing(unsigned window_us);

    void Start(Address::Type type, uint16_t port);
    void Stop();

    // Nothing is sent when the socket is stopped, data or to is null, or len is 0.
    void SendRaw(const uint8_t* data, uint16_t len, const Address* to);

    bool Runned() const noexcept;
    uint16_t GetBindedPort() const noexcept;
    // The underlying socket, for batched sends.
    UDPSocket& Socket() noexcept;

private:
    std::unique_ptr<RTPSocketImpl> impl_;
};

}  // namespace Transport
