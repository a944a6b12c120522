#pragma once
// Numeric addresses as the server compares and counts them. Stateless; any thread.
#include <string>
#include <string_view>
#include <vector>

namespace Common {

// The canonical text of a numeric IPv4 or IPv6 address (spaces and tabs around it and brackets
// allowed): IPv4-mapped IPv6 addresses are written as IPv4, IPv6 in its shortest form. Empty when
// the text is not a numeric address.
std::string CanonicalAddress(std::string_view text);

// The key every share and rate limit counts a caller by (body memory, pre-logon WebSockets,
// sessions, credential checks, password reset requests, the ban list's guesses): an IPv4 address is itself, an IPv6 address
// stands for its /64 ("2001:db8:1:2::/64"), since one host is commonly given a whole /64 and
// takes any address in it for free; an IPv4-mapped IPv6 address is its IPv4 address. Text that is
// not a numeric address (a key this function made among them) is its own key.
std::string LimitKey(std::string_view address);

// The prefixes a share counts a caller within, widest first, its LimitKey last: an IPv6 caller
// (its address or its LimitKey) by the /48 ("2001:db8:1::/48"), the /56 within it and its /64,
// since one site is commonly given a /48 or a /56 and takes any /64 in it for free: under
// contention the site's prefix is one holder however many /64s it uses. Any other key is alone.
std::vector<std::string> SharePrefixes(std::string_view key);

// Whether both texts are numeric addresses of different families: one IPv4 (an IPv4-mapped IPv6
// address counts as IPv4), the other IPv6.
bool OfOtherFamilies(std::string_view a, std::string_view b);

}  // namespace Common
