/*
 * Converts both halves of a sign-on token exchange between JSON and fields. Each Parse hands a
 * lambda for its own members to one shared wrapper, which parses the text, picks the payload and
 * turns exceptions into a log line and false. Members read before a failure stay changed, so a
 * record is usable only after true.
 */
#include "protocol/CmdSsoNegotiate.h"

#include <exception>

#include <spdlog/spdlog.h>

#include "foundation/Log.h"
#include "protocol/detail/Wire.h"

namespace Proto {

namespace {
using namespace detail;

// Runs read(payload) on the parsed text; every failure is logged and gives false.
template <class F>
bool ParseCatchingAll(std::string_view text, std::string_view wire, F&& read)
{
    // The try block covers read as well as the parsing, so an exception from a single member also
    // ends as false.
    try {
        const Json doc = ParseStrict(text);
        read(Payload(doc, wire));
        return true;
    } catch (const Json::parse_error& e) {
        // This handler precedes the general one because parse_error derives from std::exception;
        // it adds the byte position of the error to the log.
        Common::ErrorLog()->critical("proto::{0} :: parse error (byte:{1}, what:{2})", wire, e.byte,
                                     ParseErrorText(e));
    } catch (const std::exception& e) {
        Common::ErrorLog()->critical("proto::{0} :: parse error (what:{1})", wire, e.what());
    }
    return false;
}
}  // namespace

namespace SSO_NEGOTIATE_REQUEST {

Command::Command(std::uint32_t step_, std::string_view spn_, std::string_view in_token_b64_)
    : step(step_), spn(spn_), in_token_b64(in_token_b64_)
{
}

bool Command::Parse(std::string_view text)
{
    // Capturing this is sound because the wrapper runs the lambda before it returns and does not
    // store it.
    return ParseCatchingAll(text, NAME, [this](const Json& p) {
        Read(p, kStep, step);
        ReadString(p, kSpn, spn);
        ReadString(p, kInToken, in_token_b64);
    });
}

std::string Command::Serialize() const
{
    std::string out;
    // The token can be far longer than the rest, so its size is counted to avoid regrowth.
    out.reserve(64 + spn.size() + in_token_b64.size());
    BeginObject(out, NAME);
    Writer(out).IntIf(kStep, step).StrIf(kSpn, spn).StrIf(kInToken, in_token_b64);
    EndObject(out);
    return out;
}

}  // namespace SSO_NEGOTIATE_REQUEST

namespace SSO_NEGOTIATE_RESPONSE {

Command::Command(SSOStatus status_, std::string_view out_token_b64_, std::string_view user_, std::string_view error_,
                 std::uint32_t err_code_)
    : status(status_), out_token_b64(out_token_b64_), user(user_), error(error_), err_code(err_code_)
{
}

bool Command::Parse(std::string_view text)
{
    return ParseCatchingAll(text, NAME, [this](const Json& p) {
        ReadEnum<std::uint32_t>(p, kStatus, status);
        ReadString(p, kOutToken, out_token_b64);
        ReadString(p, kUser, user);
        ReadString(p, kError, error);
        Read(p, kErrCode, err_code);
    });
}

std::string Command::Serialize() const
{
    std::string out;
    out.reserve(64 + out_token_b64.size() + user.size() + error.size());
    BeginObject(out, NAME);
    // Status is written through the unconditional Int, so Undefined goes out as 0; the other
    // members use the conditional forms. The enumerators run from 0 to 3, so the unsigned cast
    // changes no value.
    Writer(out)
        .Int(kStatus, static_cast<std::uint32_t>(status))
        .StrIf(kOutToken, out_token_b64)
        .StrIf(kUser, user)
        .StrIf(kError, error)
        .IntIf(kErrCode, err_code);
    EndObject(out);
    return out;
}

}  // namespace SSO_NEGOTIATE_RESPONSE

}  // namespace Proto
