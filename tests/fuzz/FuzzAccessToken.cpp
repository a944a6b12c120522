// The access-token check on presented tokens: as they come (structure, base64, signature) and,
// from inputs holding a newline, as header and payload texts signed with the server's secret, so the
// claims reader sees every kind of JSON a token could carry. Only a well-formed, well-signed
// token with every claim in place may pass, and then its claims are what it said.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/Digest.h"
#include "foundation/Log.h"
#include "foundation/Text.h"
#include "hub/logon/tokens/AccessToken.h"
#include "tests/fuzz/FuzzQuiet.h"

namespace {

constexpr std::string_view kSecret = "fuzz-secret";
const std::string kNoDb = "/nonexistent-zv-fuzz/main.db";

void Check(std::string_view token)
{
    Processor::AccessTokenClaims claims;
    const auto status = Processor::VerifyAccessToken(*Common::ErrorLog(), token, "", kSecret, 1700000000, kNoDb, claims);
    // The revocation list cannot be read here: a token that gets that far is refused for it.
    if (status == Processor::TokenStatus::ok)
        std::abort();
    for (const char* scope : {"control", "api"})
        (void)Processor::VerifyAccessToken(*Common::ErrorLog(), token, scope, kSecret, 1700000000, kNoDb, claims);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zvfuzz::QuietLogs();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos)
        return Check(text), 0;
    const std::string signing = Common::toBase64Url(text.substr(0, nl)) + "." +
                                Common::toBase64Url(text.substr(nl + 1));
    Check(signing + "." + Common::toBase64Url(Common::HmacSha256(kSecret, signing)));
    return 0;
}
