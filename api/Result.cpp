/*
 * Holds the outcome of a request as a JSON object, read from text or written to it. Writing leaves
 * out a zero code and empty texts, so an outcome with nothing set becomes {}.
 */
#include "api/Records.h"

#include "api/RecordJson.h"

namespace API::RESULT {

namespace {
constexpr const char* kCode = "code";
constexpr const char* kMessage = "message";
}  // namespace

Command::Command(std::uint32_t code, std::string_view message, std::string_view extra)
    : code(code), message(message), extra(extra)
{
}

bool Command::Parse(std::string_view text)
{
    return detail::ParseRecord(text, "api::result", [&](const detail::json& o) {
        detail::ReadMember(o, kCode, code);
        detail::ReadMember(o, kMessage, message);
    });
}

std::string Command::Serialize() const
{
    std::string out = "{";
    if (code != 0)
        out += quot(kCode) + ":" + std::to_string(code);
    if (!message.empty()) {
        if (code != 0)
            out += ',';
        out += quot(kMessage) + ":" + quot(Common::JSON::Screen(message));
    }
    if (!extra.empty()) {
        if (out.size() > 1)
            out += ',';
        // Appended raw, so it must already be member text such as "a":1, without braces or a
        // leading comma.
        out += extra;
    }
    out += '}';
    return out;
}

}  // namespace API::RESULT
