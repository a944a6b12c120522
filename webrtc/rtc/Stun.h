#pragma once
// STUN messages (RFC 8489) as ICE connectivity checks use them: a parser that views the
// caller's bytes without copying, and a writer into a caller's buffer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rtc {

namespace stun {
constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr size_t kHeaderSize = 20;
constexpr size_t kTransactionIdSize = 12;

// Message types (method and class combined).
constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingIndication = 0x0011;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kBindingError = 0x0111;

// Attribute types.
constexpr uint16_t kMappedAddress = 0x0001;
constexpr uint16_t kUsername = 0x0006;
constexpr uint16_t kMessageIntegrity = 0x0008;
constexpr uint16_t kErrorCode = 0x0009;
constexpr uint16_t kUnknownAttributes = 0x000A;
constexpr uint16_t kRealm = 0x0014;
constexpr uint16_t kNonce = 0x0015;
constexpr uint16_t kXorMappedAddress = 0x0020;
constexpr uint16_t kPriority = 0x0024;
constexpr uint16_t kUseCandidate = 0x0025;
constexpr uint16_t kSoftware = 0x8022;
constexpr uint16_t kFingerprint = 0x8028;
constexpr uint16_t kIceControlled = 0x8029;
constexpr uint16_t kIceControlling = 0x802A;
}  // namespace stun

// A transport address carried in a STUN attribute.
struct StunAddress {
    int family = 4;                   // 4 or 6
    std::array<uint8_t, 16> bytes{};  // network order; the first 4 for IPv4
    uint16_t port = 0;
    std::string host() const;
};

class StunMessage {
public:
    static constexpr size_t kMaxAttributes = 32;

    struct Attribute {
        uint16_t type = 0;
        uint16_t length = 0;
        const std::byte* value = nullptr;
        size_t offset = 0;  // of the attribute header from the message start
    };

    // Parses one datagram; false when it is not a well-formed STUN message (header, magic cookie,
    // length, attribute bounds, FINGERPRINT last). The bytes must outlive this object.
    bool parse(const std::byte* data, size_t size);

    uint16_t type() const { return type_; }
    const std::byte* transactionId() const { return data_ + 8; }
    const std::byte* data() const { return data_; }
    size_t size() const { return size_; }

    size_t attributeCount() const { return count_; }
    const Attribute& attribute(size_t i) const { return attributes_[i]; }
    // The first attribute of that type, or null.
    const Attribute* find(uint16_t type) const;
    bool has(uint16_t type) const { return find(type) != nullptr; }

    std::optional<std::string_view> username() const;
    std::optional<uint32_t> priority() const;
    std::optional<StunAddress> xorMappedAddress() const;
    std::optional<int> errorCode() const;
    // A comprehension-required attribute (type below 0x8000) that ICE does not know, or 0.
    uint16_t unknownRequiredAttribute() const;

    // MESSAGE-INTEGRITY (HMAC-SHA1) under `key`; false when it is absent or does not match.
    bool checkIntegrity(std::string_view key) const;
    // FINGERPRINT (CRC-32 xor 0x5354554e); false when it is absent or does not match.
    bool checkFingerprint() const;

private:
    const std::byte* data_ = nullptr;
    size_t size_ = 0;
    uint16_t type_ = 0;
    size_t count_ = 0;
    std::array<Attribute, kMaxAttributes> attributes_{};
};

// Builds one message into a caller's buffer; every call returns false once the buffer is full.
class StunWriter {
public:
    StunWriter(std::byte* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}

    bool begin(uint16_t type, const std::byte* transactionId);
    bool addAttribute(uint16_t type, const void* value, size_t length);
    bool addUint32(uint16_t type, uint32_t value);
    bool addXorMappedAddress(const StunAddress& address);
    bool addErrorCode(int code, std::string_view reason);
    // MESSAGE-INTEGRITY over everything written so far; then FINGERPRINT, which must come last.
    bool addMessageIntegrity(std::string_view key);
    bool addFingerprint();

    size_t size() const { return ok_ ? size_ : 0; }
    bool ok() const { return ok_; }

private:
    void setLength(size_t bodyLength);

    std::byte* buffer_;
    size_t capacity_;
    size_t size_ = 0;
    bool ok_ = false;
};

// CRC-32 (ISO 3309), as FINGERPRINT uses it.
uint32_t Crc32(const std::byte* data, size_t size);

}  // namespace rtc
