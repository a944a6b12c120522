#include "Server/Http/ClientAddress.h"

#include "foundation/AddressKey.h"

bool is_trusted_proxy(std::string_view address, const std::vector<std::string>& trusted_proxies)
{
    const std::string canonical = Common::CanonicalAddress(address);
    if (canonical.empty())
        return false;
    for (const auto& proxy : trusted_proxies)
        if (Common::CanonicalAddress(proxy) == canonical)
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
        if (entry.find_first_not_of(" \t") == std::string_view::npos)
            continue;
        std::string address = Common::CanonicalAddress(entry);
        if (address.empty())
            return std::string(peer);  // a chain we cannot read names nobody
        if (!is_trusted_proxy(address, trusted_proxies))
            return address;
    }
    return std::string(peer);
}
