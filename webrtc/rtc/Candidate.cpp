/*
 * Turns the text of one ICE candidate into checked fields and back into text. The parsing
 * constructor trims the text, cuts it into eight words and an uncut remainder, checks the words
 * and stores them; candidate() joins them again in the same order. A failed check throws, so no
 * half-parsed object reaches a caller. An empty foundation marks the empty candidate, which a
 * parsed one cannot be mistaken for, since the words cut here have at least one character.
 */
#include "webrtc/rtc/Candidate.h"

#include <charconv>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace rtc {

namespace {

constexpr size_t kMaxCandidateSize = 1024;

bool IceChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool TokenChar(char c)
{
    return c > 0x20 && c < 0x7F;
}

// Ten digits are enough for 4294967295, the largest 32-bit value. The whole text must be a number:
// from_chars stops at the x of "12x", and the end check then refuses it.
template <typename T>
bool Number(std::string_view s, T& out)
{
    if (s.empty() || s.size() > 10)
        return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

[[noreturn]] void Fail(const std::string& why)
{
    throw std::invalid_argument("invalid ICE candidate: " + why);
}

}  // namespace

Candidate::Candidate(std::string candidate, std::string mid) : mid_(std::move(mid))
{
    std::string_view s(candidate);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    // Only mid_ is set on this path; the other fields keep their defaults, so isEmpty() is true.
    if (s.empty())
        return;
    if (s.size() > kMaxCandidateSize)
        Fail("too long");
    if (s.substr(0, 2) == "a=")
        s.remove_prefix(2);
    if (s.substr(0, 10) != "candidate:")
        Fail("no candidate: prefix");
    s.remove_prefix(10);

    std::vector<std::string_view> w;
    size_t pos = 0;
    while (pos < s.size()) {
        while (pos < s.size() && s[pos] == ' ')
            ++pos;
        size_t start = pos;
        while (pos < s.size() && s[pos] != ' ')
            ++pos;
        if (pos > start)
            w.push_back(s.substr(start, pos - start));
        // Stopping at the type leaves pos just behind it, so the rest can be kept as written,
        // inner spaces included.
        if (w.size() == 8)
            break;
    }
    if (w.size() < 8)
        Fail("too few fields");
    for (char c : w[0])
        if (!IceChar(c))
            Fail("bad foundation");
    if (w[0].size() > 32)
        Fail("bad foundation");
    if (!Number(w[1], component_) || component_ < 1 || component_ > 256)
        Fail("bad component");
    for (char c : w[2])
        if (!TokenChar(c))
            Fail("bad transport");
    // Read into 64 bits so that 4294967296 still parses and is then refused by the range check.
    uint64_t priority = 0;
    if (!Number(w[3], priority) || priority > 0xFFFFFFFFu)
        Fail("bad priority");
    for (char c : w[4])
        if (!TokenChar(c))
            Fail("bad address");
    unsigned port = 0;
    if (!Number(w[5], port) || port > 65535)
        Fail("bad port");
    if (w[6] != "typ")
        Fail("no typ");
    for (char c : w[7])
        if (!TokenChar(c))
            Fail("bad type");

    foundation_ = std::string(w[0]);
    transport_ = std::string(w[2]);
    priority_ = static_cast<uint32_t>(priority);
    address_ = std::string(w[4]);
    port_ = static_cast<uint16_t>(port);
    type_ = std::string(w[7]);
    while (pos < s.size() && s[pos] == ' ')
        ++pos;
    extensions_ = std::string(s.substr(pos));
}

std::string Candidate::candidate() const
{
    if (isEmpty())
        return {};
    std::string out = "candidate:" + foundation_ + ' ' + std::to_string(component_) + ' ' + transport_ + ' ' +
                      std::to_string(priority_) + ' ' + address_ + ' ' + std::to_string(port_) + " typ " + type_;
    if (!extensions_.empty())
        out += ' ' + extensions_;
    return out;
}

// The arguments are not checked as parsed text is; with an empty foundation the result would count
// as the empty candidate.
Candidate Candidate::Host(std::string foundation, uint32_t priority, std::string address, uint16_t port,
                          std::string mid)
{
    Candidate c;
    c.mid_ = std::move(mid);
    c.foundation_ = std::move(foundation);
    c.component_ = 1;
    c.transport_ = "UDP";
    c.priority_ = priority;
    c.address_ = std::move(address);
    c.port_ = port;
    c.type_ = "host";
    return c;
}

}  // namespace rtc
