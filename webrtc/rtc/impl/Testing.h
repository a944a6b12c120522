#pragma once
// Seams for tests and benchmarks that drive a peer connection's packet paths without a socket,
// a thread or a DTLS handshake. Not for production code.
#include "media/transport/Address.h"
#include "webrtc/rtc/PeerConnection.h"
#include "webrtc/rtc/SrtpSession.h"

#include <functional>

namespace rtc::impl {

class Testing {
public:
    // The answer to the remote offer, made without binding a socket or starting the thread.
    static Description Answer(PeerConnection& pc);
    // As if `remote` had passed a check and DTLS had produced `keyingMaterial`: SRTP starts and
    // the tracks open on the calling thread.
    static void Connect(PeerConnection& pc, SrtpSession::Profile profile, const std::byte* keyingMaterial,
                        size_t size, const Transport::Address& remote);
    // One datagram through the receive path, on the calling thread.
    static void Receive(PeerConnection& pc, std::byte* data, size_t size, const Transport::Address& from);
    // Datagrams the connection sends go here instead of the socket.
    static void SetSink(PeerConnection& pc, std::function<void(const std::byte*, size_t)> sink);
};

}  // namespace rtc::impl
