#pragma once
// Which address a connection is from. Behind a reverse proxy every connection comes from the
// proxy; when that peer is one we were told to trust, the client is the last address of its
// X-Forwarded-For chain that is not itself a trusted proxy.
#include <string>
#include <string_view>
#include <vector>

// The client's address for a connection from peer (already canonical, Common::CanonicalAddress) carrying the given
// X-Forwarded-For values (every field of the header joined by ","). The chain is read from the
// right: entries that are trusted proxies are passed over, the first other entry is the client.
// A malformed entry, or a chain made only of trusted proxies, leaves the peer itself.
std::string client_address(std::string_view peer, std::string_view forwarded_for,
                           const std::vector<std::string>& trusted_proxies);

// Whether address is one of the trusted proxies (compared as canonical addresses).
bool is_trusted_proxy(std::string_view address, const std::vector<std::string>& trusted_proxies);
