/*
 * Forwards each call straight to the PeerConnectionImpl behind the connection, on the caller's
 * thread and with no state of its own.
 */
#include "webrtc/rtc/impl/Testing.h"

#include "webrtc/rtc/impl/PeerConnectionImpl.h"

namespace rtc::impl {

Description Testing::Answer(PeerConnection& pc)
{
    return pc.impl_->makeAnswerForTesting();
}

void Testing::Connect(PeerConnection& pc, SrtpSession::Profile profile, const std::byte* keyingMaterial, size_t size,
                      const Transport::Address& remote)
{
    pc.impl_->connectForTesting(profile, keyingMaterial, size, remote);
}

void Testing::Receive(PeerConnection& pc, std::byte* data, size_t size, const Transport::Address& from)
{
    // `from` also stands in as the local address, since no socket reports one; the time is read
    // for each datagram.
    pc.impl_->handleDatagram(data, size, from, from, std::chrono::steady_clock::now());
}

void Testing::SetSink(PeerConnection& pc, std::function<void(const std::byte*, size_t)> sink)
{
    pc.impl_->setSinkForTesting(std::move(sink));
}

}  // namespace rtc::impl
