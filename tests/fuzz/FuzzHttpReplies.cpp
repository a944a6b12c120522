// An HTTP reply as an outbound connection reads it (webhooks, the update service, the HTTP client),
// within the limits of the webhook deliveries. The first byte is the size of the pieces the bytes
// arrive in (0: all at once); the rest is what the peer sends before it closes the connection.
// However the bytes are cut, the reply read is the same, and its body stays within the limit.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "notify/Connection.h"
#include "notify/HttpReply.h"

namespace {

constexpr std::size_t kHeaderLimit = 8192;
constexpr std::size_t kBodyLimit = 65536;

struct Outcome {
    std::error_code error;
    Transport::HttpReply reply;
};

Outcome Read(std::string_view bytes, std::size_t piece)
{
    const Transport::ReadSomeBytes read = [&](char* data, std::size_t size, std::size_t& received) {
        received = 0;
        if (bytes.empty())
            return Transport::EndOfStream();
        received = std::min({size, piece == 0 ? bytes.size() : piece, bytes.size()});
        std::memcpy(data, bytes.data(), received);
        bytes.remove_prefix(received);
        return std::error_code();
    };
    Outcome out;
    out.error = Transport::ReadHttpReply(read, kHeaderLimit, kBodyLimit, out.reply);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Outcome cut = Read(bytes, data[0]);
    const Outcome whole = Read(bytes, 0);
    if (static_cast<bool>(cut.error) != static_cast<bool>(whole.error))
        std::abort();
    if (cut.error)
        return 0;
    if (cut.reply.status != whole.reply.status || cut.reply.reason != whole.reply.reason ||
        cut.reply.body != whole.reply.body)
        std::abort();
    if (cut.reply.status < 0 || cut.reply.status > 999 || cut.reply.body.size() > kBodyLimit ||
        cut.reply.reason.size() > kHeaderLimit)
        std::abort();
    return 0;
}
