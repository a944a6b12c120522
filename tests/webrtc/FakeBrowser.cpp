/*
 * Plays a browser that connects to a WebRTC server, all over one UDP socket. offer writes the SDP,
 * and useAnswer stores the server's credentials and connects the socket, which check, sendCheck
 * and handshake depend on. handshake runs DTLS and derives the SRTP keys; from then on sendMedia
 * and receiveMedia can carry packets. STUN, DTLS and media arrive on the same socket, and each
 * reader discards what it does not want, so two readers at once would take each other's datagrams.
 */
#include "tests/webrtc/FakeBrowser.h"

#include "media/transport/RTCPPacket.h"
#include "media/transport/RTPPacket.h"
#include "webrtc/rtc/Stun.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <cstdlib>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace rtctest {

namespace {

// Writes the SHA-256 digest as upper-case hex pairs joined by colons, so bytes 0x0A 0xFF become
// "0A:FF". handshake compares this text with the answer's by plain equality, so letter case
// matters.
std::string Fingerprint(X509* cert)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    X509_digest(cert, EVP_sha256(), md, &n);
    static const char* hex = "0123456789ABCDEF";
    std::string s;
    for (unsigned int i = 0; i < n; ++i) {
        if (i)
            s += ':';
        s += hex[md[i] >> 4];
        s += hex[md[i] & 15];
    }
    return s;
}

// Returns the rest of the line after the first match of the prefix, or an empty string when there
// is none. When no line end follows, substr cuts the oversized count to the end of the text.
std::string Find(const std::string& sdp, const std::string& prefix)
{
    auto pos = sdp.find(prefix);
    if (pos == std::string::npos)
        return {};
    pos += prefix.size();
    return sdp.substr(pos, sdp.find_first_of("\r\n", pos) - pos);
}

}  // namespace

// Owns the OpenSSL objects. ctx and ssl stay null until handshake, so an object that never shook
// hands is released correctly too. SSL_free also frees the BIO given to ssl, but leaves the socket
// open because the BIO was made with BIO_NOCLOSE.
struct FakeBrowser::Tls {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    ~Tls()
    {
        if (ssl)
            SSL_free(ssl);
        if (ctx)
            SSL_CTX_free(ctx);
        if (cert)
            X509_free(cert);
        if (key)
            EVP_PKEY_free(key);
    }
};

FakeBrowser::FakeBrowser(std::string host) : host_(std::move(host)), tls_(std::make_unique<Tls>())
{
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (inet_pton(AF_INET, host_.c_str(), &a.sin_addr) != 1 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("fake browser cannot bind");
    // Port 0 was bound, so the real port is read back; check later compares it with the address
    // the server reports.
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);

    tls_->key = EVP_EC_gen("P-256");
    tls_->cert = X509_new();
    // Version numbers count from zero here, so 2 means X.509 v3.
    X509_set_version(tls_->cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(tls_->cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(tls_->cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(tls_->cert), 3600);
    X509_NAME* name = X509_get_subject_name(tls_->cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fake"), -1, -1, 0);
    // Issuer equals subject, which makes the certificate self-signed.
    X509_set_issuer_name(tls_->cert, name);
    X509_set_pubkey(tls_->cert, tls_->key);
    // Signing comes after all fields are set, since the signature covers them, and the fingerprint
    // comes after signing, since it covers the signature as well.
    X509_sign(tls_->cert, tls_->key, EVP_sha256());
    fingerprint_ = Fingerprint(tls_->cert);
}

FakeBrowser::~FakeBrowser()
{
    ::close(fd_);
}

// Passing another fingerprint makes the offer disagree with the certificate that handshake
// presents. The setup value actpass leaves the DTLS role to the answer, but handshake acts as
// client, so the server has to take the passive side.
std::string FakeBrowser::offer(const std::string& direction, std::optional<std::string> fingerprint) const
{
    std::ostringstream s;
    s << "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
      << "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\n"
      << "a=ice-ufrag:" << ufrag_ << "\r\na=ice-pwd:" << pwd_ << "\r\n"
      << "a=fingerprint:sha-256 " << fingerprint.value_or(fingerprint_) << "\r\n"
      << "a=setup:actpass\r\na=mid:0\r\na=" << direction << "\r\na=rtcp-mux\r\n"
      << "a=rtpmap:96 H264/90000\r\na=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\na=rtcp-fb:96 ccm fir\r\n"
      << "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";
    if (direction != "recvonly")
        s << "a=ssrc:185273099 cname:fake\r\n";
    return s.str();
}

void FakeBrowser::useAnswer(const std::string& answerSdp, uint16_t serverPort)
{
    serverUfrag_ = Find(answerSdp, "a=ice-ufrag:");
    serverPwd_ = Find(answerSdp, "a=ice-pwd:");
    serverFingerprint_ = Find(answerSdp, "a=fingerprint:sha-256 ");
    serverPort_ = serverPort;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(serverPort);
    // Connecting a UDP socket sends nothing. It sets the destination for send and makes the kernel
    // drop datagrams from other addresses.
    connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

void FakeBrowser::sendRaw(const Bytes& datagram)
{
    // A failed send is ignored, so to the caller it looks like a datagram lost on the way.
    [[maybe_unused]] ssize_t n = send(fd_, datagram.data(), datagram.size(), 0);
}

std::optional<FakeBrowser::Bytes> FakeBrowser::receiveRaw(std::chrono::milliseconds timeout)
{
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
        return std::nullopt;
    // Larger than any UDP payload over IPv4, so nothing is cut off. An empty datagram gives an
    // empty vector, not nullopt.
    Bytes buf(65536);
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0)
        return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
}

bool FakeBrowser::check(bool nominate)
{
    std::byte tid[12];
    sendCheck(nominate, tid);
    // Looks at up to 10 datagrams, waiting at most 2 seconds for each. Those that are not STUN or
    // belong to another transaction are skipped; the first with this transaction id decides the
    // result, even if it is an error response.
    for (int i = 0; i < 10; ++i) {
        auto r = receiveRaw(std::chrono::milliseconds(2000));
        if (!r)
            return false;
        rtc::StunMessage m;
        if (!m.parse(r->data(), r->size()) || std::memcmp(m.transactionId(), tid, 12) != 0)
            continue;  // something else (a DTLS retransmission)
        auto mapped = m.xorMappedAddress();
        // The response is keyed with the server's password, like the request. The mapped address
        // must be this socket's own, as there is no NAT between the two ends.
        return m.type() == rtc::stun::kBindingSuccess && m.checkIntegrity(serverPwd_) && m.checkFingerprint() &&
               mapped && mapped->port == port_ && mapped->host() == host_;
    }
    return false;
}

void FakeBrowser::sendCheck(bool nominate, std::byte* tid)
{
    Bytes buf(512);
    // The caller's buffer must hold 12 bytes; check uses them to recognise the response.
    for (int i = 0; i < 12; ++i)
        tid[i] = static_cast<std::byte>(rand());
    rtc::StunWriter w(buf.data(), buf.size());
    w.begin(rtc::stun::kBindingRequest, tid);
    // ICE puts the receiver's fragment first, so the server finds its own before the colon.
    std::string user = serverUfrag_ + ":" + ufrag_;
    w.addAttribute(rtc::stun::kUsername, user.data(), user.size());
    w.addUint32(rtc::stun::kPriority, 0x6e0001ff);
    std::byte tie[8] = {std::byte{1}};
    w.addAttribute(rtc::stun::kIceControlling, tie, 8);
    if (nominate)
        w.addAttribute(rtc::stun::kUseCandidate, nullptr, 0);
    // The order matters: the integrity code covers the attributes before it, and the fingerprint
    // comes last because it covers the integrity code too.
    w.addMessageIntegrity(serverPwd_);
    w.addFingerprint();
    buf.resize(w.size());
    sendRaw(buf);
}

// Returns true only when the connection is up, the server's certificate matches its answer and
// SRTP keys were exported. srtp_ is set at the very end, so the media methods can take a non-null
// srtp_ as proof of all that.
bool FakeBrowser::handshake(long mtu)
{
    tls_->ctx = SSL_CTX_new(DTLS_client_method());
    SSL_CTX_use_certificate(tls_->ctx, tls_->cert);
    SSL_CTX_use_PrivateKey(tls_->ctx, tls_->key);
    SSL_CTX_set_tlsext_use_srtp(tls_->ctx, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80");
    // Accepts whichever certificate the server presents, so no CA is needed. Its identity rests on
    // the fingerprint comparison after SSL_connect.
    SSL_CTX_set_verify(tls_->ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    tls_->ssl = SSL_new(tls_->ctx);
    BIO* bio = BIO_new_dgram(fd_, BIO_NOCLOSE);
    sockaddr_in serverAddress{};
    serverAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    BIO_ADDR* peer = BIO_ADDR_new();
    BIO_ADDR_rawmake(peer, AF_INET, &serverAddress.sin_addr, sizeof serverAddress.sin_addr, htons(serverPort_));
    // Tells the BIO that useAnswer has already connected the socket, so it sends without giving an
    // address.
    BIO_ctrl_set_connected(bio, peer);
    BIO_ADDR_free(peer);
    timeval tv{3, 0};
    // No single read waits longer than 3 seconds, so a silent server ends in a failed SSL_connect
    // instead of an endless wait.
    BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_RECV_TIMEOUT, 0, &tv);
    SSL_set_bio(tls_->ssl, bio, bio);
    if (mtu) {
        // Without this option OpenSSL could ask the socket for its MTU and replace the small one
        // wanted here.
        SSL_set_options(tls_->ssl, SSL_OP_NO_QUERY_MTU);
        SSL_set_mtu(tls_->ssl, mtu);
        DTLS_set_link_mtu(tls_->ssl, mtu);
    }
    int r = SSL_connect(tls_->ssl);
    if (r != 1) {
        if (std::getenv("ZV_RTC_TEST_DEBUG")) {
            fprintf(stderr, "fake browser: SSL_connect %d, error %d, errno %d\n", r, SSL_get_error(tls_->ssl, r), errno);
            ERR_print_errors_fp(stderr);
        }
        return false;
    }
    // A borrowed pointer, so it must not be freed.
    X509* server = SSL_get0_peer_certificate(tls_->ssl);
    if (!server || Fingerprint(server) != serverFingerprint_)
        return false;
    SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(tls_->ssl);
    // No profile is selected when the server did not agree to use SRTP, and the handshake then
    // counts as failed.
    auto profile = p ? rtc::SrtpSession::ProfileFromName(p->name) : std::nullopt;
    if (!profile)
        return false;
    Bytes km(rtc::SrtpSession::KeyingMaterialSize(*profile));
    static const char label[] = "EXTRACTOR-dtls_srtp";
    // The label is the one DTLS-SRTP prescribes, passed without its ending NUL: 19 characters from
    // an array of 20. Both ends derive the same bytes from it.
    if (SSL_export_keying_material(tls_->ssl, reinterpret_cast<unsigned char*>(km.data()), km.size(), label,
                                   sizeof label - 1, nullptr, 0, 0) != 1)
        return false;
    srtp_ = std::make_unique<rtc::SrtpSession>(*profile, km.data(), km.size(), false);
    return true;
}

// Needs a completed handshake, as srtp_ is used without a test. Protection happens in place and
// makes the packet longer, so the buffer starts with kMaxOverhead spare bytes; n goes in as the
// plain length, comes out as the protected one, and the buffer is trimmed to it.
FakeBrowser::Bytes FakeBrowser::protect(const Bytes& packet)
{
    Bytes buf(packet.size() + rtc::SrtpSession::kMaxOverhead);
    std::memcpy(buf.data(), packet.data(), packet.size());
    size_t n = packet.size();
    bool ok = Transport::IsRTCP(packet.data(), packet.size()) ? srtp_->protectRtcp(buf.data(), n, buf.size())
                                                         : srtp_->protectRtp(buf.data(), n, buf.size());
    if (!ok)
        throw std::runtime_error("fake browser cannot protect");
    buf.resize(n);
    return buf;
}

std::optional<rtc::SrtpSession::Profile> FakeBrowser::srtpProfile() const
{
    return srtp_ ? std::optional(srtp_->profile()) : std::nullopt;
}

bool FakeBrowser::sendMedia(const Bytes& packet)
{
    if (!srtp_)
        return false;
    sendRaw(protect(packet));
    return true;
}

// Skips whatever is not usable media and keeps waiting with the time that is left, so unrelated
// datagrams do not extend the timeout.
std::optional<FakeBrowser::Bytes> FakeBrowser::receiveMedia(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto r = receiveRaw(left);
        if (!r)
            return std::nullopt;
        unsigned first = r->empty() ? 0 : std::to_integer<unsigned>((*r)[0]);
        // The first byte tells the protocols apart: RTP and RTCP have version 2 in the top two
        // bits, giving 128 to 191, while a DTLS handshake record starts with 22 and STUN with 0 or
        // 1.
        if (first < 128 || first > 191 || !srtp_)
            continue;
        size_t n = r->size();
        if (!Transport::IsRTCP(r->data(), n) && n >= 12) {
            // The sequence number is in the clear at bytes 2 and 3. With lose = {7}, the first
            // packet 7 vanishes and its entry is erased, so a retransmitted 7 gets through.
            // Dropping it before unprotect matters, since SRTP replay protection would otherwise
            // reject the second copy.
            auto it = std::find(lose.begin(), lose.end(), Transport::ReadBE16(r->data() + 2));
            if (it != lose.end()) {
                lose.erase(it);
                continue;
            }
        }
        bool ok = Transport::IsRTCP(r->data(), n) ? srtp_->unprotectRtcp(r->data(), n) : srtp_->unprotectRtp(r->data(), n);
        if (!ok)
            continue;
        // Unprotecting shortens the packet in place, so the bytes that protection had added are
        // cut off here.
        r->resize(n);
        return r;
    }
    return std::nullopt;
}

}  // namespace rtctest
