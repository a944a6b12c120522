#include "foundation/Text.h"

#include <algorithm>
#include <cstdlib>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "foundation/Guid.h"
#include "foundation/Screen.h"
#include "tests/support/Process.h"

namespace {

std::string RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen() & 0xFF);
    return s;
}

TEST(Base64, AgreesWithTheBase64Tool)
{
    const std::string inputs[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x80 ?>", 6),
                                  RandomBytes(1000, 1), RandomBytes(200000, 2)};
    for (const auto& in : inputs) {
        const auto tool = zvtest::Run({"base64", "-w0"}, in);
        ASSERT_EQ(tool.exit_code, 0);
        EXPECT_EQ(Common::toBase64(in), tool.out) << in.size();
        EXPECT_EQ(Common::fromBase64(tool.out), in) << in.size();

        const auto back = zvtest::Run({"base64", "-d"}, Common::toBase64(in));
        EXPECT_EQ(back.out, in) << in.size();
    }
    EXPECT_EQ(Common::toBase64("foobar"), "Zm9vYmFy");
    EXPECT_EQ(Common::toBase64("fo"), "Zm8=");
}

TEST(Base64, UndecodableGivesEmpty)
{
    for (const char* bad : {"@@@@", "Zm9v!", "Zm9vY", "====", ""})
        EXPECT_EQ(Common::fromBase64(bad), "") << bad;
}

TEST(URL, DecodeTable)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/a%20b/c%2Fd", "/a b/c/d"},
        {"%c3%A9", "\xc3\xa9"},
        {"a+b?c+d", "a+b?c d"},         // '+' is a space only after a '?'
        {"a+b%3Fc+d", "a+b?c+d"},       // an escaped '?' does not count
        {"/x?q=1&r=%7e", "/x?q=1&r=~"},
        {"bad%", ""},
        {"bad%4", ""},
        {"bad%4g", ""},
        {"bad%g4ok", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Common::URLDecode(c.in), c.out) << c.in;
    EXPECT_EQ(Common::URLDecode(std::string_view("a%00b", 5)), std::string("a\0b", 3));
}

TEST(URL, EncodeTable)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a b", "a%20b"},
        {"\xc3\xa9", "%c3%a9"},
        {"/path/to?x=1&y=2#frag", "/path/to?x=1&y=2#frag"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"+:;@", "+:;@"},
        {"%<>{}|\\\"^`!*'()$,[]", "%25%3c%3e%7b%7d%7c%5c%22%5e%60%21%2a%27%28%29%24%2c%5b%5d"},
        {"\x01\x1f\x7f\x80\xff", "%01%1f%7f%80%ff"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Common::URLEncode(c.in), c.out) << c.in;
    EXPECT_EQ(Common::URLEncode(std::string_view("\0", 1)), "%00");
    char h1 = 0, h2 = 0;
    Common::hexchar(0xAB, h1, h2);
    EXPECT_EQ(std::string({h1, h2}), "ab");
    // Encoding then decoding gives the original back.
    auto bytes = RandomBytes(512, 3);
    std::replace(bytes.begin(), bytes.end(), '+', '-');  // '+' after a '?' decodes as a space
    EXPECT_EQ(Common::URLDecode(Common::URLEncode(bytes)), bytes);
}

TEST(Guid, TextForm)
{
    Common::Guid g;
    EXPECT_TRUE(g.IsZero());
    EXPECT_EQ(g.ToString(), "00000000-0000-0000-0000-000000000000");
    ASSERT_EQ(g.FromString("00112233-4455-6677-8899-AABBCCDDEEFF"), 0);
    EXPECT_EQ(g.bytes[0], 0x00);
    EXPECT_EQ(g.bytes[3], 0x33);
    EXPECT_EQ(g.bytes[15], 0xFF);
    EXPECT_FALSE(g.IsZero());
    EXPECT_EQ(g.ToString(false), "00112233-4455-6677-8899-aabbccddeeff");
    EXPECT_EQ(g.ToString(true), "00112233-4455-6677-8899-AABBCCDDEEFF");

    struct Case {
        const char* text;
        int status;
    } cases[] = {
        {"00112233-4455-6677-8899-aabbccddeef", 1},    // 35 characters
        {"00112233-4455-6677-8899-aabbccddeeff0", 1},  // 37
        {"0011223-34455-6677-8899-aabbccddeeff", 2},   // dashes one place off
        {"00112233-4455-6677-8899-aabbccddeegf", 3},   // a 'g'
        {"00112233-4455-6677-8899-aabbccdd-eff", 4},   // a fifth '-' in place of a digit
    };
    for (const auto& c : cases) {
        Common::Guid kept = g;
        EXPECT_EQ(kept.FromString(c.text), c.status) << c.text;
        EXPECT_EQ(kept, g) << c.text;  // untouched on failure
    }
    Common::Guid parsed;
    EXPECT_EQ(Common::Guid::Parse(g.ToString(), parsed), 0);
    EXPECT_EQ(parsed, g);
    parsed.Clear();
    EXPECT_EQ(parsed, Common::Guid::Zero());
    EXPECT_EQ(Common::Guid::HexValue('b'), 11);
    EXPECT_EQ(Common::Guid::HexValue('G'), -1);
    EXPECT_TRUE(Common::Guid::IsHexChar('F'));
    EXPECT_FALSE(Common::Guid::IsHexChar('-'));
}

TEST(GetMyIP, FirstIPv4OutsideLoopbackAndDocker)
{
    // The system's own listing in its order: "<index>: <name> inet <addr>/<len> ...".
    const auto r = zvtest::Run({"ip", "-4", "-o", "addr", "show"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string expected = "127.0.0.1";
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string index, name, family, addr;
        words >> index >> name >> family >> addr;
        if (family != "inet" || name == "lo" || name.find("docker") != std::string::npos)
            continue;
        expected = addr.substr(0, addr.find('/'));
        break;
    }
    EXPECT_EQ(Common::GetMyIP(), expected);
}

TEST(Paths, SplitAndLogFileName)
{
    struct Case {
        const char* path;
        const char* dir;
        const char* file;
    } cases[] = {
        {"/var/log/zv.log", "/var/log", "zv.log"},
        {"zv.log", ".", "zv.log"},
        {"a/b/", "a/b", ""},
        {"/", "/", ""},
        {"", ".", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Common::DirNameOf(c.path), c.dir) << c.path;
        EXPECT_EQ(Common::FileNameOf(c.path), c.file) << c.path;
    }
    EXPECT_EQ(Common::FullAppFileName(), "");
    if (std::getenv("HOME") != nullptr) {
        const passwd* pw = ::getpwuid(::getuid());
        ASSERT_NE(pw, nullptr);
        EXPECT_EQ(Common::GetLogFileName("zv"), std::string(pw->pw_dir) + "/.zv/zv.log");
    }
}

TEST(Resolution, PacksWidthLowHeightHigh)
{
    EXPECT_EQ(Video::GetResolution({1920, 1080}), 70780800u);
    const auto v = Video::GetValues(70780800u);
    EXPECT_EQ(v.width, 1920);
    EXPECT_EQ(v.height, 1080);
    EXPECT_EQ(Video::Resolution1280x720, 0x02D00500u);
    EXPECT_EQ(Video::GetValues(0xFFFF0001u).height, 0xFFFF);
}

TEST(HtmlScreen, ReplacesTheFiveSpecialCharacters)
{
    EXPECT_EQ(Common::HTML::Screen("a<b & 'c' \"d\">é"), "a&lt;b &amp; &apos;c&apos; &quot;d&quot;&gt;é");
    EXPECT_EQ(Common::HTML::Screen(""), "");
}

// Unscreen gives back what Screen was given, also a text that holds entities itself; an "&" that
// starts none of the five stays.
TEST(HtmlScreen, UnscreenTakesBackWhatScreenGave)
{
    for (const std::string text : {"Eve&Co", "O'Brien", "a<b>\"c", "&amp;", "&&lt;;", "&quot", "x&", "", "plain"})
        EXPECT_EQ(Common::HTML::Unscreen(Common::HTML::Screen(text)), text) << text;
    EXPECT_EQ(Common::HTML::Unscreen("a&amp;lt;b &copy; & &#39;"), "a&lt;b &copy; & &#39;");
}

// What a reader cannot see or tell apart: control characters, invisible format characters, and
// bytes that are not UTF-8. Visible letters of any script, and ordinary punctuation, pass.
TEST(HiddenCharacters, Table)
{
    const struct {
        std::string text;
        bool hidden;
    } cases[] = {
        {"", false},
        {"john.smith@bars.test", false},
        {"Анна-Мария O'Neil", false},
        {"日本語 ✓ 😀", false},
        {"tab\there", true},
        {std::string("nul\0", 4), true},
        {"del\x7f", true},
        {"c1\xc2\x85", true},
        {"soft\u00adhyphen", true},
        {"zero\u200bwidth", true},
        {"joiner\u200d", true},
        {"rtl\u202eoverride", true},
        {"word\u2060joiner", true},
        {"bom\ufeff", true},
        {"variation\ufe0f", true},
        {"tag\U000E0041", true},
        {"hangul\u3164filler", true},
        {"bad\xff", true},
        {"cut\xe2\x80", true},
        {"overlong\xc0\xaf", true},
        {"surrogate\xed\xa0\x80", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Common::HasHiddenCharacters(c.text), c.hidden) << testing::PrintToString(c.text);
}

// A new login is refused when it could pass for another by sight: white space at its ends, white
// space other than the ASCII space anywhere, characters that show as blanks, combining
// diacritics, and whatever HasHiddenCharacters refuses. Visible letters of any script, ordinary
// punctuation and an inner ASCII space pass.
TEST(ClearLogins, Table)
{
    const struct {
        std::string login;
        bool clear;
    } cases[] = {
        {"alice", true},
        {"john.smith@bars.test", true},
        {"Анна-Мария O'Neil", true},
        {"José", true},  // the accented letter itself
        {"日本語", true},
        {"", true},
        {" alice", false},
        {"alice ", false},
        {"alice\t", false},
        {"alice\u2800", false},      // Braille blank
        {"\u2800alice", false},
        {"alice\u3000", false},      // ideographic space
        {"alice\u2000", false},      // en quad
        {"al\u2000ice", false},
        {"alice\u00a0", false},      // no-break space
        {"\u00a0alice", false},
        {"alice\u202f", false},      // narrow no-break space
        {"alice\u205f", false},      // medium mathematical space
        {"alice\u1680", false},      // ogham space mark
        {"alice\u0600", false},      // Arabic number sign
        {"\u0600alice", false},
        {"alice\u070f", false},      // Syriac abbreviation mark
        {"alice\u0336", false},      // a combining overlay, which makes no letter
        {"alice\u0301", true},       // a combining acute accent: the accented letter
        {"\u0301alice", false},
        {"alice\U0001D159", false},  // musical symbol null notehead
        {"\U0001D159alice", false},
        {"alice\u200b", false},      // zero width space, hidden
        {"alice\xff", false},        // not UTF-8
        {"\u0430lice", false},       // a Cyrillic а among Latin letters
        {"al\u0456ce", false},       // a Cyrillic і
        {"alic\u03bf", false},       // a Greek ο
        {"pay\u0440al.com", false},  // a Cyrillic р inside one word of several
        {"\u0430\u0440\u0440\u0435", true},  // a word all Cyrillic
        {"\u0438\u0432\u0430\u043d@corp.test", true},  // words of one script each
        {"Tokyo\u6771\u4eac", true},  // Latin with Han: the Japanese way of writing
        {"12\u0663", false},         // ASCII and Arabic-Indic digits in one word
        {"\u1d00lice", false},       // a small capital A
        {"\uff41lice", false},       // a fullwidth a
        {"\U0001D41Alice", false},   // a mathematical bold a
        {"a\u2113ice", false},       // the script small l
        {"al\u2170ce", false},       // the small roman numeral one
        {"alice\U0001F600", false},  // an emoji
        {"O\u2019Neil", true},       // the typographic apostrophe
        {"J\u00fcrgen", true},
        // Judged composed, in the letters people write every day.
        {"Zoe\u0308", true},                                    // letter and mark: Zoë
        {"Nguye\u0302\u0303n", true},                          // Vietnamese as letter and marks
        {"q\u0308", false},                                     // a mark that makes no letter
        {"\u0e19\u0e49\u0e33", true},                          // Thai with sara am
        {"\u0e2a\u0e33\u0e23\u0e32\u0e0d", true},
        {"\u0e84\u0eb3", true},                                // Lao with sara am
        {"\u0edd\u0eb2", true},                                // Lao ho mo
        {"\u05e9\u05b8\u05c1\u05dc\u05d5\u05b9\u05dd", true},  // Hebrew with vowel points
        {"\u05d0\u0591", false},                               // a cantillation mark is no vowel
        {"\u0645\u064f\u062d\u064e\u0645\u0651\u064e\u062f", true},  // Arabic with harakat
    };
    for (const auto& c : cases)
        EXPECT_EQ(Common::IsClearLogin(c.login), c.clear) << testing::PrintToString(c.login);
}

// Texts equal but for letter case fold to one text, in every script the Unicode tables know.
TEST(FoldCase, Table)
{
    const struct {
        std::string text, folded;
    } cases[] = {
        {"ALICE", "alice"},
        {"Alice.Smith@Bars.Test", "alice.smith@bars.test"},
        {"ÄLICE", "älice"},
        {"АЛИСА", "алиса"},
        {"ΣΟΦΙΑ", "σοφια"},
        {"νικος", "νικοσ"},
        {"ΝΙΚΟΣ", "νικοσ"},
        {"\u017Fam", "sam"},
        {"ＡＬＩＣＥ", "ａｌｉｃｅ"},
        {"日本語 42", "日本語 42"},
        {"bad\xff" "BYTE", "bad\xff" "byte"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Common::FoldCase(c.text), c.folded) << testing::PrintToString(c.text);
}

}  // namespace
