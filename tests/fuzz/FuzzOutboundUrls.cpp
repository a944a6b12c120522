// The addresses clients and partners give the server to call later: webhook URLs and Web Push
// endpoints, and the rule for the addresses they may reach. The first byte picks what the rest is:
//   even: a URL, read as a webhook URL and as a push endpoint: what either accepts cannot add a
//         line to the request written from it, and a webhook host given as an address literal
//         passes the address rule;
//   odd:  address bytes: an IPv4 address (4 bytes) is judged the same in each IPv6 form that
//         carries it (mapped, compatible, NAT64, 6to4), and an IPv6 address (16 bytes) the same
//         written with or without brackets, by the webhooks' rule and by the connections'.
#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "integration/WebhookDelivery.h"
#include "notify/Connection.h"
#include "notify/WebPushCrypto.h"

namespace {

bool HasLineBreakingByte(std::string_view s)
{
    for (const char c : s)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
            return true;
    return false;
}

// The first line end of a request header line is its own.
void CheckOneLine(const std::string& line)
{
    if (line.find_first_of("\r\n") != line.size() - 2)
        std::abort();
}

void CheckUrl(std::string_view url)
{
    Integration::ParsedUrl webhook;
    std::string error;
    if (Integration::ParseUrl(url, webhook, error)) {
        if (webhook.host.empty() || webhook.path.empty() || webhook.path.front() != '/' || webhook.port.empty() ||
            webhook.port.size() > 5)
            std::abort();
        const long port = std::strtol(webhook.port.c_str(), nullptr, 10);
        if (port < 1 || port > 65535)
            std::abort();
        CheckOneLine("POST " + webhook.path + " HTTP/1.1\r\n");
        CheckOneLine("Host: " + webhook.authority + "\r\n");
        if (Integration::ValidateUrl(url, error) && Transport::IsAddressLiteral(webhook.host) &&
            Transport::IsNonPublicAddress(webhook.host))
            std::abort();
    } else if (Integration::ValidateUrl(url, error)) {
        std::abort();
    }

    WebPush::EndpointUrl push;
    if (WebPush::ParseEndpointUrl(url, push)) {
        if (push.host.empty() || HasLineBreakingByte(push.host) || HasLineBreakingByte(push.path) ||
            HasLineBreakingByte(push.port))
            std::abort();
        CheckOneLine("POST " + push.path + " HTTP/1.1\r\n");
        CheckOneLine("Host: " + push.host + "\r\n");
        const std::string default_port = push.scheme == "https" ? "443" : "80";
        if (push.origin != push.scheme + "://" + push.host + (push.port == default_port ? "" : ":" + push.port))
            std::abort();
    }
}

// Every rule says the same of one address, however it is written.
bool Judge(const std::string& address)
{
    const bool refused = Transport::IsNonPublicAddress(address);
    if (Transport::IsRefusedAddress(address, Transport::TargetRule::PublicOnly) != refused ||
        Transport::IsRefusedAddress(address, Transport::TargetRule::Any) ||
        Integration::IsPrivateAddress(address) != refused || Transport::IsNonPublicAddress("[" + address + "]") != refused)
        std::abort();
    return refused;
}

std::string V6Text(const std::array<unsigned char, 16>& bytes)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET6, bytes.data(), text, sizeof text))
        std::abort();
    return text;
}

void CheckAddresses(std::string_view bytes)
{
    if (bytes.size() >= 16) {
        std::array<unsigned char, 16> v6{};
        for (std::size_t i = 0; i < 16; ++i)
            v6[i] = static_cast<unsigned char>(bytes[i]);
        Judge(V6Text(v6));
    }
    if (bytes.size() < 4)
        return;
    std::array<unsigned char, 4> v4{};
    for (std::size_t i = 0; i < 4; ++i)
        v4[i] = static_cast<unsigned char>(bytes[i]);
    char dotted[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, v4.data(), dotted, sizeof dotted))
        std::abort();
    const bool refused = Judge(dotted);
    // ::a.b.c.d, 64:ff9b::a.b.c.d and 2002:aabb:ccdd::1 reach a.b.c.d; ::ffff:a.b.c.d, an IPv4
    // peer seen inside a host, is never a target.
    const auto form = [&](std::array<unsigned char, 16> v6, std::size_t at) {
        for (std::size_t i = 0; i < 4; ++i)
            v6[at + i] = v4[i];
        return V6Text(v6);
    };
    const std::array<unsigned char, 16> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    const std::array<unsigned char, 16> compatible = {};
    const std::array<unsigned char, 16> nat64 = {0x00, 0x64, 0xFF, 0x9B};
    const std::array<unsigned char, 16> six_to_four = {0x20, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    for (const std::string& v6 : {form(compatible, 12), form(nat64, 12), form(six_to_four, 2)})
        if (Judge(v6) != refused)
            std::abort();
    if (!Judge(form(mapped, 12)))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The rule as it stands without AllowPrivateTargets.
    static const bool strict = ::unsetenv("ZV_ALLOW_PRIVATE_TARGETS") == 0;
    if (!strict)
        std::abort();
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0)
        CheckUrl(rest);
    else
        CheckAddresses(rest);
    return 0;
}
