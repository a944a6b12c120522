/*
 * Wraps one SRTP session around two engines: an SrtpSender protects what leaves, a libsrtp2
 * session checks and decrypts what arrives. The constructor splits the DTLS keying material into a
 * client and a server half and gives each direction its own, so the two directions share no key.
 * The packet methods only check sizes and convert lengths before handing the buffer on. Library
 * start-up and the test for AES-GCM support happen once per process, on first use through Lib(),
 * and the result steers both profile negotiation and construction.
 */
#include "webrtc/rtc/SrtpSession.h"

#include "webrtc/rtc/SrtpSender.h"

#include <srtp2/srtp.h>
#if ZV_SRTP_NSS
#include <nss.h>
#endif

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace rtc {

namespace {

// Process-wide libsrtp state. The constructor does the work, so a failed srtp_init leaves both
// flags false and GCM is never tried.
struct Library {
    bool ok = false;
    bool gcm = false;
    Library()
    {
#if ZV_SRTP_NSS
        // libsrtp's NSS backend opens NSS optimised for space: one lock and a few dozen buckets
        // for every PKCS #11 session of the process, while each key holds a session and each
        // packet opens one. With hundreds of streams every packet then walks long chains under
        // that lock. Opened here first, NSS keeps its default (time) sizing for everyone.
        static NSSInitContext* nss = NSS_InitContext("", "", "", "", nullptr,
                                                     NSS_INIT_READONLY | NSS_INIT_NOCERTDB | NSS_INIT_NOMODDB |
                                                         NSS_INIT_FORCEOPEN | NSS_INIT_NOROOTINIT);
        (void)nss;
#endif
        ok = srtp_init() == srtp_err_status_ok;
        if (!ok)
            return;
        // GCM depends on the crypto backend libsrtp was built with: try it once.
        srtp_policy_t policy{};
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
        unsigned char key[SRTP_AES_GCM_128_KEY_LEN_WSALT] = {};
        policy.key = key;
        // The trial session needs some SSRC rule to be accepted; no packet ever passes through it,
        // and it is freed as soon as creation succeeds.
        policy.ssrc.type = ssrc_any_inbound;
        srtp_t session = nullptr;
        if (srtp_create(&session, &policy) == srtp_err_status_ok) {
            gcm = true;
            srtp_dealloc(session);
        }
    }
};

const Library& Lib()
{
    // A function-local static is initialised once even when several threads arrive together, so
    // srtp_init cannot run twice from here.
    static const Library lib;
    return lib;
}

srtp_profile_t LibProfile(SrtpSession::Profile p)
{
    return p == SrtpSession::Profile::AeadAes128Gcm ? srtp_profile_aead_aes_128_gcm : srtp_profile_aes128_cm_sha1_80;
}

size_t KeyLength(SrtpSession::Profile)
{
    return 16;
}

size_t SaltLength(SrtpSession::Profile p)
{
    return p == SrtpSession::Profile::AeadAes128Gcm ? 12 : 14;
}

}  // namespace

// Owns both directions. It is a complete member before the constructor body runs, so its
// destructor also frees `inbound` when that body throws.
struct SrtpSession::Impl {
    srtp_t inbound = nullptr;
    std::unique_ptr<SrtpSender> sender;
    ~Impl()
    {
        if (inbound)
            srtp_dealloc(inbound);
    }
};

std::optional<SrtpSession::Profile> SrtpSession::ProfileFromName(std::string_view name)
{
    if (name == "SRTP_AES128_CM_SHA1_80")
        return Profile::Aes128CmSha1_80;
    // Without GCM support the name counts as unknown, which keeps this in step with the list
    // SupportedProfileNames offers.
    if (name == "SRTP_AEAD_AES_128_GCM" && Lib().gcm)
        return Profile::AeadAes128Gcm;
    return std::nullopt;
}

std::string SrtpSession::SupportedProfileNames()
{
    return Lib().gcm ? "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80" : "SRTP_AES128_CM_SHA1_80";
}

size_t SrtpSession::KeyingMaterialSize(Profile profile)
{
    // AES-CM needs 2 * (16 + 14) = 60 bytes, GCM 2 * (16 + 12) = 56.
    return 2 * (KeyLength(profile) + SaltLength(profile));
}

SrtpSession::SrtpSession(Profile profile, const std::byte* keyingMaterial, size_t size, bool server)
    : profile_(profile), impl_(std::make_unique<Impl>())
{
    if (!Lib().ok)
        throw std::runtime_error("libsrtp initialisation failed");
    size_t keyLen = KeyLength(profile);
    size_t saltLen = SaltLength(profile);
    if (size < 2 * (keyLen + saltLen))
        throw std::runtime_error("SRTP keying material too short");
    // RFC 5764 section 4.2: client key, server key, client salt, server salt.
    const auto* km = reinterpret_cast<const unsigned char*>(keyingMaterial);
    unsigned char clientKey[64];
    unsigned char serverKey[64];
    std::memcpy(clientKey, km, keyLen);
    // Each buffer becomes key followed by salt, the layout libsrtp expects. With GCM the client
    // half is bytes 0-15 and 32-43, the server half bytes 16-31 and 44-55.
    std::memcpy(clientKey + keyLen, km + 2 * keyLen, saltLen);
    std::memcpy(serverKey, km + keyLen, keyLen);
    std::memcpy(serverKey + keyLen, km + 2 * keyLen + saltLen, saltLen);

    // What we send: our own transform; what we receive: libsrtp2.
    srtp_policy_t policy{};
    srtp_crypto_policy_set_from_profile_for_rtp(&policy.rtp, LibProfile(profile));
    srtp_crypto_policy_set_from_profile_for_rtcp(&policy.rtcp, LibProfile(profile));
    // The peer's half: a server receives what the client protected.
    policy.key = server ? clientKey : serverKey;
    policy.ssrc.type = ssrc_any_inbound;
    policy.window_size = 1024;
    const bool created = srtp_create(&impl_->inbound, &policy) == srtp_err_status_ok;
    const unsigned char* sending = server ? serverKey : clientKey;
    std::string failure = created ? "" : "SRTP session creation failed";
    if (created) {
        try {
            impl_->sender = std::make_unique<SrtpSender>(profile, sending, sending + keyLen);
        } catch (const std::exception& e) {
            // Held back instead of passed on, so that the key buffers are overwritten on this path
            // too before the throw below.
            failure = e.what();
        }
    }
    std::memset(clientKey, 0, sizeof clientKey);
    std::memset(serverKey, 0, sizeof serverKey);
    if (!failure.empty())
        throw std::runtime_error(failure);
}

SrtpSession::~SrtpSession() = default;

void SrtpSession::sendState(MemorySpans& out) const
{
    out.push_back({impl_.get(), sizeof *impl_});
    // `sender` is set in every constructed session, because the constructor throws otherwise.
    impl_->sender->sendState(out);
}

bool SrtpSession::protectRtp(std::byte* packet, size_t& size, size_t capacity)
{
    // Asks for the full kMaxOverhead whatever the profile really adds: a 1200-byte packet needs a
    // capacity of 1360. 12 bytes is the fixed RTP header.
    if (size < 12 || size + kMaxOverhead > capacity || size > 0x7FFFFFFF)
        return false;
    return impl_->sender->protect(packet, size, capacity);
}

bool SrtpSession::protectRtcp(std::byte* packet, size_t& size, size_t capacity)
{
    if (size < 8 || size + kMaxOverhead > capacity || size > 0x7FFFFFFF)
        return false;
    return impl_->sender->protectRtcp(packet, size, capacity);
}

bool SrtpSession::unprotectRtp(std::byte* packet, size_t& size)
{
    if (size < 12 || size > 0x7FFFFFFF)
        return false;
    // libsrtp takes the length as an int, hence the upper bound above. It lowers `len` by the
    // trailer; on failure `size` keeps its old value.
    int len = static_cast<int>(size);
    if (srtp_unprotect(impl_->inbound, packet, &len) != srtp_err_status_ok)
        return false;
    size = static_cast<size_t>(len);
    return true;
}

bool SrtpSession::unprotectRtcp(std::byte* packet, size_t& size)
{
    if (size < 8 || size > 0x7FFFFFFF)
        return false;
    int len = static_cast<int>(size);
    if (srtp_unprotect_rtcp(impl_->inbound, packet, &len) != srtp_err_status_ok)
        return false;
    size = static_cast<size_t>(len);
    return true;
}

}  // namespace rtc
