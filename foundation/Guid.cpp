/*
 * Converts a 16-byte identifier to and from its dashed hexadecimal text; parsing collects the
 * digits in a local buffer and writes the bytes only after the last check.
 */
#include "foundation/Guid.h"


namespace Common {

bool Guid::IsZero() const
{
    for (uint8_t b : bytes)
        if (b != 0)
            return false;
    return true;
}

int Guid::HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int Guid::FromString(const std::string& text)
{
    if (text.size() != 36)
        return 1;
    for (size_t dash : {8u, 13u, 18u, 23u})
        if (text[dash] != '-')
            return 2;
    uint8_t digits[36];
    size_t count = 0;
    for (char c : text) {
        if (c == '-')
            continue;
        const int v = HexValue(c);
        if (v < 0)
            return 3;
        digits[count++] = static_cast<uint8_t>(v);
    }
    // Dashes are skipped wherever they stand, so an extra one in place of a digit shows up only
    // here, as a count below 32.
    if (count != 32)
        return 4;
    // The first digit of a pair is the high half: '3' and 'f' give 3 << 4 | 15 = 63.
    for (size_t i = 0; i < 16; ++i)
        bytes[i] = static_cast<uint8_t>(digits[2 * i] << 4 | digits[2 * i + 1]);
    return 0;
}

std::string Guid::ToString(bool upper) const
{
    const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 land at text offsets 8, 13, 18 and 23, where
        // FromString expects them.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 0xF];
    }
    return out;
}

}  // namespace Common
