#include "Server/Http/ClientAddress.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

std::string canonical_address(std::string_view text)
{
    text = trim(text);
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    char buffer[INET6_ADDRSTRLEN];
    if (text.empty() || text.size() >= sizeof buffer)
        return {};
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = 0;
    in_addr v4{};
    if (inet_pton(AF_INET, buffer, &v4) == 1)
        return inet_ntop(AF_INET, &v4, buffer, sizeof buffer) ? std::string(buffer) : std::string();
    in6_addr v6{};
    if (inet_pton(AF_INET6, buffer, &v6) != 1)
        return {};
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(&v4, v6.s6_addr + 12, sizeof v4);
        return inet_ntop(AF_INET, &v4, buffer, sizeof buffer) ? std::string(buffer) : std::string();
    }
    return inet_ntop(AF_INET6, &v6, buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

bool is_trusted_proxy(std::string_view address, const std::vector<std::string>& trusted_proxies)
{
    const std::string canonical = canonical_address(address);
    if (canonical.empty())
        return false;
    for (const auto& proxy : trusted_proxies)
        if (canonical_address(proxy) == canonical)
            return true;
    return false;
}

std::string client_address(std::string_view peer, std::string_view forwarded_for,
                           const std::vector<std::string>& trusted_proxies)
{
    if (!is_trusted_proxy(peer, trusted_proxies))
        return std::string(peer);
    while (!forwarded_for.empty()) {
        const size_t comma = forwarded_for.rfind(',');
        const std::string_view entry =
            comma == std::string_view::npos ? forwarded_for : forwarded_for.substr(comma + 1);
        forwarded_for = comma == std::string_view::npos ? std::string_view() : forwarded_for.substr(0, comma);
        if (trim(entry).empty())
            continue;
        std::string address = canonical_address(entry);
        if (address.empty())
            return std::string(peer);  // a chain we cannot read names nobody
        if (!is_trusted_proxy(address, trusted_proxies))
            return address;
    }
    return std::string(peer);
}
