/*
 * Holds the non-template part of the JSON reading and writing helpers. A client text passes the
 * depth check and the parser in ParseStrict, and Payload then checks the top level through AsMap
 * and picks the named member through At. Failures travel as exceptions, except that ParseText
 * turns parse errors into a log entry and false, and ReadAvatarHashes skips unusable entries.
 */
#include "protocol/detail/Wire.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "foundation/Log.h"

namespace Proto::detail {

void ThrowKeyNotFound()
{
    // The same text on every standard library.
    throw std::out_of_range("map::at:  key not found");
}

// Cuts the echoed input out of the message but keeps a recognised tail: "invalid literal; last
// read: '{a'; expected string literal" becomes "invalid literal; expected string literal".
std::string ParseErrorText(const Json::parse_error& e)
{
    std::string what = e.what();
    static constexpr std::string_view kEcho = "; last read: '";
    const auto from = what.find(kEcho);
    if (from == std::string::npos)
        return what;
    // The echo runs to the end, or to the library's own "; expected <token>" tail.
    static constexpr std::string_view kTokens[] = {
        "<uninitialized>", "true literal", "false literal", "null literal", "string literal",
        "number literal",  "'['",          "'{'",           "']'",          "'}'",
        "':'",             "','",          "<parse error>", "end of input", "'[', '{', or a literal",
        "unknown token"};
    static constexpr std::string_view kExpected = "; expected ";
    std::size_t to = what.size();
    // Searched from the back, because the echoed input may itself contain this phrase. Unless the
    // rest equals a known token exactly, everything from the echo onward is dropped.
    const auto tail = what.rfind(kExpected);
    if (tail != std::string::npos && tail >= from + kEcho.size()) {
        const std::string_view token = std::string_view(what).substr(tail + kExpected.size());
        for (auto t : kTokens)
            if (token == t)
                to = tail;
    }
    what.erase(from, to - from);
    return what;
}

Json ParseStrict(std::string_view text)
{
    // Raised as a parse_error so that callers such as ParseText handle excessive depth like bad
    // syntax; the reported byte is 0.
    if (!JsonDepthWithin(text))
        throw Json::parse_error::create(101, 0, "nested too deeply", nullptr);
    return Json::parse(text.data(), text.data() + text.size(), nullptr, true, false);
}

// On false, doc keeps its former value, since ParseStrict throws before the assignment.
bool ParseText(std::string_view text, std::string_view wire, Json& doc)
{
    try {
        doc = ParseStrict(text);
        return true;
    } catch (const Json::parse_error& e) {
        Common::ErrorLog()->critical("proto::{0} :: error parse json (byte: {1}, what: {2})", wire, e.byte,
                                     ParseErrorText(e));
        return false;
    }
}

// The reference points into value and lives no longer than it does.
const JsonMap& AsMap(const Json& value)
{
    if (const auto* m = value.get_ptr<const Json::object_t*>())
        return *m;
    // Not an object: let the library raise its own type error ("type must be object, but is ...").
    (void)value.get<JsonMap>();
    throw std::logic_error("unreachable");
}

const Json& At(const JsonMap& obj, std::string_view key)
{
    auto it = obj.find(key);
    if (it == obj.end())
        ThrowKeyNotFound();
    return it->second;
}

const Json& At(const Json& obj, std::string_view key)
{
    return At(AsMap(obj), key);
}

// The payload itself may be of any JSON type; checking that is left to the caller.
const Json& Payload(const Json& doc, std::string_view wire)
{
    return At(AsMap(doc), wire);
}

// Negative values come out in two's complement: -1.5 gives all bits set, which Number narrows to
// -1 for a signed type.
std::uint64_t FractionBits(double d)
{
    const double t = std::trunc(d);
    if (!std::isfinite(t))
        return 0;
    constexpr double k2p63 = 9223372036854775808.0;
    constexpr double k2p64 = 18446744073709551616.0;
    // The upper bound is exclusive because 2^63 does not fit in int64_t.
    if (t >= -k2p63 && t < k2p63)
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(t));
    // Doubles this large are whole multiples of 2^11, so the remainder is exact.
    const double m = std::fmod(t, k2p64);
    // fmod keeps the sign of t, so the magnitude is subtracted from zero modulo 2^64: -(2^64 +
    // 4096) leaves -4096 and gives 2^64 - 4096.
    if (m < 0)
        return static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(-m);
    return static_cast<std::uint64_t>(m);
}

void ReadAvatarHashes(const Json* value, std::unordered_map<std::int64_t, std::string>& out)
{
    constexpr std::size_t kMaxEntries = 10000;
    constexpr std::size_t kDigestLength = 64;
    if (!value || !value->is_object())
        return;
    // Members come in byte order of their names, not text order, so with both "+7" and "7" the
    // digest under "+7" is kept.
    for (const auto& [name, digest] : *value->get_ptr<const Json::object_t*>()) {
        const auto* text = digest.get_ptr<const std::string*>();
        if (!text || text->size() != kDigestLength || out.size() >= kMaxEntries)
            continue;
        // The leading decimal number of the member name; blanks and a sign may precede it.
        errno = 0;
        char* end = nullptr;
        const long long id = std::strtoll(name.c_str(), &end, 10);
        // Skips "abc" (no digits), "0", "-5" and numbers beyond 64 bits; "12abc" passes as 12.
        if (end == name.c_str() || errno == ERANGE || id < 1)
            continue;
        out.try_emplace(static_cast<std::int64_t>(id), *text);
    }
}

// Entries follow the unordered map's iteration order, so the text is not stable between equal
// maps. An empty map gives {}.
void WriteAvatarHashes(Writer& w, std::string_view key, const std::unordered_map<std::int64_t, std::string>& hashes)
{
    std::string& out = w.Key(key).out();
    out += '{';
    // The writer's own comma state belongs to the enclosing object, so the inner pairs need a
    // separate flag.
    bool first = true;
    for (const auto& [id, digest] : hashes) {
        if (!first)
            out += ',';
        first = false;
        out += '"';
        Writer::AppendInt(out, id);
        out += "\":";
        w.RawStr(digest);
    }
    out += '}';
}

}  // namespace Proto::detail
