#pragma once
// Small stateless text helpers: Base64, base64url, hex, URL coding, paths, the host's own address, and the
// packing of a video resolution into one 32-bit code. Safe to call from any thread.
#include <cstdint>
#include <string>
#include <string_view>

namespace Common {

// Standard Base64 (RFC 4648) on one line, '=' padded, no line break; "" for "".
std::string toBase64(std::string_view bytes);
// The decoded bytes; "" when the text is not valid Base64.
std::string fromBase64(std::string_view text);

// Unpadded base64url (RFC 4648 section 5): '-' and '_' in place of '+' and '/', no '='.
std::string toBase64Url(std::string_view bytes);
// The bytes of base64url text, padded or not (the standard alphabet is taken too); "" when the
// text is not valid base64.
std::string fromBase64Url(std::string_view text);
// Forgiving decoding of text pasted by hand: takes both alphabets ("+" or "-", "/" or "_"), stops
// at the first "=", skips any other byte (spaces, line breaks) and drops bits that do not make a
// whole byte.
std::string fromBase64UrlLoose(std::string_view text);

// Two lower-case hexadecimal digits per byte, high digit first.
std::string toHex(std::string_view bytes);
// The lower-case hexadecimal digits of v without leading zeros ("0" for 0).
std::string toHexNumber(std::uint64_t v);

// Decodes %XX escapes (either case); '+' becomes a space only after a literal '?'. A bad escape
// makes the whole result "".
std::string URLDecode(std::string_view text);
// Escapes controls, space, non-ASCII and unsafe punctuation as %xx (lower case); letters, digits,
// "-._~" and the URL structure characters "#&+/:;=?@" pass unchanged.
std::string URLEncode(std::string_view text);
// The two lower-case hexadecimal digits of `c`, high digit first.
void hexchar(unsigned char c, char& hex1, char& hex2);

// Whether the text holds what a reader cannot see or tell apart: bytes that are not UTF-8, control
// characters (C0, DEL, C1) and the invisible format characters (zero-width spaces and joiners,
// direction marks and overrides, the word joiner and invisible operators, soft hyphen, variation
// selectors, the byte-order mark, tags, fillers). A name others see or log on with holds none.
bool HasHiddenCharacters(std::string_view text);

// Whether a login given to a new account (or taken by an account) can be told from others by
// sight: no hidden characters (HasHiddenCharacters), no white space at either end, no white space
// but the ASCII space anywhere (no-break, ideographic, the typographic spaces...), no character
// that shows as a blank (the Braille blank, the Arabic and Syriac signs that stand for a number
// to come, the musical null notehead...), no combining diacritic left once the login is composed
// (Common::ComposedLogin: "Zoe" with a combining diaeresis is "Zoë"; one that makes no letter is
// refused), and words clear as identifiers (HasClearWords: no fullwidth, mathematical or
// small capital letters, no Cyrillic а among Latin letters). An empty text passes (callers decide
// on emptiness).
bool IsClearLogin(std::string_view login);

// The text with every letter in its lower case by the Unicode case mappings (the C.UTF-8 locale's
// tables; ASCII letters alone where the host lacks it), for telling texts apart but for case.
// Bytes that are not UTF-8 stay as they are.
std::string FoldCase(std::string_view text);

// The parent path ("." when there is none) and the last element ("" when there is none).
std::string DirNameOf(std::string_view path);
std::string FileNameOf(std::string_view path);
// Always "".
std::string FullAppFileName();
// "~/.<name>/<name>.log" with the home directory put in (kiv::real_path).
std::string GetLogFileName(std::string_view name);

// The first IPv4 address of the host's interfaces other than "lo" and docker ones;
// "127.0.0.1" when there is none.
std::string GetMyIP();

}  // namespace Common

namespace Video {

// Width in the low 16 bits, height in the high 16 bits of the protocol's resolution code.
struct ResolutionValues {
    uint16_t width = 0;
    uint16_t height = 0;
};

constexpr uint32_t GetResolution(ResolutionValues v)
{
    return static_cast<uint32_t>(v.width) | (static_cast<uint32_t>(v.height) << 16);
}

constexpr ResolutionValues GetValues(uint32_t code)
{
    return ResolutionValues{static_cast<uint16_t>(code & 0xFFFF), static_cast<uint16_t>(code >> 16)};
}

// The resolutions the server knows by name.
constexpr uint32_t Resolution432x240 = GetResolution({432, 240});
constexpr uint32_t Resolution640x360 = GetResolution({640, 360});
constexpr uint32_t Resolution864x480 = GetResolution({864, 480});
constexpr uint32_t Resolution1024x576 = GetResolution({1024, 576});
constexpr uint32_t Resolution1280x720 = GetResolution({1280, 720});  // the default of device_connect
constexpr uint32_t Resolution1920x1080 = GetResolution({1920, 1080});
constexpr uint32_t Resolution3840x2160 = GetResolution({3840, 2160});

static_assert(Resolution1280x720 == 47187200);

}  // namespace Video
