#pragma once
// What the SOCKS5 tunnel client (notify/ProxyClients.h) sends to a proxy and how it reads the
// proxy's answers, without a socket: the messages of RFC 1928 and of the user name and password
// authentication of RFC 1929. (An HTTP CONNECT reply's status: ReplyStatus, notify/HttpReply.h.)
// Pure functions, any thread.
#include <cstdint>
#include <string>
#include <string_view>

namespace Transport {

namespace socks5 {

// What one answer of the proxy came to.
enum class Reply {
    ok,
    bad_version,           // not a SOCKS5 (or, for the authentication, not a version 1) answer
    no_acceptable_method,  // the proxy took none of the methods offered (0xFF)
    unexpected_method,     // the proxy chose a method that was not offered
    refused,               // authentication failed, or the CONNECT was refused (its code in `code`)
    bad_reserved,          // the CONNECT reply's reserved byte is not 0
    bad_address_type,      // the CONNECT reply names an address type other than 1, 3 and 4
};

// The greeting: no authentication, and user name and password when `with_password`.
std::string Greeting(bool with_password);
// The proxy's answer to the greeting (2 bytes): ok for a method that was offered.
Reply CheckMethod(std::string_view answer, bool with_password);

// The user name and password message; "" when either is longer than 255 bytes.
std::string Authentication(std::string_view user, std::string_view password);
// The answer to it (2 bytes): ok when the proxy took them.
Reply CheckAuthentication(std::string_view answer);

// The CONNECT request for the host (an IPv4 or IPv6 address literal, brackets allowed, or a name
// of 1 to 255 bytes) and port; "" for a name that cannot be sent.
std::string ConnectRequest(std::string_view host, std::uint16_t port);
// The CONNECT reply's first 4 bytes. When ok, `address_bytes` tells how long the bound address
// that follows (before its 2 port bytes) is: 4, 16, or -1 for a name whose length byte comes
// first. When refused, `code` is the proxy's reply code.
Reply CheckConnectHead(std::string_view head, int& address_bytes, int& code);

}  // namespace socks5

}  // namespace Transport
