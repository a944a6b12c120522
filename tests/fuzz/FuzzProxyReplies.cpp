// What the tunnel clients read from a proxy, and what they send it. The first byte says whether
// a user name and password are set; the first line after it is the target host (its last two bytes
// the port) and the user name; the rest is the proxy's side of the exchange: an HTTP CONNECT
// reply header, and the SOCKS5 answers (method, authentication, CONNECT reply and the bound
// address) read in the order the client reads them.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "notify/HttpReply.h"
#include "notify/ProxyProtocol.h"

namespace {

namespace socks5 = Transport::socks5;

std::uint8_t At(std::string_view s, std::size_t i)
{
    return static_cast<std::uint8_t>(s[i]);
}

// The CONNECT request carries the host as it was asked for and the port, in the form RFC 1928
// gives for its type.
void CheckConnectRequest(std::string_view host, std::uint16_t port)
{
    const std::string request = socks5::ConnectRequest(host, port);
    if (request.empty()) {
        if (!host.empty() && host.size() <= 255)
            std::abort();  // only an address literal or a name of 1 to 255 bytes can be sent
        return;
    }
    if (request.size() < 7 || request.compare(0, 3, std::string("\x05\x01\x00", 3)) != 0)
        std::abort();
    const std::uint8_t type = At(request, 3);
    const std::size_t expected = type == 0x01 ? 10 : type == 0x04 ? 22 : type == 0x03 ? 7 + host.size() : 0;
    if (request.size() != expected)
        std::abort();
    if (type == 0x03 && (At(request, 4) != host.size() || request.compare(5, host.size(), host) != 0))
        std::abort();
    if (At(request, request.size() - 2) != (port >> 8) || At(request, request.size() - 1) != (port & 0xFF))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const bool with_password = (At(input, 0) & 1) != 0;
    std::string_view rest = input.substr(1);
    const std::size_t nl = rest.find('\n');
    const std::string_view first = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);

    // The target and the credentials the client sends.
    std::uint16_t port = 0;
    std::string_view host = first;
    if (host.size() >= 2) {
        port = static_cast<std::uint16_t>(At(host, host.size() - 2) << 8 | At(host, host.size() - 1));
        host.remove_suffix(2);
    }
    CheckConnectRequest(host, port);
    const std::string auth = socks5::Authentication(first, rest.substr(0, 300));
    if (auth.empty() != (first.size() > 255 || rest.substr(0, 300).size() > 255))
        std::abort();
    if (!auth.empty() && auth.size() != 3 + first.size() + rest.substr(0, 300).size())
        std::abort();
    const std::string greeting = socks5::Greeting(with_password);
    if (greeting.size() != (with_password ? 4u : 3u) || At(greeting, 0) != 0x05)
        std::abort();

    // An HTTP CONNECT reply's status: three digits of its first line, or 0.
    const std::string_view status_line = rest.substr(0, rest.find_first_of("\r\n"));
    const int status = Transport::ReplyStatus(rest);
    if (status < 0 || status > 999 || status != Transport::ReplyStatus(status_line))
        std::abort();
    const std::string digits = {static_cast<char>('0' + status / 100), static_cast<char>('0' + status / 10 % 10),
                                static_cast<char>('0' + status % 10)};
    if (status != 0 && status_line.find(" " + digits) == std::string_view::npos &&
        status_line.find("\t" + digits) == std::string_view::npos)
        std::abort();

    // The SOCKS5 answers, taken as the client reads them.
    auto take = [&](std::size_t n, std::string_view& out) {
        if (rest.size() < n)
            return false;
        out = rest.substr(0, n);
        rest.remove_prefix(n);
        return true;
    };
    std::string_view answer;
    if (!take(2, answer))
        return 0;
    const socks5::Reply method = socks5::CheckMethod(answer, with_password);
    if (method == socks5::Reply::ok &&
        (At(answer, 0) != 0x05 || !(At(answer, 1) == 0x00 || (At(answer, 1) == 0x02 && with_password))))
        std::abort();
    if (method != socks5::Reply::ok)
        return 0;
    if (At(answer, 1) == 0x02) {
        if (!take(2, answer))
            return 0;
        const socks5::Reply auth_reply = socks5::CheckAuthentication(answer);
        if ((auth_reply == socks5::Reply::ok) != (At(answer, 0) == 0x01 && At(answer, 1) == 0x00))
            std::abort();
        if (auth_reply != socks5::Reply::ok)
            return 0;
    }
    if (!take(4, answer))
        return 0;
    int address_bytes = 0, code = 0;
    const socks5::Reply head = socks5::CheckConnectHead(answer, address_bytes, code);
    if (head == socks5::Reply::refused && (code < 1 || code > 255))
        std::abort();
    if (head != socks5::Reply::ok)
        return 0;
    if (address_bytes != 4 && address_bytes != 16 && address_bytes != -1)
        std::abort();
    if (address_bytes < 0) {
        if (!take(1, answer))
            return 0;
        address_bytes = At(answer, 0);
    }
    if (!take(static_cast<std::size_t>(address_bytes), answer) || !take(2, answer))
        return 0;
    return 0;
}
