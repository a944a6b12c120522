/*
 * Builds the byte strings of a SOCKS5 client and classifies a proxy's answers, keeping no state
 * between calls. A builder returns an empty string for input it cannot encode, and a checker
 * counts an answer of the wrong length as bad_version. Greeting and CheckMethod must be given the
 * same with_password.
 */
#include "notify/ProxyProtocol.h"

#include <array>

#include <arpa/inet.h>

namespace Transport {

namespace {

// Reads 0 past the end. The unsigned cast makes 0xFF compare as 255 where char is signed.
std::uint8_t Byte(std::string_view bytes, std::size_t i)
{
    return i < bytes.size() ? static_cast<std::uint8_t>(bytes[i]) : 0;
}

// Turns "[::1]" into "::1", the form inet_pton takes; a lone "[" stays as it is.
std::string_view StripBrackets(std::string_view host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

}  // namespace

namespace socks5 {

std::string Greeting(bool with_password)
{
    // The lengths are explicit because the messages contain zero bytes, at which a plain C string
    // would end.
    return with_password ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
}

Reply CheckMethod(std::string_view answer, bool with_password)
{
    if (answer.size() != 2 || Byte(answer, 0) != 0x05)
        return Reply::bad_version;
    const std::uint8_t method = Byte(answer, 1);
    if (method == 0xFF)
        return Reply::no_acceptable_method;
    if (method != 0x00 && !(method == 0x02 && with_password))
        return Reply::unexpected_method;
    return Reply::ok;
}

std::string Authentication(std::string_view user, std::string_view password)
{
    // Each length travels in one byte. User "ab" with password "c" gives 01 02 61 62 01 63.
    if (user.size() > 255 || password.size() > 255)
        return {};
    std::string message(1, '\x01');
    message += static_cast<char>(user.size());
    message += user;
    message += static_cast<char>(password.size());
    message += password;
    return message;
}

Reply CheckAuthentication(std::string_view answer)
{
    if (answer.size() != 2 || Byte(answer, 0) != 0x01)
        return Reply::bad_version;
    return Byte(answer, 1) == 0x00 ? Reply::ok : Reply::refused;
}

std::string ConnectRequest(std::string_view host, std::uint16_t port)
{
    std::string request("\x05\x01\x00", 3);
    const std::string bare(StripBrackets(host));
    std::array<unsigned char, 16> address{};
    // inet_pton stops at a zero byte, so a host with one inside could pass for the address in
    // front of it.
    if (bare.find('\0') == std::string::npos && inet_pton(AF_INET, bare.c_str(), address.data()) == 1) {
        request += '\x01';
        request.append(reinterpret_cast<const char*>(address.data()), 4);
    } else if (bare.find('\0') == std::string::npos && inet_pton(AF_INET6, bare.c_str(), address.data()) == 1) {
        request += '\x04';
        request.append(reinterpret_cast<const char*>(address.data()), 16);
    } else {
        if (host.empty() || host.size() > 255)
            return {};
        request += '\x03';
        request += static_cast<char>(host.size());
        request += host;
    }
    // High byte first: port 443 is 0x01BB and goes out as 01 BB.
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xFF);
    return request;
}

Reply CheckConnectHead(std::string_view head, int& address_bytes, int& code)
{
    // Set before the first return, so the caller never reads stale values.
    address_bytes = 0;
    code = 0;
    if (head.size() != 4 || Byte(head, 0) != 0x05)
        return Reply::bad_version;
    if (Byte(head, 2) != 0x00)
        return Reply::bad_reserved;
    if (Byte(head, 1) != 0x00) {
        code = Byte(head, 1);
        return Reply::refused;
    }
    switch (Byte(head, 3)) {
    case 0x01:
        address_bytes = 4;
        return Reply::ok;
    case 0x04:
        address_bytes = 16;
        return Reply::ok;
    case 0x03:
        address_bytes = -1;
        return Reply::ok;
    default:
        return Reply::bad_address_type;
    }
}

}  // namespace socks5

}  // namespace Transport
