/*
 * Puts RTP and RTCP sorting on top of a UDPSocket. Its receive thread passes each non-empty
 * datagram to receive, which picks a callback by packet type; sending and the settings go straight
 * to the socket. The callbacks are shared with that thread without a lock, so they must be set
 * before Start.
 */
#include "media/transport/RTPSocket.h"

#include "foundation/Log.h"
#include "media/transport/Packet.h"
#include "media/transport/UDPSocket.h"

#include <spdlog/spdlog.h>

namespace Transport {

class RTPSocketImpl {
public:
    // The lambda keeps this, so the object must not move; RTPSocket holds it on the heap.
    RTPSocketImpl()
        : socket([this](const uint8_t* data, uint16_t len, const Address& from, uint16_t) {
              receive(data, len, from);
          }),
          system_log(Common::SystemLog()),
          error_log(Common::ErrorLog())
    {
    }

    void receive(const uint8_t* data, uint16_t len, const Address& from)
    {
        // data lies in the receive thread's buffer, which later batches overwrite: a callback must
        // copy what it needs after the batch.
        switch (GetPacketType(data, len)) {
        case kRTP:
            if (rtp)
                rtp(data, len, from);
            break;
        case kRTCP:
            if (rtcp)
                rtcp(data, len, from);
            break;
        default:
            break;
        }
    }

    UDPSocket socket;
    RTPSocket::Callback rtp;
    RTPSocket::Callback rtcp;
    std::shared_ptr<spdlog::logger> system_log;
    std::shared_ptr<spdlog::logger> error_log;
};

RTPSocket::RTPSocket() : impl_(std::make_unique<RTPSocketImpl>()) {}

RTPSocket::~RTPSocket()
{
    // Joins the receive thread before the callbacks go; they are declared after the socket and so
    // destroyed before it.
    Stop();
}

void RTPSocket::SetRawReceiver(Callback rtp, Callback rtcp)
{
    impl_->rtp = std::move(rtp);
    impl_->rtcp = std::move(rtcp);
}

void RTPSocket::SetBatching(unsigned receive_batch, std::function<void()> batch_end)
{
    // The socket clamps the count to 1..64, so 0 means one datagram per call.
    impl_->socket.SetReceiveBatch(receive_batch);
    impl_->socket.SetBatchEnd(std::move(batch_end));
}

void RTPSocket::SetCoalescing(unsigned window_us)
{
    impl_->socket.SetCoalescing(window_us);
}

void RTPSocket::Start(Address::Type type, uint16_t port)
{
    impl_->socket.Start(type, port);
    impl_->system_log->info("RTPSocket[{0}] started, port: {1}", impl_->socket.GetSocketNumber(),
                            impl_->socket.GetBindedPort());
}

void RTPSocket::Stop()
{
    if (!impl_->socket.Runned())
        return;
    // Logged first because stopping resets the descriptor to 0.
    impl_->system_log->info("RTPSocket[{0}] ended, port: {1}", impl_->socket.GetSocketNumber(),
                            impl_->socket.GetBindedPort());
    // This joins the receive thread, so Stop must not be called from a callback.
    impl_->socket.Stop();
}

void RTPSocket::SendRaw(const uint8_t* data, uint16_t len, const Address* to)
{
    if (!data || len == 0 || !to || !impl_->socket.Runned())
        return;
    impl_->socket.Send(data, len, *to);
}

bool RTPSocket::Runned() const noexcept
{
    return impl_->socket.Runned();
}

uint16_t RTPSocket::GetBindedPort() const noexcept
{
    return impl_->socket.GetBindedPort();
}

UDPSocket& RTPSocket::Socket() noexcept
{
    return impl_->socket;
}

}  // namespace Transport
