/*
 * Turns a subscription's keys and a payload into an encrypted request body, and a private key and
 * an audience into a signed authorization value. EncryptPayload makes a fresh key pair, agrees on
 * a secret with the browser's key, derives a content key and nonce from it and encrypts one
 * record. BuildVapid rebuilds the key pair from its scalar, writes the claims and signs them.
 * ParseEndpointUrl and VapidSubject prepare plain text values and use no keys. OpenSSL objects are
 * held in owning pointers, so the early returns on failure free them.
 */
#include "notify/WebPushCrypto.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include "foundation/Digest.h"
#include "foundation/Text.h"

namespace WebPush {

namespace {

// One format byte and two coordinates of 32 bytes each. The value also goes into the body header
// as the key's length, in a single byte.
constexpr std::size_t kPointSize = 65;  // uncompressed P-256 point
constexpr std::uint32_t kRecordSize = 4096;
// In seconds, added to the caller's clock: now = 1700000000 gives exp = 1700003600.
constexpr std::int64_t kTokenLifetime = 3600;

// The free function is a template argument, so the deleter holds no state and needs no argument
// when a pointer is made. Bn uses BN_clear_free, which wipes the number before freeing it, because
// it holds the private scalar.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using Bn = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using BnCtx = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using Group = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using Sig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

// Only a cast: the pointer is valid as long as the viewed text, and the length must be passed
// separately because there may be no closing zero.
const unsigned char* Bytes(std::string_view s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

// A P-256 key made from parameters: a public point alone, or a private scalar with its point.
PKey FromParams(std::string_view point, const BIGNUM* scalar)
{
    // A null scalar leaves out the private part and selects the public key form below. The builder
    // refers to the pushed data without copying it, so point and scalar must stay alive until the
    // parameter array is made.
    ParamBld bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) ||
        (scalar && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar)))
        return nullptr;
    Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    // Filled only by a successful fromdata call; the returned PKey then takes ownership. A point
    // that is not on the curve makes that call fail.
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, scalar ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        return nullptr;
    return PKey(raw);
}

// The length test accepts only the uncompressed form; a compressed point has 33 bytes and gives an
// empty string, which EncryptPayload treats as a failure.
std::string PublicKeyBytes(EVP_PKEY* key)
{
    std::string out(kPointSize, '\0');
    std::size_t n = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, reinterpret_cast<unsigned char*>(out.data()),
                                        out.size(), &n) <= 0 ||
        n != kPointSize)
        return {};
    return out;
}

// The salt takes the place of the HMAC key and the secret that of the message. Swapping them gives
// keys the browser can't reproduce.
std::string HkdfExtract(std::string_view salt, std::string_view ikm)
{
    return Common::HmacSha256(salt, ikm);
}

// One block of HKDF-Expand is enough for every length used here (at most 32).
std::string HkdfExpand(std::string_view prk, std::string info, std::size_t length)
{
    // HKDF numbers its output blocks from 1 and appends that number to the info text. As info is
    // taken by value, the caller's string doesn't change.
    info.push_back('\x01');
    // The same HMAC call serves here, with prk as its key. A result shorter than the wanted length
    // is turned into an empty string, which the caller tests for.
    std::string block = HkdfExtract(prk, info);
    if (block.size() < length)
        return {};
    block.resize(length);
    return block;
}

bool Aes128GcmEncrypt(std::string_view key, std::string_view nonce, std::string_view plain, std::string& out)
{
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    // GCM ciphertext is as long as its plaintext; the other 16 bytes are for the tag. A plaintext
    // of 3 bytes gives 19.
    std::string cipher(plain.size() + 16, '\0');
    auto* o = reinterpret_cast<unsigned char*>(cipher.data());
    // The order matters: the cipher is chosen first, then the nonce length is set, and only then
    // are key and nonce given, since the nonce is read with the length known at that point.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), Bytes(nonce)) != 1 ||
        EVP_EncryptUpdate(ctx.get(), o, &n, Bytes(plain), static_cast<int>(plain.size())) != 1)
        return false;
    int tail = 0;
    // The tag exists only after the final step, and it is written straight behind the ciphertext,
    // where the receiver expects it.
    if (EVP_EncryptFinal_ex(ctx.get(), o + n, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, o + plain.size()) != 1)
        return false;
    // The output is assigned only here, so a failure leaves the caller's string as it was.
    out = std::move(cipher);
    return true;
}

// The private key of a big-endian scalar, with its public point computed from it; null for a
// scalar outside 1 .. order - 1.
PKey PrivateKeyFromScalar(std::string_view scalar_bytes, std::string& point)
{
    Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    BnCtx bn_ctx(BN_CTX_new());
    // The bytes are read as one number of any length, so leading zero bytes make no difference.
    // Only its value is tested below.
    Bn scalar(BN_bin2bn(Bytes(scalar_bytes), static_cast<int>(scalar_bytes.size()), nullptr));
    if (!group || !bn_ctx || !scalar || BN_is_zero(scalar.get()) ||
        BN_cmp(scalar.get(), EC_GROUP_get0_order(group.get())) >= 0)
        return nullptr;
    Point pub(EC_POINT_new(group.get()));
    // The caller's string is overwritten before the point is known, so its content counts only
    // when a key is returned.
    point.assign(kPointSize, '\0');
    // Multiplies the curve's generator by the scalar, which gives the public point that belongs to
    // it.
    if (!pub || EC_POINT_mul(group.get(), pub.get(), scalar.get(), nullptr, nullptr, bn_ctx.get()) != 1 ||
        EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED,
                           reinterpret_cast<unsigned char*>(point.data()), point.size(), bn_ctx.get()) != kPointSize)
        return nullptr;
    return FromParams(point, scalar.get());
}

// ES256 over the input: r and s as 32 big-endian bytes each.
std::string SignEs256(EVP_PKEY* key, std::string_view input)
{
    MdCtx md(EVP_MD_CTX_new());
    std::size_t der_size = 0;
    // The first signing call has no buffer and only reports the largest possible size. The second
    // one signs and sets der_size to the real length, which can be smaller.
    if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &der_size, Bytes(input), input.size()) != 1)
        return {};
    std::vector<unsigned char> der(der_size);
    if (EVP_DigestSign(md.get(), der.data(), &der_size, Bytes(input), input.size()) != 1)
        return {};
    // The decoder moves the pointer it is given, so it gets a copy of the buffer's address.
    const unsigned char* p = der.data();
    Sig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_size)));
    if (!sig)
        return {};
    std::string out(64, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    // DER stores numbers without needless leading zeros, while the token needs fixed widths. A
    // 31-byte r therefore gets one zero byte in front, and s still starts at byte 32.
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), o, 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), o + 32, 32) != 32)
        return {};
    return out;
}

// Returns a view into the same text, so nothing is copied and the result lives no longer than its
// source. Text of spaces alone becomes empty.
std::string_view TrimSpace(std::string_view s)
{
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && space(s.back()))
        s.remove_suffix(1);
    return s;
}

}  // namespace

bool ParseEndpointUrl(std::string_view url, EndpointUrl& out)
{
    // The cast keeps bytes from 0x80 up out of this test; as signed chars they would be negative
    // and count as control characters.
    const auto control = [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; };
    if (std::any_of(url.begin(), url.end(), control))
        return false;
    const auto sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0 || sep + 3 >= url.size())
        return false;
    // The output is filled while parsing goes on, so after a false result its fields may be partly
    // set and must not be used.
    out.scheme = std::string(url.substr(0, sep));
    const auto rest = url.substr(sep + 3);
    const auto slash = rest.find('/');
    // Without a slash the position is npos, and substr then takes the whole rest as the authority.
    const auto authority = rest.substr(0, slash);
    out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    const std::string default_port = out.scheme == "https" ? "443" : "80";
    std::string_view host = authority, port;
    // An IPv6 literal has colons of its own, so the brackets are handled before any search for a
    // port: "[::1]:8443" gives host "[::1]" and port "8443".
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            return false;
        host = authority.substr(0, close + 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':')
                return false;
            port = authority.substr(close + 2);
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty() || host == "[]")
        return false;
    out.host = std::string(host);
    // A colon with nothing after it counts as no port, so the default is used.
    out.port = port.empty() ? default_port : std::string(port);
    out.origin = out.scheme + "://" + out.host;
    // For https, a written port 443 and no port at all give the same origin, while 8443 is
    // appended as ":8443".
    if (out.port != default_port)
        out.origin += ":" + out.port;
    return true;
}

bool EncryptPayload(std::string_view p256dh, std::string_view auth, std::string_view payload, std::string& body)
{
    const std::string ua_public = Common::fromBase64UrlLoose(p256dh);
    const std::string auth_secret = Common::fromBase64UrlLoose(auth);
    // Catches unreadable key text as well: whatever it decodes to must have the exact length of a
    // point.
    if (ua_public.size() != kPointSize || auth_secret.empty())
        return false;
    PKey peer = FromParams(ua_public, nullptr);
    // A new key pair for each message, so two messages to the same browser don't share a secret.
    // Its public half travels in the body for the browser to repeat the derivation.
    PKey ephemeral(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!peer || !ephemeral)
        return false;
    const std::string as_public = PublicKeyBytes(ephemeral.get());
    PKeyCtx derive(EVP_PKEY_CTX_new(ephemeral.get(), nullptr));
    std::string secret(32, '\0');
    // Holds the buffer's size on the way in and the written length on the way out. The shared
    // secret of P-256 is one coordinate, so it is 32 bytes.
    std::size_t secret_size = secret.size();
    if (as_public.empty() || !derive || EVP_PKEY_derive_init(derive.get()) <= 0 ||
        EVP_PKEY_derive_set_peer(derive.get(), peer.get()) <= 0 ||
        EVP_PKEY_derive(derive.get(), reinterpret_cast<unsigned char*>(secret.data()), &secret_size) <= 0 ||
        secret_size != 32)
        return false;

    // Fresh random bytes for each message. They go into the final key and nonce and are sent at
    // the front of the body.
    std::string salt(16, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1)
        return false;

    // The count of 13 leaves out the closing zero, which is then added on purpose as a separator.
    // The browser's key must come before the sender's, since both sides have to hash the same
    // bytes.
    std::string key_info("WebPush: info", 13);
    key_info.push_back('\0');
    key_info += ua_public;
    key_info += as_public;
    // Two rounds: the first mixes the subscription's auth secret with the shared secret, and the
    // second mixes that result with the random salt. Key and nonce then come from the same prk and
    // differ only through their info text.
    const std::string ikm = HkdfExpand(HkdfExtract(auth_secret, secret), key_info, 32);
    const std::string prk = HkdfExtract(salt, ikm);
    const std::string cek = HkdfExpand(prk, std::string("Content-Encoding: aes128gcm", 27) + '\0', 16);
    // Used without change, because a record's number is combined with the nonce by XOR and the
    // only record here is number 0.
    const std::string nonce = HkdfExpand(prk, std::string("Content-Encoding: nonce", 23) + '\0', 12);
    if (ikm.empty() || cek.empty() || nonce.empty())
        return false;

    std::string plain(payload);
    // The value 2 marks the last record; no padding follows it.
    plain.push_back('\x02');
    std::string cipher;
    if (!Aes128GcmEncrypt(cek, nonce, plain, cipher))
        return false;

    // The header takes 16 + 4 + 1 + 65 = 86 bytes. A payload of 10 bytes adds 10 + 1 + 16, so the
    // body has 113. On failure this point isn't reached and body keeps its old content.
    body = salt;
    // Most significant byte first: 4096 is written as 00 00 10 00.
    body.push_back(static_cast<char>((kRecordSize >> 24) & 0xff));
    body.push_back(static_cast<char>((kRecordSize >> 16) & 0xff));
    body.push_back(static_cast<char>((kRecordSize >> 8) & 0xff));
    body.push_back(static_cast<char>(kRecordSize & 0xff));
    body.push_back(static_cast<char>(kPointSize));
    body += as_public;
    body += cipher;
    return true;
}

std::string VapidSubject(std::string_view subject, std::string_view fallback)
{
    const std::string_view s = TrimSpace(subject);
    // A search limited to position 0 is a prefix test. It comes before the test for "@", so an
    // address that already has "mailto:" doesn't get it twice.
    if (s.rfind("mailto:", 0) == 0 || s.rfind("https://", 0) == 0 || s.rfind("http://", 0) == 0)
        return std::string(s);
    if (s.find('@') != std::string_view::npos)
        return "mailto:" + std::string(s);
    return std::string(fallback);
}

Vapid BuildVapid(std::string_view audience, std::string_view private_key, std::string_view configured_public_key,
                 std::string_view subject, std::int64_t now)
{
    // The returns on failure below hand back this record with its authorization still empty, which
    // is how the caller sees the failure.
    Vapid v;
    const std::string scalar = Common::fromBase64UrlLoose(private_key);
    if (scalar.empty())
        return v;
    std::string point;
    PKey key = PrivateKeyFromScalar(scalar, point);
    if (!key)
        return v;
    // Set before signing, so the public key and the mismatch flag are filled in even when the
    // signature fails.
    v.public_key = Common::toBase64Url(point);
    // Compares decoded bytes, so padding or line breaks in the configured text don't count as a
    // difference. An empty setting is no mismatch.
    v.key_mismatch = !configured_public_key.empty() && Common::fromBase64UrlLoose(configured_public_key) != point;

    // Written by hand so the member order is fixed: aud, exp, sub. The audience and subject come
    // from the operator's settings and a checked URL; they are escaped all the same.
    const auto quoted = [](std::string_view s) {
        std::string out = "\"";
        for (char c : s) {
            if (c == '"' || c == '\\')
                out.push_back('\\');
            // Control characters are dropped, not escaped. The cast lets the bytes of UTF-8 text
            // through, which could be negative as plain chars.
            if (static_cast<unsigned char>(c) < 0x20)
                continue;
            out.push_back(c);
        }
        return out + "\"";
    };
    v.claims = "{\"aud\":" + quoted(audience) + ",\"exp\":" + std::to_string(now + kTokenLifetime) +
               ",\"sub\":" + quoted(subject) + "}";
    // The signature covers exactly this text, so the same string is reused in the authorization;
    // encoding the claims again in another form would make it invalid.
    const std::string input =
        Common::toBase64Url(R"({"typ":"JWT","alg":"ES256"})") + "." + Common::toBase64Url(v.claims);
    const std::string signature = SignEs256(key.get(), input);
    if (signature.empty())
        return v;
    v.authorization = "vapid t=" + input + "." + Common::toBase64Url(signature) + ", k=" + v.public_key;
    return v;
}

}  // namespace WebPush
