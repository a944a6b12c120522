/*
 * Reads the text of a numeric address into binary form and prints it back, so that different
 * spellings of one address compare equal. Parse does the reading for the four public functions,
 * and masking to a prefix works on the binary form before Text prints it. Text that is no address
 * comes back as family 0, which each caller answers in its own way.
 */
#include "foundation/AddressKey.h"

#include <arpa/inet.h>

#include <cstring>

namespace Common {

namespace {

struct Parsed {
    int family = 0;  // AF_INET, AF_INET6, or 0 when the text is no numeric address
    in_addr v4{};
    in6_addr v6{};
};

Parsed Parse(std::string_view text)
{
    Parsed p;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    char buffer[INET6_ADDRSTRLEN];
    // The buffer holds the longest numeric address with its NUL, so longer text can't be one;
    // inet_pton needs the terminated copy.
    if (text.empty() || text.size() >= sizeof buffer)
        return p;
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = 0;
    if (inet_pton(AF_INET, buffer, &p.v4) == 1) {
        p.family = AF_INET;
    } else if (inet_pton(AF_INET6, buffer, &p.v6) == 1) {
        p.family = AF_INET6;
        if (IN6_IS_ADDR_V4MAPPED(&p.v6)) {
            std::memcpy(&p.v4, p.v6.s6_addr + 12, sizeof p.v4);
            p.family = AF_INET;
        }
    }
    return p;
}

std::string Text(const Parsed& p)
{
    char buffer[INET6_ADDRSTRLEN];
    const void* bytes = p.family == AF_INET ? static_cast<const void*>(&p.v4) : static_cast<const void*>(&p.v6);
    return inet_ntop(p.family, bytes, buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

}  // namespace

std::string CanonicalAddress(std::string_view text)
{
    const Parsed p = Parse(text);
    return p.family == 0 ? std::string() : Text(p);
}

std::string LimitKey(std::string_view address)
{
    Parsed p = Parse(address);
    if (p.family == 0)
        return std::string(address);
    if (p.family == AF_INET)
        return Text(p);
    std::memset(p.v6.s6_addr + 8, 0, 8);
    return Text(p) + "/64";
}

std::vector<std::string> SharePrefixes(std::string_view key)
{
    std::string_view text = key;
    // inet_pton refuses a "/64", so without this cut a LimitKey would be taken for no address.
    if (text.size() > 3 && text.substr(text.size() - 3) == "/64")
        text.remove_suffix(3);
    Parsed p = Parse(text);
    if (p.family != AF_INET6)
        return {std::string(key)};
    std::vector<std::string> out;
    out.reserve(3);
    // 2001:db8:1:2::5 gives 2001:db8:1::/48, 2001:db8:1::/56 and 2001:db8:1:2::/64. Each width is
    // a multiple of 8, so clearing whole bytes is enough.
    for (const int bits : {48, 56, 64}) {
        in6_addr masked = p.v6;
        std::memset(masked.s6_addr + bits / 8, 0, 16 - bits / 8);
        Parsed prefix;
        prefix.family = AF_INET6;
        prefix.v6 = masked;
        out.push_back(Text(prefix) + "/" + std::to_string(bits));
    }
    return out;
}

bool OfOtherFamilies(std::string_view a, std::string_view b)
{
    const int first = Parse(a).family;
    const int second = Parse(b).family;
    return first != 0 && second != 0 && first != second;
}

}  // namespace Common
