#pragma once
// The MD5 digest (RFC 1321). Used for opaque random-looking tokens, not for integrity.
#include <cstdint>
#include <string>
#include <string_view>

class MD5 {
public:
    MD5();
    // Digests the whole text and finalizes.
    explicit MD5(std::string_view text);

    void init();
    void update(const unsigned char* input, uint32_t length);
    void update(const char* input, uint32_t length);
    // Pads and completes the digest; later input is ignored. A second call changes nothing.
    MD5& finalize();
    // 32 lower-case hexadecimal digits; "" until finalized.
    std::string hexdigest() const;

private:
    static constexpr uint32_t kBlockSize = 64;

    void transform(const uint8_t block[kBlockSize]);
    static void decode(uint32_t output[], const uint8_t input[], uint32_t length);
    static void encode(uint8_t output[], const uint32_t input[], uint32_t length);

    bool finalized = false;
    uint8_t buffer[kBlockSize] = {};
    uint32_t count[2] = {0, 0};  // bits so far, low word first
    uint32_t state[4] = {};
    uint8_t digest[16] = {};
};

// MD5(text).hexdigest().
std::string md5(std::string_view text);
