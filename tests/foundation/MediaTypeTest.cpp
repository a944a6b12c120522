/*
 * Checks that one well-formed media type is rewritten to a single spelling and that other input
 * comes back as application/octet-stream. Each result is fed through the function again, and the
 * type without its parameters is checked separately.
 */
#include "foundation/MediaType.h"

#include <gtest/gtest.h>

namespace {

TEST(MediaType, OneWellFormedTypeOrPlainBytes)
{
    constexpr const char* kBytes = "application/octet-stream";
    // Type, subtype and parameter name are lowercased but the value keeps its case, and blanks
    // around the separators are normalised: "  TEXT/Plain ; Charset=UTF-8 " gives "text/plain;
    // charset=UTF-8". Empty parameters vanish, while a quoted value may hold commas, semicolons
    // and escaped quotes.
    struct Case {
        const char* text;
        const char* canonical;
    } cases[] = {
        {"text/plain", "text/plain"},
        {"  TEXT/Plain ; Charset=UTF-8 ", "text/plain; charset=UTF-8"},
        {"text/plain;;charset=utf-8;", "text/plain; charset=utf-8"},
        {"text/html; charset=\"a,b;c\\\"d\"", "text/html; charset=\"a,b;c\\\"d\""},
        {"application/vnd.api+json", "application/vnd.api+json"},
        // Lists, and anything a browser could read as another type, are plain bytes.
        {"image/png,text/html", kBytes},
        {"text/plain,text/html", kBytes},
        {"application/json,text/html;charset=utf-8", kBytes},
        {"text/html;charset=utf-8, image/png", kBytes},
        {"", kBytes},
        {"text", kBytes},
        {"text/", kBytes},
        {"/html", kBytes},
        {"text/html/x", kBytes},
        {"text /html", kBytes},
        {"text/html; charset", kBytes},
        {"text/html; charset=", kBytes},
        {"text/html; charset=\"open", kBytes},
        {"text/html; charset=a b", kBytes},
        {"text/h\xc3\xa9", kBytes},
        {"text/html; q=\"\x01\"", kBytes},
        {"text/html\r\nX-Injected: 1", kBytes},
    };
    for (const auto& c : cases) {
        const std::string got = Common::CanonicalMediaType(c.text);
        EXPECT_EQ(got, c.canonical) << c.text;
        // Canonical text must be its own canonical form, the fallback included, so a value that
        // passes through twice does not change.
        EXPECT_EQ(Common::CanonicalMediaType(got), got) << c.text;  // stable
    }
    EXPECT_EQ(Common::MediaTypeEssence("text/plain; charset=utf-8"), "text/plain");
    EXPECT_EQ(Common::MediaTypeEssence("image/png"), "image/png");
}

}  // namespace
