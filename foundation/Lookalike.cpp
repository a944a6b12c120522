#include "foundation/Lookalike.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <string>
#include <utility>

#include <unicode/unorm2.h>
#include <unicode/uset.h>
#include <unicode/uspoof.h>
#include <unicode/ustring.h>

#include "foundation/Text.h"

namespace Common {

namespace {

// What ICU gives the process once: the spoof checker and the NFKC normaliser. ICU lets any number
// of threads check and normalise through them at a time.
struct Unicode {
    const USpoofChecker* checker = nullptr;  // null when ICU cannot make one (its data missing)
    const UNormalizer2* nfkc = nullptr;
    const UNormalizer2* nfc = nullptr;
};

// Letters of the scripts in use that the recommended set leaves out though people write them every
// day: the Thai and Lao sara am and the Lao ligatures of ho with no and mo, which every keyboard
// types as one character and which NFKC alone takes apart (their look-alike form is that of
// their parts, so either spelling is one name), and the Hebrew vowel points (niqqud, dagesh, the
// shin and sin dots), which are to Hebrew what the harakat the set holds are to Arabic.
constexpr std::pair<UChar32, UChar32> kWrittenDaily[] = {
    {0x0e33, 0x0e33}, {0x0eb3, 0x0eb3}, {0x0edc, 0x0edd}, {0x05b0, 0x05bd}, {0x05bf, 0x05bf},
    {0x05c1, 0x05c2}, {0x05c7, 0x05c7},
};

// The checker: words held to the identifier profile (the recommended characters, the letters
// written daily above, and those of the inclusion set: the apostrophes, hyphens and dots that
// words hold), the highly restrictive level of mixed scripts, and digits of one system.
USpoofChecker* MakeChecker()
{
    UErrorCode status = U_ZERO_ERROR;
    USpoofChecker* made = uspoof_open(&status);
    const USet* recommended = uspoof_getRecommendedSet(&status);
    USet* profile = U_SUCCESS(status) ? uset_cloneAsThawed(recommended) : nullptr;
    if (profile != nullptr) {
        for (const auto& [first, last] : kWrittenDaily)
            uset_addRange(profile, first, last);
        uset_addAll(profile, uspoof_getInclusionSet(&status));
        if (U_SUCCESS(status))
            uspoof_setAllowedChars(made, profile, &status);  // takes a copy
        uset_close(profile);
    }
    uspoof_setChecks(made, USPOOF_RESTRICTION_LEVEL | USPOOF_MIXED_NUMBERS, &status);
    uspoof_setRestrictionLevel(made, USPOOF_HIGHLY_RESTRICTIVE);
    if (U_FAILURE(status)) {
        uspoof_close(made);
        return nullptr;
    }
    return made;
}

std::string LookalikeFormWith(const Unicode& unicode, std::string_view text);

// Made by the first caller, and used once right away: the data ICU loads the first time it is
// used is loaded there, before any other thread may use it.
const Unicode& Icu()
{
    static const Unicode unicode = [] {
        Unicode made;
        UErrorCode status = U_ZERO_ERROR;
        made.nfkc = unorm2_getNFKCInstance(&status);
        if (U_FAILURE(status))
            made.nfkc = nullptr;
        status = U_ZERO_ERROR;
        made.nfc = unorm2_getNFCInstance(&status);
        if (U_FAILURE(status))
            made.nfc = nullptr;
        made.checker = MakeChecker();
        if (made.checker != nullptr) {
            status = U_ZERO_ERROR;
            uspoof_checkUTF8(made.checker, "a1", 2, nullptr, &status);
        }
        LookalikeFormWith(made, "a1");
        return made;
    }();
    return unicode;
}

// The text as UTF-16; nothing when it is not UTF-8 (or too long for ICU).
std::optional<std::u16string> Utf16Of(std::string_view text)
{
    if (text.size() > INT_MAX / 4)
        return std::nullopt;
    std::u16string out(text.size(), u'\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &length, text.data(),
                  static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status))
        return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// The text as UTF-8; nothing when it cannot be written so.
std::optional<std::string> Utf8Of(const std::u16string& text)
{
    std::string utf8(text.size() * 3, '\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8(utf8.data(), static_cast<int32_t>(utf8.size()), &length, reinterpret_cast<const UChar*>(text.data()),
                static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status))
        return std::nullopt;
    utf8.resize(static_cast<std::size_t>(length));
    return utf8;
}

// Runs an ICU function that writes UTF-16 into a buffer it is given, again with a bigger one when
// the first was too small; nothing when it fails.
template <class Write>
std::optional<std::u16string> Written(std::size_t guess, Write write)
{
    std::u16string out(guess, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = write(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(length), u'\0');
        status = U_ZERO_ERROR;
        length = write(reinterpret_cast<UChar*>(out.data()), length, &status);
    }
    if (U_FAILURE(status) || length < 0 || length > INT_MAX / 4)
        return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// The look-alike form of the text: its compatibility forms (fullwidth, mathematical and
// letter-like letters, roman numerals...) as the letters they stand for (NFKC), then the
// confusable skeleton of that. The text itself when it has none (not UTF-8, or no ICU).
std::string LookalikeFormWith(const Unicode& unicode, std::string_view text)
{
    const auto utf16 = Utf16Of(text);
    if (unicode.checker == nullptr || unicode.nfkc == nullptr || !utf16)
        return std::string(text);
    auto normal = Written(utf16->size() + 16, [&](UChar* out, int32_t capacity, UErrorCode* error) {
        return unorm2_normalize(unicode.nfkc, reinterpret_cast<const UChar*>(utf16->data()),
                                static_cast<int32_t>(utf16->size()), out, capacity, error);
    });
    if (!normal)
        return std::string(text);
    // The palochka is drawn as one stroke in both cases, as a Latin l or I: its small letter
    // counts as its capital, whose look-alike the data knows (so an all-Cyrillic "аӏісе" is
    // "alice"), where the small one's is given as an i.
    std::replace(normal->begin(), normal->end(), u'\u04cf', u'\u04c0');
    const auto skeleton = Written(normal->size() * 2 + 16, [&](UChar* out, int32_t capacity, UErrorCode* error) {
        return uspoof_getSkeleton(unicode.checker, 0, reinterpret_cast<const UChar*>(normal->data()),
                                  static_cast<int32_t>(normal->size()), out, capacity, error);
    });
    if (!skeleton)
        return std::string(text);
    return Utf8Of(*skeleton).value_or(std::string(text));
}

bool IsAsciiSeparator(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return u < 0x80 && !((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z'));
}

}  // namespace

std::string ComposedLogin(std::string_view login)
{
    if (std::all_of(login.begin(), login.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::string(login);  // ASCII is composed
    const Unicode& unicode = Icu();
    if (unicode.nfc == nullptr || login.size() > INT_MAX)
        return std::string(login);
    UErrorCode status = U_ZERO_ERROR;
    // Most logins are composed already: they are answered as they are, without a second pass.
    const auto utf16 = Utf16Of(login);
    if (!utf16)
        return std::string(login);
    const UChar* data = reinterpret_cast<const UChar*>(utf16->data());
    const auto length = static_cast<int32_t>(utf16->size());
    if (unorm2_isNormalized(unicode.nfc, data, length, &status) && U_SUCCESS(status))
        return std::string(login);
    const auto composed = Written(utf16->size() + 16, [&](UChar* out, int32_t capacity, UErrorCode* error) {
        return unorm2_normalize(unicode.nfc, data, length, out, capacity, error);
    });
    if (!composed)
        return std::string(login);
    return Utf8Of(*composed).value_or(std::string(login));
}

LookalikeKeys LoginLookalikeKeys(std::string_view login)
{
    const Unicode& unicode = Icu();
    LookalikeKeys keys;
    keys.first = FoldCase(LookalikeFormWith(unicode, login));
    if (const std::string folded = FoldCase(login); folded != login) {
        keys.second = FoldCase(LookalikeFormWith(unicode, folded));
        if (keys.second == keys.first)
            keys.second.clear();
    }
    return keys;
}

bool HasClearWords(std::string_view text)
{
    const USpoofChecker* checker = Icu().checker;
    if (checker == nullptr || text.size() > INT_MAX)
        return true;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = start;
        while (end < text.size() && !IsAsciiSeparator(text[end]))
            ++end;
        if (end > start) {
            UErrorCode status = U_ZERO_ERROR;
            const int32_t failed = uspoof_checkUTF8(checker, text.data() + start, static_cast<int32_t>(end - start),
                                                    nullptr, &status);
            if (U_FAILURE(status) || failed != 0)
                return false;
        }
        start = end + 1;
    }
    return true;
}

}  // namespace Common
