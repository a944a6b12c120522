/*
 * Decides which address a connection counts as: the peer itself, or the client that a proxy header
 * names. client_address holds the peer against the trusted list first and looks at the header's
 * values only when it matches. The proxy_header argument then picks between the one address of
 * X-Real-IP and a walk through X-Forwarded-For. Where no client can be named, the peer's text
 * comes back unchanged.
 */
#include "Server/Http/ClientAddress.h"

#include <boost/beast/core/string.hpp>

#include "foundation/AddressKey.h"
#include "foundation/Config.h"

namespace {

constexpr std::string_view kForwardedFor = "X-Forwarded-For";
constexpr std::string_view kRealIp = "X-Real-IP";

bool blank(std::string_view text)
{
    return text.find_first_not_of(" \t") == std::string_view::npos;
}

// The client an X-Real-IP names: its one address, else the peer.
std::string real_ip_client(std::string_view peer, std::string_view values)
{
    if (blank(values) || values.find(',') != std::string_view::npos)
        return std::string(peer);
    std::string address = Common::CanonicalAddress(values);
    return address.empty() ? std::string(peer) : address;
}

}  // namespace

std::optional<proxy_header> parse_proxy_header(std::string_view name)
{
    const std::string trimmed = kiv::trim_copy(std::string(name));
    // The spellings come from header_name, so a header added to the enum must be added both there
    // and to this list.
    for (const proxy_header header : {proxy_header::x_forwarded_for, proxy_header::x_real_ip}) {
        const std::string_view known = header_name(header);
        if (boost::beast::iequals(trimmed, boost::beast::string_view(known.data(), known.size())))
            return header;
    }
    return std::nullopt;
}

std::string_view header_name(proxy_header header)
{
    return header == proxy_header::x_real_ip ? kRealIp : kForwardedFor;
}

bool is_trusted_proxy(std::string_view address, const std::vector<std::string>& trusted_proxies)
{
    const std::string canonical = Common::CanonicalAddress(address);
    // Text that is no address has an empty canonical form. Without this return it would equal any
    // malformed entry of trusted_proxies, whose canonical form is empty too.
    if (canonical.empty())
        return false;
    for (const auto& proxy : trusted_proxies)
        if (Common::CanonicalAddress(proxy) == canonical)
            return true;
    return false;
}

std::string client_address(std::string_view peer, std::string_view values,
                           const std::vector<std::string>& trusted_proxies, proxy_header header)
{
    if (!is_trusted_proxy(peer, trusted_proxies))
        return std::string(peer);
    if (header == proxy_header::x_real_ip)
        return real_ip_client(peer, values);
    // With p trusted, "a, b, p" passes over p and returns b; a is never looked at, since the
    // client may have sent it.
    while (!values.empty()) {
        const size_t comma = values.rfind(',');
        const std::string_view entry = comma == std::string_view::npos ? values : values.substr(comma + 1);
        values = comma == std::string_view::npos ? std::string_view() : values.substr(0, comma);
        if (blank(entry))
            continue;
        std::string address = Common::CanonicalAddress(entry);
        if (address.empty())
            return std::string(peer);  // a chain we cannot read names nobody
        if (!is_trusted_proxy(address, trusted_proxies))
            return address;
    }
    return std::string(peer);
}
