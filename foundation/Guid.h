#pragma once
// A 16-byte identifier (stored blobs) with its 36-character hexadecimal text form
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", bytes in order.
#include <array>
#include <cstdint>
#include <string>

namespace Common {

class Guid {
public:
    std::array<uint8_t, 16> bytes{};

    void Clear() { bytes.fill(0); }
    static Guid Zero() { return Guid{}; }
    bool IsZero() const;

    static bool IsHexChar(char c) { return HexValue(c) >= 0; }
    static int HexValue(char c);

    // 0 on success (the bytes are replaced); otherwise the Guid is untouched and the status says
    // why: 1 not 36 characters, 2 a '-' missing at 8/13/18/23, 3 a character that is neither '-'
    // nor a hexadecimal digit, 4 not exactly 32 digits.
    int FromString(const std::string& text);
    static int Parse(const std::string& text, Guid& guid) { return guid.FromString(text); }
    std::string ToString(bool upper = false) const;

    friend bool operator==(const Guid&, const Guid&) = default;
    friend auto operator<=>(const Guid&, const Guid&) = default;
};

}  // namespace Common
