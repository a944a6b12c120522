#pragma once
// Which address a connection is from. Behind a reverse proxy every connection comes from the
// proxy; when that peer is one we were told to trust, the client is the one the proxy names in the
// header it is set to write ([Network] TrustedProxyHeader): the last address of its
// X-Forwarded-For chain that is not itself a trusted proxy, or the address of its X-Real-IP. Only
// that header is read: a proxy passes the other through as the client sent it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The header a trusted proxy names the client in.
enum class proxy_header { x_forwarded_for, x_real_ip };

// The header a setting's text names, letter case aside ("X-Forwarded-For", "X-Real-IP"); none for
// any other text.
std::optional<proxy_header> parse_proxy_header(std::string_view name);
// The header's name as it is written.
std::string_view header_name(proxy_header header);

// The client's address for a connection from peer (already canonical, Common::CanonicalAddress) carrying the given
// values of the header the proxy writes (every field of it joined by ","). An X-Forwarded-For chain is read from the
// right: entries that are trusted proxies are passed over, the first other entry is the client; a malformed entry,
// or a chain made only of trusted proxies, leaves the peer itself. X-Real-IP holds one address, the client; more than
// one, or one that is no address, leaves the peer itself. The peer itself too when it is no trusted proxy, or sent
// no such header.
std::string client_address(std::string_view peer, std::string_view values,
                           const std::vector<std::string>& trusted_proxies,
                           proxy_header header = proxy_header::x_forwarded_for);

// Whether address is one of the trusted proxies (compared as canonical addresses).
bool is_trusted_proxy(std::string_view address, const std::vector<std::string>& trusted_proxies);
