#pragma once
// Telling logins apart by sight, with Unicode's security mechanisms (UTS #39, through ICU's spoof
// checker): the confusable skeleton under which logins that could pass for one another meet, and
// the check of a login's words against the identifier profile and mixed scripts. Safe to call from
// any thread.
#include <string>
#include <string_view>

namespace Common {

// The login in the one form logins are compared and given in: composed (NFC), so that a name
// typed with a letter and its combining mark and one typed with the composed letter are one name.
// The text itself when it is composed already or is not UTF-8.
std::string ComposedLogin(std::string_view login);

// The keys of a login for telling it from others by sight: two logins could pass for one another
// when they share a key. A key is the login's look-alike form (its compatibility forms as the
// letters they stand for, NFKC, then its confusable skeleton) with letter case folded (FoldCase)
// after it, and that of the login folded before it too, since neither order alone catches all:
// "aIice" meets "alice" only when the capital I is taken as it looks (an l) before folding,
// "ALICE" meets "alice" only when folded first. The Cyrillic palochka, drawn as one stroke in
// both cases, counts as its capital (an l to the skeleton). So logins equal but for letter case
// share a key, as do "a1ice", "аlice" (a Cyrillic а), "аӏісе" (all Cyrillic) and "ａｌｉｃｅ" with
// "alice". `second` is empty when the
// login has one key only.
struct LookalikeKeys {
    std::string first;
    std::string second;
};
LookalikeKeys LoginLookalikeKeys(std::string_view login);

// Whether every word of the text (a run between ASCII blanks and punctuation) is clear as an
// identifier by UTS #39's highly restrictive level: only characters of its identifier profile
// (letters and digits of the scripts in use, no compatibility forms such as fullwidth or
// mathematical letters, small capitals, letter-like symbols or emoji), of one script (Latin with
// Cyrillic or Greek in one word is not; Latin with the Japanese, Chinese or Korean scripts is), and
// digits of one system. Text that is not UTF-8 is not clear.
bool HasClearWords(std::string_view text);

}  // namespace Common
