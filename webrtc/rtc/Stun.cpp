/*
 * Reads and writes STUN messages in place. StunMessage::parse checks the whole layout once and
 * records where each attribute lies; the getters and the two check methods then work from that
 * table and the caller's bytes, so they are meaningful only after a successful parse. StunWriter
 * goes the other way: begin writes the header, each add method appends one padded attribute and
 * updates the header length, and the first failure sticks until the next begin. MESSAGE-INTEGRITY
 * and FINGERPRINT both cover a header whose length already counts them, which is why reader and
 * writer take care over that field.
 */
#include "webrtc/rtc/Stun.h"

#include "foundation/Hmac.h"

#include "media/transport/Packet.h"

#include <arpa/inet.h>
#include <cstring>
#include <openssl/crypto.h>

namespace rtc {

namespace {

constexpr uint32_t kFingerprintXor = 0x5354554e;
// Bounds the stack copy in checkIntegrity; a message with more bytes than this before
// MESSAGE-INTEGRITY fails the check.
constexpr size_t kMaxIntegrityMessage = 2048;

using Transport::ReadBE16;
using Transport::ReadBE32;
using Transport::WriteBE16;
using Transport::WriteBE32;

size_t Padded(size_t n)
{
    // Rounds up to a multiple of four: 5 gives 8, 8 stays 8.
    return (n + 3) & ~size_t{3};
}

// One entry per byte value for the reflected CRC-32 polynomial, so Crc32 handles a byte per step
// instead of a bit.
struct CrcTable {
    uint32_t entries[256];
    CrcTable()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            entries[i] = c;
        }
    }
};

// HMAC-SHA1 without allocating: checks and answers run on the I/O threads.
void Sign(std::string_view key, const std::byte* data, size_t size, unsigned char* out)
{
    Common::HmacSha1Key(key.data(), key.size()).sign(data, size, nullptr, 0, out);
}

}  // namespace

uint32_t Crc32(const std::byte* data, size_t size)
{
    static const CrcTable table;
    // Starting from all ones makes leading zero bytes count. Empty input yields 0, as the two
    // inversions cancel.
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i)
        c = table.entries[(c ^ std::to_integer<uint32_t>(data[i])) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::string StunAddress::host() const
{
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(family == 6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text);
    return text;
}

bool StunMessage::parse(const std::byte* data, size_t size)
{
    data_ = data;
    size_ = size;
    // Reset first, so an object used for a second datagram does not show attributes of the
    // previous one.
    count_ = 0;
    if (!data || size < stun::kHeaderSize)
        return false;
    type_ = ReadBE16(data);
    if (type_ & 0xC000)
        return false;  // the two top bits of a STUN message are zero
    size_t length = ReadBE16(data + 2);
    // The length field leaves out the 20-byte header, and the sum must match the datagram exactly:
    // trailing bytes are refused as well as truncation.
    if ((length & 3) != 0 || length + stun::kHeaderSize != size || ReadBE32(data + 4) != stun::kMagicCookie)
        return false;
    size_t pos = stun::kHeaderSize;
    bool fingerprintSeen = false;
    while (pos < size) {
        // Reaching another round after FINGERPRINT means something follows it, which is refused.
        // Testing for 4 remaining bytes here also keeps the subtraction below from wrapping.
        if (fingerprintSeen || size - pos < 4 || count_ == kMaxAttributes)
            return false;
        Attribute a;
        a.type = ReadBE16(data + pos);
        a.length = ReadBE16(data + pos + 2);
        a.offset = pos;
        a.value = data + pos + 4;
        // The padding must be present too: a 5-byte value needs 8 bytes after its header.
        if (Padded(a.length) > size - pos - 4)
            return false;
        if (a.type == stun::kFingerprint) {
            if (a.length != 4)
                return false;
            fingerprintSeen = true;
        }
        attributes_[count_++] = a;
        pos += 4 + Padded(a.length);
    }
    return true;
}

const StunMessage::Attribute* StunMessage::find(uint16_t type) const
{
    for (size_t i = 0; i < count_; ++i)
        if (attributes_[i].type == type)
            return &attributes_[i];
    return nullptr;
}

std::optional<std::string_view> StunMessage::username() const
{
    auto* a = find(stun::kUsername);
    if (!a)
        return std::nullopt;
    // A view into the parsed datagram, valid only as long as those bytes. An empty attribute gives
    // an empty view, not nullopt.
    return std::string_view(reinterpret_cast<const char*>(a->value), a->length);
}

std::optional<uint32_t> StunMessage::priority() const
{
    auto* a = find(stun::kPriority);
    if (!a || a->length != 4)
        return std::nullopt;
    return ReadBE32(a->value);
}

std::optional<StunAddress> StunMessage::xorMappedAddress() const
{
    auto* a = find(stun::kXorMappedAddress);
    if (!a || a->length < 8)
        return std::nullopt;
    StunAddress address;
    unsigned family = std::to_integer<unsigned>(a->value[1]);
    // The port is xored with the top half of the cookie, 0x2112: port 5000 (0x1388) travels as
    // 0x329A.
    address.port = static_cast<uint16_t>(ReadBE16(a->value + 2) ^ (stun::kMagicCookie >> 16));
    size_t n = 0;
    // Family and length must agree, so the loop below cannot read past the value: 4 + 4 bytes for
    // IPv4, 4 + 16 for IPv6.
    if (family == 1 && a->length == 8) {
        address.family = 4;
        n = 4;
    } else if (family == 2 && a->length == 20) {
        address.family = 6;
        n = 16;
    } else {
        return std::nullopt;
    }
    // The address is xored with the magic cookie followed by the transaction id.
    const std::byte* mask = data_ + 4;
    for (size_t i = 0; i < n; ++i)
        address.bytes[i] = std::to_integer<uint8_t>(a->value[4 + i] ^ mask[i]);
    return address;
}

std::optional<int> StunMessage::errorCode() const
{
    auto* a = find(stun::kErrorCode);
    if (!a || a->length < 4)
        return std::nullopt;
    // The hundreds digit sits in the low three bits of the third byte and the rest in the fourth:
    // 4 and 87 make 487.
    int cls = std::to_integer<int>(a->value[2]) & 0x07;
    int number = std::to_integer<int>(a->value[3]);
    return cls * 100 + number;
}

uint16_t StunMessage::unknownRequiredAttribute() const
{
    for (size_t i = 0; i < count_; ++i) {
        uint16_t t = attributes_[i].type;
        // Types from 0x8000 up may be ignored by a receiver that does not know them, so they are
        // never reported.
        if (t >= 0x8000)
            continue;
        switch (t) {
        case stun::kMappedAddress:
        case stun::kUsername:
        case stun::kMessageIntegrity:
        case stun::kErrorCode:
        case stun::kUnknownAttributes:
        case stun::kRealm:
        case stun::kNonce:
        case stun::kXorMappedAddress:
        case stun::kPriority:
        case stun::kUseCandidate:
        case 0x001C:  // MESSAGE-INTEGRITY-SHA256: understood, this agent uses the SHA-1 form
        case 0x001D:  // PASSWORD-ALGORITHM
        case 0x001E:  // USERHASH
            continue;
        default:
            return t;
        }
    }
    return 0;
}

bool StunMessage::checkIntegrity(std::string_view key) const
{
    auto* a = find(stun::kMessageIntegrity);
    if (!a || a->length != 20 || a->offset > kMaxIntegrityMessage)
        return false;
    // The HMAC covers the message up to the attribute, with a length that ends after it.
    std::byte copy[kMaxIntegrityMessage];
    std::memcpy(copy, data_, a->offset);
    // 24 is the attribute itself, a 4-byte header and a 20-byte MAC. With the attribute at offset
    // 60 the length becomes 64, whatever follows it, so a later FINGERPRINT does not disturb the
    // HMAC.
    WriteBE16(copy + 2, static_cast<uint16_t>(a->offset + 24 - stun::kHeaderSize));
    unsigned char mac[20];
    Sign(key, copy, a->offset, mac);
    // Compares in constant time, so timing does not reveal how many bytes matched.
    return CRYPTO_memcmp(mac, a->value, 20) == 0;
}

bool StunMessage::checkFingerprint() const
{
    if (count_ == 0)
        return false;
    // Looking at the last attribute is enough, as parse accepts FINGERPRINT nowhere else. The
    // header length needs no rewriting here because it already ends after this attribute.
    const Attribute& a = attributes_[count_ - 1];
    if (a.type != stun::kFingerprint || a.length != 4)
        return false;
    return (Crc32(data_, a.offset) ^ kFingerprintXor) == ReadBE32(a.value);
}

bool StunWriter::begin(uint16_t type, const std::byte* transactionId)
{
    ok_ = buffer_ && capacity_ >= stun::kHeaderSize;
    if (!ok_)
        return false;
    WriteBE16(buffer_, type);
    WriteBE16(buffer_ + 2, 0);
    WriteBE32(buffer_ + 4, stun::kMagicCookie);
    std::memcpy(buffer_ + 8, transactionId, stun::kTransactionIdSize);
    size_ = stun::kHeaderSize;
    return true;
}

void StunWriter::setLength(size_t bodyLength)
{
    WriteBE16(buffer_ + 2, static_cast<uint16_t>(bodyLength));
}

bool StunWriter::addAttribute(uint16_t type, const void* value, size_t length)
{
    // `size_` never exceeds `capacity_`, so the subtraction cannot wrap.
    if (!ok_ || length > 0xFFFF || capacity_ - size_ < 4 + Padded(length)) {
        ok_ = false;
        return false;
    }
    WriteBE16(buffer_ + size_, type);
    // The length field holds the unpadded size: a 5-byte value stores 5 but takes 12 bytes with
    // header and three zero bytes.
    WriteBE16(buffer_ + size_ + 2, static_cast<uint16_t>(length));
    // Attributes without a value may pass a null pointer, which memcpy must not be given.
    if (length)
        std::memcpy(buffer_ + size_ + 4, value, length);
    std::memset(buffer_ + size_ + 4 + length, 0, Padded(length) - length);
    size_ += 4 + Padded(length);
    setLength(size_ - stun::kHeaderSize);
    return true;
}

bool StunWriter::addUint32(uint16_t type, uint32_t value)
{
    std::byte v[4];
    WriteBE32(v, value);
    return addAttribute(type, v, 4);
}

bool StunWriter::addXorMappedAddress(const StunAddress& address)
{
    std::byte v[20] = {};
    size_t n = address.family == 6 ? 16 : 4;
    v[1] = static_cast<std::byte>(address.family == 6 ? 2 : 1);
    WriteBE16(v + 2, static_cast<uint16_t>(address.port ^ (stun::kMagicCookie >> 16)));
    // The mask is read from the header begin wrote, so this must come before touching the buffer.
    if (!ok_)
        return false;
    const std::byte* mask = buffer_ + 4;
    for (size_t i = 0; i < n; ++i)
        v[4 + i] = static_cast<std::byte>(address.bytes[i]) ^ mask[i];
    return addAttribute(stun::kXorMappedAddress, v, 4 + n);
}

bool StunWriter::addErrorCode(int code, std::string_view reason)
{
    std::byte v[4 + 128] = {};
    // A longer reason is cut to 128 bytes, the room left in `v`.
    size_t n = reason.size() > 128 ? 128 : reason.size();
    v[2] = static_cast<std::byte>((code / 100) & 0x07);
    v[3] = static_cast<std::byte>(code % 100);
    std::memcpy(v + 4, reason.data(), n);
    return addAttribute(stun::kErrorCode, v, 4 + n);
}

bool StunWriter::addMessageIntegrity(std::string_view key)
{
    if (!ok_ || capacity_ - size_ < 24) {
        ok_ = false;
        return false;
    }
    // The length must count the attribute before signing, since the HMAC covers the header.
    // addAttribute then writes the same value again.
    setLength(size_ + 24 - stun::kHeaderSize);
    unsigned char mac[20];
    Sign(key, buffer_, size_, mac);
    return addAttribute(stun::kMessageIntegrity, mac, 20);
}

bool StunWriter::addFingerprint()
{
    if (!ok_ || capacity_ - size_ < 8) {
        ok_ = false;
        return false;
    }
    // Same order as for the HMAC, with 8 bytes: a 4-byte header and the CRC. Adding anything
    // afterwards would make parse reject the message.
    setLength(size_ + 8 - stun::kHeaderSize);
    std::byte v[4];
    WriteBE32(v, Crc32(buffer_, size_) ^ kFingerprintXor);
    return addAttribute(stun::kFingerprint, v, 4);
}

}  // namespace rtc
