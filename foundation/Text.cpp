#include "foundation/Text.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <openssl/evp.h>

#include "foundation/Config.h"

namespace Common {

std::string toBase64(std::string_view bytes)
{
    if (bytes.empty())
        return {};
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    // EVP_EncodeBlock takes an int length: encode in whole groups of 3 bytes per call.
    constexpr size_t kChunk = 3 * (1u << 28);
    size_t written = 0;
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
    const int fin = rc < 0 ? -1 : EVP_DecodeFinal(ctx, dst + n, &tail);
    EVP_ENCODE_CTX_free(ctx);
    if (rc < 0 || fin < 0 || n + tail == 0)
        return {};
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

namespace {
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
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET)
            continue;
        const std::string_view name = it->ifa_name != nullptr ? it->ifa_name : "";
        if (name == "lo" || name.find("docker") != std::string_view::npos)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
            ip = text;
            break;
        }
    }
    ::freeifaddrs(list);
    return ip;
}

namespace {

bool IsHiddenCodePoint(char32_t c)
{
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

}  // namespace

bool HasHiddenCharacters(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t c = 0;
        if (lead < 0x80) {
            length = 1;
            c = lead;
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
            return true;
        }
        if (i + length > text.size())
            return true;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80)
                return true;
            c = (c << 6) | (next & 0x3f);
        }
        // Overlong forms, surrogates and code points past the last one are not UTF-8.
        if ((length == 3 && c < 0x800) || (length == 4 && (c < 0x10000 || c > 0x10ffff)) ||
            (c >= 0xd800 && c <= 0xdfff))
            return true;
        if (IsHiddenCodePoint(c))
            return true;
        i += length;
    }
    return false;
}

}  // namespace Common
