// The integration's shared helpers: links, paths and encodings.
#include <gtest/gtest.h>

#include <optional>

#include "foundation/ServerConfig.h"
#include "foundation/Config.h"
#include "foundation/Digest.h"
#include "foundation/Text.h"
#include "integration/IntegrationText.h"
#include "tests/support/Peers.h"
#include "tests/support/TempDir.h"

namespace {

using zvtest::ScopedEnv;

TEST(IntegrationText, PublicBaseUrl)
{
    zvtest::TempDir dir;
    kiv::config::use_ini_file((dir / "empty.conf").string());  // every setting at its default
    struct Case {
        // An empty optional stands for a setting that is not given.
        std::optional<std::string> public_url, address, port;
        std::string expected;
    };
    const Case cases[] = {
        {"https://zv.example.org///", {}, {}, "https://zv.example.org"},
        {"/", {}, {}, "/"},
        {{}, "http://10.0.0.5/", {}, "http://10.0.0.5"},
        {{}, "https://zv.example.org/", "8443", "https://zv.example.org"},
        {{}, "10.0.0.5", "8443", "https://10.0.0.5:8443"},
        {{}, "10.0.0.5", "443", "https://10.0.0.5"},
        {{}, "zv.example.org", {}, "https://zv.example.org"},
        {{}, {}, "8443", "https://:8443"},
    };
    for (const auto& c : cases) {
        // Declared inside the loop, so the values of one case last for its own iteration.
        ScopedEnv url("ZV_SERVER_URL", c.public_url), addr("ZV_ADDR", c.address), port("ZV_PORT", c.port);
        EXPECT_EQ(Integration::PublicBaseUrl(Common::ServerConfig::Read()), c.expected);
    }
    ScopedEnv url("ZV_SERVER_URL", "https://zv.example.org/");
    const std::string base = Integration::PublicBaseUrl(Common::ServerConfig::Read());
    // A path with a leading slash is joined to the base; a full URL and a path without the slash
    // come back unchanged.
    EXPECT_EQ(Integration::AbsolutePublicUrl("/api/storage/blobs/x", base), "https://zv.example.org/api/storage/blobs/x");
    EXPECT_EQ(Integration::AbsolutePublicUrl("https://cdn.example.org/x", base), "https://cdn.example.org/x");
    EXPECT_EQ(Integration::AbsolutePublicUrl("relative/x", base), "relative/x");
}

TEST(IntegrationText, DatabasePathAndEncodings)
{
    // A relative path is resolved against the main database's directory and then normalised, so
    // "./a/../int.db" becomes "int.db"; an absolute path is kept.
    EXPECT_EQ(Integration::ResolveIntegrationDbPath("integration.db", "/var/lib/zv/main.db"),
              "/var/lib/zv/integration.db");
    EXPECT_EQ(Integration::ResolveIntegrationDbPath("/srv/int.db", "/var/lib/zv/main.db"), "/srv/int.db");
    EXPECT_EQ(Integration::ResolveIntegrationDbPath("./a/../int.db", "main.db"), "int.db");
    EXPECT_EQ(Integration::ResolveIntegrationDbPath("x/int.db", "db/main.db"), "db/x/int.db");

    // These 24 bits split into the six-bit values 62, 63, 62, 63, which the URL alphabet writes as
    // "-" and "_" where plain base64 has "+" and "/".
    EXPECT_EQ(Common::toBase64Url("\xFB\xFF\xBF"), "-_-_");
    // One byte gives two characters, without the "==" padding.
    EXPECT_EQ(Common::toBase64Url(std::string(1, '\0')), "AA");
    const std::string token = Integration::RandomBytes(24, false);
    // 24 bytes are 192 bits, or 32 characters of six bits each; the flag true below selects hex,
    // with two digits per byte.
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    const std::string hex = Integration::RandomBytes(4, true);
    EXPECT_EQ(hex.size(), 8u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);

    EXPECT_TRUE(Common::SecretsEqual("abc", "abc"));
    EXPECT_FALSE(Common::SecretsEqual("abc", "abd"));
    EXPECT_FALSE(Common::SecretsEqual("abc", "abcd"));
    EXPECT_FALSE(Common::SecretsEqual("", "a"));
}

}  // namespace
