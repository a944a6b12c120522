#pragma once
// The browser's side of a connection, for tests: a UDP socket on a host of its own (127.0.0.2
// unless told; the server's is 127.0.0.1) that sends ICE checks, runs a DTLS 1.2 client with its
// own certificate (OpenSSL) and protects media with the exported keys (the transport's
// SrtpSession: its own transform out, libsrtp2 in).
#include "webrtc/rtc/SrtpSession.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rtctest {

class FakeBrowser {
public:
    using Bytes = std::vector<std::byte>;

    explicit FakeBrowser(std::string host = "127.0.0.2");
    ~FakeBrowser();

    uint16_t port() const { return port_; }
    const std::string& host() const { return host_; }
    // The socket, for a caller that polls many browsers itself.
    int fd() const { return fd_; }
    // "sha-256 AB:CD:..." of this browser's certificate.
    const std::string& fingerprint() const { return fingerprint_; }

    // An offer with one m=video section (H264 on payload type 96, SSRC 0x0B0B0B0B when this
    // browser sends) and the given DTLS fingerprint (this browser's own by default).
    std::string offer(const std::string& direction, std::optional<std::string> fingerprint = std::nullopt) const;

    // Learns the server's address, ICE credentials and fingerprint from its answer and candidate.
    void useAnswer(const std::string& answerSdp, uint16_t serverPort);

    // Sends a connectivity check; true when an authenticated success response came back with
    // this socket's address as XOR-MAPPED-ADDRESS.
    bool check(bool nominate);
    // The same check without waiting for the answer (a consent refresh while another thread
    // reads this socket); `tid` receives its 12-byte transaction id.
    void sendCheck(bool nominate, std::byte* tid);
    // DTLS handshake as client; checks the server's certificate against its answer. A small
    // `mtu` splits the ClientHello over several datagrams, as large browser hellos are.
    bool handshake(long mtu = 0);
    // The SRTP profile the handshake chose (none before it).
    std::optional<rtc::SrtpSession::Profile> srtpProfile() const;
    // Protects and sends RTP or RTCP; receives and unprotects the next media packet.
    bool sendMedia(const Bytes& packet);
    std::optional<Bytes> receiveMedia(std::chrono::milliseconds timeout);
    // RTP sequence numbers to lose once, before decryption, as a network would.
    std::vector<uint16_t> lose;
    // Sends raw bytes (from this socket).
    void sendRaw(const Bytes& datagram);
    // The protected form of a packet, for sending from another socket.
    Bytes protect(const Bytes& packet);

private:
    std::optional<Bytes> receiveRaw(std::chrono::milliseconds timeout);

    std::string host_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::string ufrag_ = "fakeUfrag";
    std::string pwd_ = "fake-browser-password-123";
    std::string fingerprint_;
    std::string serverUfrag_, serverPwd_, serverFingerprint_;
    uint16_t serverPort_ = 0;
    struct Tls;
    std::unique_ptr<Tls> tls_;
    std::unique_ptr<rtc::SrtpSession> srtp_;
};

}  // namespace rtctest
