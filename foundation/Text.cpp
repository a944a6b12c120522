/*
 * Converts bytes and text between Base64, hexadecimal and URL forms, splits paths, finds the
 * host's IPv4 address, and judges or folds UTF-8 text. Strict decoding of both Base64 alphabets
 * ends in OpenSSL, while base64url encoding and the loose decoder shift bits through a small
 * accumulator. The decoders and URLDecode report failure as an empty string, which a caller cannot
 * tell from an empty result. HasHiddenCharacters, IsClearLogin and FoldCase walk text with
 * DecodeAt, whose length 0 marks bad bytes and must be dealt with before the index moves on. The
 * only state kept between calls is the locale handle that FoldCase uses.
 */
#include "foundation/Text.h"

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <utility>

#include <locale.h>
#include <wctype.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <openssl/evp.h>

#include "foundation/Config.h"
#include "foundation/Lookalike.h"

namespace Common {

std::string toBase64(std::string_view bytes)
{
    if (bytes.empty())
        return {};
    // Each started group of 3 bytes takes 4 characters: 4 bytes give 4 * ((4 + 2) / 3) = 8. The
    // NUL that EVP_EncodeBlock adds after its output lands on the string's own terminator, or is
    // overwritten by the next chunk.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    // EVP_EncodeBlock takes an int length: encode in whole groups of 3 bytes per call.
    constexpr size_t kChunk = 3 * (1u << 28);
    size_t written = 0;
    // Only the last chunk can have a length that is not a multiple of 3, so '=' padding cannot
    // appear in the middle of the text. A full chunk yields 2^30 characters, which still fits the
    // int that EVP_EncodeBlock returns.
    for (size_t pos = 0; pos < bytes.size(); pos += kChunk) {
        const size_t n = std::min(kChunk, bytes.size() - pos);
        written += static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()) + written,
                                                       reinterpret_cast<const unsigned char*>(bytes.data()) + pos,
                                                       static_cast<int>(n)));
    }
    out.resize(written);
    return out;
}

std::string fromBase64(std::string_view text)
{
    // EVP_DecodeUpdate takes the length as an int, so a longer text is refused before the cast
    // below could change its value.
    if (text.empty() || text.size() > 0x7fffffff)
        return {};
    std::string out(text.size(), '\0');
    EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
    if (ctx == nullptr)
        return {};
    EVP_DecodeInit(ctx);
    int n = 0, tail = 0;
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    const int rc = EVP_DecodeUpdate(ctx, dst, &n, reinterpret_cast<const unsigned char*>(text.data()),
                                    static_cast<int>(text.size()));
    // An rc of 0 means the end of the data was seen and 1 that more could follow; only a negative
    // value is an error. EVP_DecodeFinal then fails if the last group of four is incomplete. The
    // context is freed before either result is judged, so no return path leaks it.
    const int fin = rc < 0 ? -1 : EVP_DecodeFinal(ctx, dst + n, &tail);
    EVP_ENCODE_CTX_free(ctx);
    if (rc < 0 || fin < 0 || n + tail == 0)
        return {};
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

namespace {
// The 6-bit value of a character from either Base64 alphabet, or -1 for any other byte, '='
// included.
int Sextet(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+' || c == '-')
        return 62;
    if (c == '/' || c == '_')
        return 63;
    return -1;
}
}  // namespace

std::string toBase64Url(std::string_view bytes)
{
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::uint32_t acc = 0;
    int bits = 0;
    // Fewer than 6 bits are pending between bytes, so old bits shifted off the top of acc have
    // already been written. The byte 0xff gives 63 ('_') and leaves two bits; these are moved up
    // by 4 below to make 48 ('w'), so the result is "_w".
    for (unsigned char c : bytes) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(kAlphabet[(acc >> bits) & 0x3f]);
        }
    }
    if (bits > 0)
        out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3f]);
    return out;
}

std::string fromBase64Url(std::string_view text)
{
    std::string b64(text);
    std::replace(b64.begin(), b64.end(), '-', '+');
    std::replace(b64.begin(), b64.end(), '_', '/');
    // The strict decoder wants whole groups of four: two left-over characters get "==", three get
    // "=". Text that is already padded has a fitting length and gains nothing.
    while (b64.size() % 4 != 0)
        b64.push_back('=');
    return fromBase64(b64);
}

std::string fromBase64UrlLoose(std::string_view text)
{
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : text) {
        if (c == '=')
            break;
        const int v = Sextet(c);
        if (v < 0)
            continue;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        // At most 12 bits are pending here, so one byte per character is enough. "_w" gives 63
        // then 48, which is 0xff0 in 12 bits: 0xff is written and the last 4 bits are dropped at
        // the end.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    return out;
}

std::string toHex(std::string_view bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 0x0F];
    }
    return out;
}

std::string toHexNumber(std::uint64_t v)
{
    // Sixteen digits hold 64 bits. They are filled from the back, lowest digit first, so 500
    // becomes "1f4"; the loop body runs before its test, which is what gives "0" for zero.
    char buf[16];
    char* p = buf + sizeof buf;
    do {
        *--p = "0123456789abcdef"[v & 0xF];
        v >>= 4;
    } while (v != 0);
    return std::string(p, buf + sizeof buf);
}

namespace {
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string URLDecode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    bool query = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must be inside the text: "%4" at the end fails here, before text[i + 2]
            // would be read past the end.
            if (i + 2 >= text.size())
                return {};
            const int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
            if (hi < 0 || lo < 0)
                return {};
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && query) {
            out += ' ';
        } else {
            // Only a '?' standing in the input sets the flag; one decoded from an escape does not.
            // So "a?b+c" becomes "a?b c", but "a%3Fb+c" becomes "a?b+c".
            if (c == '?')
                query = true;
            out += c;
        }
    }
    return out;
}

void hexchar(unsigned char c, char& hex1, char& hex2)
{
    static constexpr char kHex[] = "0123456789abcdef";
    hex1 = kHex[c >> 4];
    hex2 = kHex[c & 0xF];
}

std::string URLEncode(std::string_view text)
{
    // '%' is in the set, so text that is already escaped is escaped again: "%20" becomes "%2520".
    // Pass raw text, once.
    static constexpr std::string_view kEscaped = "%<>{}|\\\"^`!*'()$,[]";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F || kEscaped.find(ch) != std::string_view::npos) {
            char h1, h2;
            hexchar(c, h1, h2);
            out += '%';
            out += h1;
            out += h2;
        } else {
            out += ch;
        }
    }
    return out;
}

std::string DirNameOf(std::string_view path)
{
    std::string dir = std::filesystem::path(path).parent_path().string();
    // A bare "a.txt" has an empty parent and gives ".", while "/a.txt" gives "/".
    return dir.empty() ? "." : dir;
}

std::string FileNameOf(std::string_view path)
{
    return std::filesystem::path(path).filename().string();
}

std::string FullAppFileName()
{
    return {};
}

std::string GetLogFileName(std::string_view name)
{
    std::string p = "~/.";
    p += name;
    p += '/';
    p += name;
    p += ".log";
    return kiv::real_path(p);
}

std::string GetMyIP()
{
    std::string ip = "127.0.0.1";
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return ip;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        // An interface without an address has a null ifa_addr, so that test must come before the
        // family is read.
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET)
            continue;
        const std::string_view name = it->ifa_name != nullptr ? it->ifa_name : "";
        if (name == "lo" || name.find("docker") != std::string_view::npos)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
            ip = text;
            // Leaves the loop instead of returning, so that the list is still freed below.
            break;
        }
    }
    ::freeifaddrs(list);
    return ip;
}

namespace {

bool IsHiddenCodePoint(char32_t c)
{
    // Tab and line breaks count as hidden too, so multi-line text does not pass
    // HasHiddenCharacters. The ASCII space, 0x20, does.
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f))
        return true;
    static constexpr std::pair<char32_t, char32_t> kInvisible[] = {
        {0x00ad, 0x00ad}, {0x034f, 0x034f}, {0x061c, 0x061c}, {0x115f, 0x1160}, {0x17b4, 0x17b5},
        {0x180b, 0x180f}, {0x200b, 0x200f}, {0x2028, 0x202e}, {0x2060, 0x206f}, {0x3164, 0x3164},
        {0xfe00, 0xfe0f}, {0xfeff, 0xfeff}, {0xffa0, 0xffa0}, {0xfff0, 0xfffb}, {0x1bca0, 0x1bca3},
        {0x1d173, 0x1d17a}, {0xe0000, 0xe0fff},
    };
    for (const auto& [low, high] : kInvisible)
        if (c >= low && c <= high)
            return true;
    return false;
}

// Both ends of a range belong to it; a single character is written as a range with equal ends.
bool InRanges(char32_t c, std::initializer_list<std::pair<char32_t, char32_t>> ranges)
{
    return std::any_of(ranges.begin(), ranges.end(), [c](const auto& r) { return c >= r.first && c <= r.second; });
}

// White space by Unicode's White_Space property.
bool IsWhiteSpace(char32_t c)
{
    return InRanges(c, {{0x09, 0x0d}, {0x20, 0x20}, {0x85, 0x85}, {0xa0, 0xa0}, {0x1680, 0x1680}, {0x2000, 0x200a},
                        {0x2028, 0x2029}, {0x202f, 0x202f}, {0x205f, 0x205f}, {0x3000, 0x3000}});
}

// Characters that are no white space yet show as a blank: the Braille blank, the signs that
// stand before a number (Arabic, Syriac, Kaithi) and show nothing alone, the Egyptian hieroglyph
// format controls and the musical null notehead.
bool IsBlankLooking(char32_t c)
{
    return InRanges(c, {{0x0600, 0x0605}, {0x06dd, 0x06dd}, {0x070f, 0x070f}, {0x0890, 0x0891}, {0x08e2, 0x08e2},
                        {0x2800, 0x2800}, {0x110bd, 0x110bd}, {0x110cd, 0x110cd}, {0x13430, 0x1343f},
                        {0x1d159, 0x1d159}});
}

// The combining diacritics that go on any letter (and the Cyrillic ones): a keyboard writes the
// accented letter itself.
bool IsCombiningDiacritic(char32_t c)
{
    return InRanges(c, {{0x0300, 0x036f}, {0x0483, 0x0489}, {0x1ab0, 0x1aff}, {0x1dc0, 0x1dff}, {0x20d0, 0x20ff},
                        {0xfe20, 0xfe2f}});
}

// The code point that starts at text[i] and its length in bytes; length 0 for bytes that are not
// UTF-8 (a bad or cut sequence, an overlong form, a surrogate, a code point past the last one).
std::pair<char32_t, std::size_t> DecodeAt(std::string_view text, std::size_t i)
{
    // The caller must keep i below text.size(). The lead byte gives the length and the top bits,
    // and each following byte adds six: C3 A9 gives 3, then (3 << 6) | 0x29 = 0xe9.
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t c = 0;
    if (lead < 0x80) {
        return {lead, 1};
    } else if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        c = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        c = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        c = lead & 0x07;
    } else {
        // Reached by a continuation byte without a lead, by 0xc0 and 0xc1, which could only start
        // overlong forms, and by leads above 0xf4, which lie past the last code point.
        return {0, 0};
    }
    if (i + length > text.size())
        return {0, 0};
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xc0) != 0x80)
            return {0, 0};
        c = (c << 6) | (next & 0x3f);
    }
    // Catches what the lead byte alone cannot show: E0 80 80 is an overlong 0, ED A0 80 is the
    // surrogate 0xd800, and F4 90 80 80 is 0x110000. Two-byte forms need no check, since a lead
    // from 0xc2 up gives at least 0x80.
    if ((length == 3 && c < 0x800) || (length == 4 && (c < 0x10000 || c > 0x10ffff)) ||
        (c >= 0xd800 && c <= 0xdfff))
        return {0, 0};
    return {c, length};
}

// The reverse of DecodeAt: 0xe9 becomes C3 A9. The code point is not checked, so the caller must
// not pass a surrogate or a value above 0x10ffff.
void AppendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

// The Unicode case tables of the C.UTF-8 locale, made once; null when the host has no such locale.
locale_t Utf8Locale()
{
    // The handle is kept for the life of the process and passed explicitly, so the process's own
    // locale setting does not matter. A null result is kept as well and not tried again.
    static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

}  // namespace

bool HasHiddenCharacters(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto [c, length] = DecodeAt(text, i);
        // The length must be tested before it is added: with 0 the index would stand still and the
        // loop would not end.
        if (length == 0 || IsHiddenCodePoint(c))
            return true;
        i += length;
    }
    return false;
}

bool IsClearLogin(std::string_view typed)
{
    // Judged as it is given: composed (a letter typed with its combining mark is that letter).
    const std::string composed = ComposedLogin(typed);
    // A view into composed, which must therefore outlive it.
    const std::string_view login = composed;
    // This must run before the loop below: it refuses bytes that are not UTF-8, so DecodeAt cannot
    // return length 0 there and stall the loop.
    if (HasHiddenCharacters(login))
        return false;
    for (std::size_t i = 0; i < login.size();) {
        const auto [c, length] = DecodeAt(login, i);
        // True for the first and the last character, so "a b" passes while " a", "a " and a lone
        // space are refused.
        const bool at_end = i == 0 || i + length == login.size();
        if ((IsWhiteSpace(c) && (at_end || c != 0x20)) || IsBlankLooking(c) || IsCombiningDiacritic(c))
            return false;
        i += length;
    }
    return HasClearWords(login);
}

// Each code point maps to exactly one other, but its byte length may change: the long s takes two
// bytes and becomes the one-byte "s". Offsets into the input therefore do not hold in the result.
std::string FoldCase(std::string_view text)
{
    const locale_t locale = Utf8Locale();
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto [c, length] = DecodeAt(text, i);
        if (length == 0) {
            // Copies just one bad byte, so that decoding picks up again at the very next one.
            out += text[i++];
            continue;
        }
        if (c < 0x80)
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        else if (locale != static_cast<locale_t>(nullptr))
            // Through the upper case first, so that letters with two lower forms meet (final
            // and medial sigma, the long s and s).
            AppendUtf8(out, static_cast<char32_t>(
                                ::towlower_l(::towupper_l(static_cast<wint_t>(c), locale), locale)));
        else
            out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

}  // namespace Common
