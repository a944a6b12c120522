/*
 * Runs the server side of a DTLS handshake without a socket: datagrams are written into one memory
 * BIO, OpenSSL is driven, and what it leaves in a second memory BIO is cut into datagrams for the
 * sender callback. A process-wide certificate, renewed by age, supplies the SSL_CTX from which
 * sessions are created, and each session keeps a reference to its certificate. The verify callback
 * finds the expected fingerprint through the SSL object's ex data, so that link must be set before
 * the handshake starts. The state moves from Handshaking to Connected, Failed or Closed, and the
 * last two are final. While handshaking, the owner must also poll nextTimeout() and call
 * handleTimeout(), because lost flights are resent only from there.
 */
#include "webrtc/rtc/DtlsTransport.h"

#include "webrtc/rtc/SrtpSession.h"
#include "webrtc/rtc/impl/Log.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <stdexcept>

namespace rtc {

namespace {

constexpr std::chrono::hours kCertificateRenewal{24};

// Writes two upper-case hex digits per byte with a colon before all but the first, so the bytes
// 0xAB 0x0C give "AB:0C". The comparison in VerifyPeer is an exact string match and depends on
// this form.
std::string HexFingerprint(const unsigned char* md, unsigned int n)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        if (i)
            out += ':';
        out += digits[md[i] >> 4];
        out += digits[md[i] & 15];
    }
    return out;
}

// Lower-cases the name first, so "SHA-256" and "sha-256" pick the same digest. An unlisted name
// gives null, which the transport constructor turns into an exception.
const EVP_MD* DigestByName(const std::string& name)
{
    std::string n;
    for (char c : name)
        n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (n == "sha-256")
        return EVP_sha256();
    if (n == "sha-384")
        return EVP_sha384();
    if (n == "sha-512")
        return EVP_sha512();
    if (n == "sha-1")
        return EVP_sha1();
    return nullptr;
}

// Reports the oldest queued error, usually the root cause, and empties the rest of the thread's
// queue so that leftovers cannot distort a later SSL_get_error.
std::string OpenSslError()
{
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (!e)
        return "unknown error";
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

int g_exIndex = -1;
std::once_flag g_exOnce;

// Reserves one ex data slot for the whole process on first use. The constructor and VerifyPeer
// must use the same index, and call_once keeps concurrent sessions from reserving two.
int ExIndex()
{
    std::call_once(g_exOnce, [] { g_exIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr); });
    return g_exIndex;
}

}  // namespace

struct DtlsCertificate::Impl {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    SSL_CTX* ctx = nullptr;
    std::chrono::steady_clock::time_point created;
    // Handles may still be null when Generate throws halfway, so each is tested. The SSL_CTX holds
    // its own references to the certificate and key, which makes the order of release uncritical.
    ~Impl()
    {
        if (ctx)
            SSL_CTX_free(ctx);
        if (cert)
            X509_free(cert);
        if (key)
            EVP_PKEY_free(key);
    }
};

namespace {

// What the verify callback needs; reached through the SSL object's ex data.
struct PeerCheck {
    const EVP_MD* digest = nullptr;
    std::string expected;  // upper-case fingerprint of the browser's certificate
    bool verified = false;
};

}  // namespace

struct DtlsTransport::Impl {
    std::shared_ptr<const DtlsCertificate> certificate;
    SSL* ssl = nullptr;
    BIO* in = nullptr;   // owned by ssl
    BIO* out = nullptr;  // owned by ssl
    // OpenSSL holds a raw pointer to this member, so it has to stay at the same address as long as
    // ssl lives; the heap-allocated Impl ensures that.
    PeerCheck check;
    bool closeSent = false;
    Sender sender;
    // SSL_free also frees both BIOs attached to it. This body runs before the members are
    // destroyed, so the session is gone before the certificate reference is dropped.
    ~Impl()
    {
        if (ssl)
            SSL_free(ssl);
    }
};

namespace {

// Accepts the browser's self-signed certificate exactly when its fingerprint is the offer's.
int VerifyPeer(int, X509_STORE_CTX* store)
{
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* check = ssl ? static_cast<PeerCheck*>(SSL_get_ex_data(ssl, ExIndex())) : nullptr;
    if (!check)
        return 0;
    if (X509_STORE_CTX_get_error_depth(store) > 0)
        return 1;  // a chain above the leaf does not matter: only the leaf's fingerprint does
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!cert || !X509_digest(cert, check->digest, md, &n))
        return 0;
    check->verified = HexFingerprint(md, n) == check->expected;
    return check->verified ? 1 : 0;
}

}  // namespace

DtlsCertificate::~DtlsCertificate() = default;

// Hands out the cached certificate and replaces it once it is older than 24 hours. The lock is
// held during generation, so concurrent callers wait and share one result. If Generate throws, the
// previous value stays cached and the next call tries again. Sessions begun with an older
// certificate keep it alive through their shared_ptr.
std::shared_ptr<const DtlsCertificate> DtlsCertificate::Current()
{
    static std::mutex mutex;
    static std::shared_ptr<const DtlsCertificate> current;
    std::lock_guard lock(mutex);
    if (!current || std::chrono::steady_clock::now() - current->internals().created > kCertificateRenewal)
        current = Generate();
    return current;
}

std::shared_ptr<const DtlsCertificate> DtlsCertificate::Generate()
{
    std::shared_ptr<DtlsCertificate> certificate(new DtlsCertificate());
    // Held locally until the end, so that any throw below releases whatever was created so far.
    auto impl = std::make_unique<DtlsCertificate::Impl>();
    impl->created = std::chrono::steady_clock::now();
    impl->key = EVP_EC_gen("P-256");
    impl->cert = X509_new();
    if (!impl->key || !impl->cert)
        throw std::runtime_error("DTLS certificate generation failed: " + OpenSslError());
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(impl->cert));
    BN_free(bn);
    // X.509 versions count from zero, so 2 means v3.
    X509_set_version(impl->cert, 2);
    // Starting a day in the past tolerates a peer whose clock runs behind. The 30-day end lies far
    // beyond the 24-hour renewal, leaving room for sessions that outlive the cached certificate.
    X509_gmtime_adj(X509_getm_notBefore(impl->cert), -24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(impl->cert), 30L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(impl->cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("rtc"), -1, -1, 0);
    X509_set_issuer_name(impl->cert, name);
    X509_set_pubkey(impl->cert, impl->key);
    if (!X509_sign(impl->cert, impl->key, EVP_sha256()))
        throw std::runtime_error("DTLS certificate signing failed: " + OpenSslError());

    // The digest covers the signed encoding, so it can only be taken after X509_sign; changing the
    // certificate afterwards would invalidate the published fingerprint.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    X509_digest(impl->cert, EVP_sha256(), md, &n);
    certificate->fingerprint_ = HexFingerprint(md, n);

    SSL_CTX* ctx = SSL_CTX_new(DTLS_server_method());
    if (!ctx)
        throw std::runtime_error("DTLS context creation failed: " + OpenSslError());
    impl->ctx = ctx;
    SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_use_certificate(ctx, impl->cert);
    SSL_CTX_use_PrivateKey(ctx, impl->key);
    // All suites authenticate with ECDSA because the key is an EC key; an RSA suite could not be
    // used with it.
    SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                                 "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA");
    SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384");
    SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_read_ahead(ctx, 1);
    // A server asks for a client certificate only with SSL_VERIFY_PEER, and the second flag
    // rejects a client that sends none. Without them VerifyPeer might never run.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, VerifyPeer);
    // use_srtp returns 0 on success.
    if (SSL_CTX_set_tlsext_use_srtp(ctx, SrtpSession::SupportedProfileNames().c_str()) != 0)
        throw std::runtime_error("DTLS-SRTP profiles refused: " + OpenSslError());
    certificate->impl_ = std::move(impl);
    return certificate;
}

DtlsTransport::DtlsTransport(std::shared_ptr<const DtlsCertificate> certificate, std::string algorithm,
                             std::string fingerprint, Sender sender)
    : impl_(std::make_unique<Impl>())
{
    impl_->certificate = std::move(certificate);
    impl_->sender = std::move(sender);
    impl_->check.digest = DigestByName(algorithm);
    if (!impl_->check.digest)
        throw std::runtime_error("unsupported DTLS fingerprint algorithm: " + algorithm);
    // Upper-cased to match the output of HexFingerprint, so a lower-case fingerprint in the offer
    // also compares equal.
    for (char c : fingerprint)
        impl_->check.expected += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    impl_->ssl = SSL_new(impl_->certificate->internals().ctx);
    impl_->in = BIO_new(BIO_s_mem());
    impl_->out = BIO_new(BIO_s_mem());
    // SSL_set_bio has not yet passed the BIOs to the session, so they are freed by hand here; a
    // created ssl is freed by the Impl destructor as the exception unwinds.
    if (!impl_->ssl || !impl_->in || !impl_->out) {
        if (impl_->in)
            BIO_free(impl_->in);
        if (impl_->out)
            BIO_free(impl_->out);
        throw std::runtime_error("DTLS session creation failed: " + OpenSslError());
    }
    // An empty memory BIO would otherwise report end of file. With -1 it reports "retry", which
    // reaches drive() as SSL_ERROR_WANT_READ, meaning wait for the next datagram.
    BIO_set_mem_eof_return(impl_->in, -1);
    BIO_set_mem_eof_return(impl_->out, -1);
    SSL_set_bio(impl_->ssl, impl_->in, impl_->out);
    SSL_set_ex_data(impl_->ssl, ExIndex(), &impl_->check);
    // The context disables MTU queries, since a memory BIO has no path to measure, so the
    // handshake fragment size must be given explicitly.
    SSL_set_mtu(impl_->ssl, kMtu);
    DTLS_set_link_mtu(impl_->ssl, kMtu);
    SSL_set_accept_state(impl_->ssl);
}

DtlsTransport::~DtlsTransport() = default;

// The first reason wins: later errors cannot overwrite failure_ or turn a closed transport into a
// failed one.
void DtlsTransport::fail(std::string reason)
{
    if (state_ == State::Failed || state_ == State::Closed)
        return;
    state_ = State::Failed;
    failure_ = std::move(reason);
    impl::Log(LogLevel::Warning, "DTLS failed: {}", failure_);
}

void DtlsTransport::receive(const std::byte* data, size_t size)
{
    if (state_ == State::Failed || state_ == State::Closed || size == 0)
        return;
    impl::Log(LogLevel::Verbose, "DTLS datagram of {} bytes", size);
    // One datagram at a time: the memory BIO keeps no datagram boundaries, so drain it each time.
    BIO_write(impl_->in, data, static_cast<int>(size));
    drive();
    (void)BIO_reset(impl_->in);
    // Runs even if drive() failed, so that an alert OpenSSL queued about the failure still reaches
    // the peer.
    flush();
}

void DtlsTransport::drive()
{
    // SSL_get_error also looks at the thread's error queue, so stale entries from other OpenSSL
    // calls must go first.
    ERR_clear_error();
    if (state_ == State::Handshaking) {
        int r = SSL_do_handshake(impl_->ssl);
        if (r == 1) {
            if (!impl_->check.verified || !SSL_get0_peer_certificate(impl_->ssl)) {
                fail("peer certificate was not verified");
                return;
            }
            if (!SSL_get_selected_srtp_profile(impl_->ssl)) {
                fail("no DTLS-SRTP profile was negotiated");
                return;
            }
            // Control then falls through to the read loop, which handles records that arrived in
            // the same datagram as the final handshake message.
            state_ = State::Connected;
            impl::Log(LogLevel::Debug, "DTLS handshake done, SRTP profile {}", srtpProfileName());
        } else {
            int e = SSL_get_error(impl_->ssl, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                fail(impl_->check.verified || !SSL_get0_peer_certificate(impl_->ssl)
                         ? "handshake failed: " + OpenSslError()
                         : "browser certificate does not match the offer's fingerprint");
                return;
            }
            return;
        }
    }
    // Connected: there is no application data on this transport; reading processes alerts.
    unsigned char scratch[2048];
    // Loops until OpenSSL has nothing more to read; any application data is overwritten in scratch
    // and dropped.
    for (;;) {
        int r = SSL_read(impl_->ssl, scratch, sizeof scratch);
        if (r > 0)
            continue;
        int e = SSL_get_error(impl_->ssl, r);
        if (e == SSL_ERROR_ZERO_RETURN) {
            state_ = State::Closed;
            impl::Log(LogLevel::Debug, "DTLS closed by the peer");
        } else if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            fail("DTLS read failed: " + OpenSslError());
        }
        return;
    }
}

void DtlsTransport::flush()
{
    // Split what OpenSSL wrote into datagrams at record boundaries (13-byte DTLS record headers),
    // several records per datagram up to the MTU.
    char* bytes = nullptr;
    long pending = BIO_get_mem_data(impl_->out, &bytes);
    if (pending <= 0 || !bytes)
        return;
    const auto* p = reinterpret_cast<const std::byte*>(bytes);
    size_t total = static_cast<size_t>(pending);
    size_t start = 0;
    size_t pos = 0;
    while (pos < total) {
        size_t recordLength = total - pos;
        // Bytes 11 and 12 of the header hold the body length, high byte first: 0x01 0x2C is 300,
        // so the record spans 313 bytes. A tail shorter than a header is taken whole, and the
        // clamp below keeps the position within the buffer.
        if (total - pos >= 13)
            recordLength = 13 + ((std::to_integer<size_t>(p[pos + 11]) << 8) | std::to_integer<size_t>(p[pos + 12]));
        recordLength = std::min(recordLength, total - pos);
        // Sends the collected records before one that would overflow the MTU. With records of 500,
        // 600 and 300 bytes, the third would make 1400, so 1100 bytes go out first and 300 after
        // the loop. A single record above the MTU is sent alone, not split.
        if (pos > start && pos + recordLength - start > kMtu) {
            impl_->sender(p + start, pos - start);
            start = pos;
        }
        pos += recordLength;
    }
    // The pointer refers to the BIO's own memory, which is reset next, so the sender must use or
    // copy the bytes before it returns.
    if (pos > start)
        impl_->sender(p + start, pos - start);
    (void)BIO_reset(impl_->out);
}

std::optional<DtlsTransport::Clock::time_point> DtlsTransport::nextTimeout() const
{
    if (state_ != State::Handshaking)
        return std::nullopt;
    timeval tv{};
    if (DTLSv1_get_timeout(impl_->ssl, &tv) != 1)
        return std::nullopt;
    // OpenSSL gives the time remaining, which is turned into an absolute deadline; an already
    // expired timer yields about the present moment.
    return Clock::now() + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

void DtlsTransport::handleTimeout()
{
    if (state_ != State::Handshaking)
        return;
    // Returns 0 when the timer has not expired, so calling early is harmless. A retransmitted
    // flight lands in the output BIO and leaves through flush().
    if (DTLSv1_handle_timeout(impl_->ssl) < 0)
        fail("handshake timed out: " + OpenSslError());
    flush();
}

void DtlsTransport::close()
{
    if (impl_->closeSent || !impl_->ssl)
        return;
    impl_->closeSent = true;
    // Only an established session has a close_notify to send; a handshake in progress is just
    // marked closed. A failed transport keeps its Failed state.
    if (state_ == State::Connected) {
        ERR_clear_error();
        SSL_shutdown(impl_->ssl);
        flush();
    }
    if (state_ != State::Failed)
        state_ = State::Closed;
}

std::string DtlsTransport::srtpProfileName() const
{
    SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(impl_->ssl);
    return p && p->name ? p->name : "";
}

bool DtlsTransport::exportKeyingMaterial(std::byte* out, size_t size) const
{
    static const char label[] = "EXTRACTOR-dtls_srtp";
    // The label's terminating zero is not part of the label, hence the minus one. No context value
    // is used, and both peers must agree on that to derive the same keys.
    return SSL_export_keying_material(impl_->ssl, reinterpret_cast<unsigned char*>(out), size, label,
                                      sizeof label - 1, nullptr, 0, 0) == 1;
}

}  // namespace rtc
