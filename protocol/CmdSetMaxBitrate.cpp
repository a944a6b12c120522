/*
 * Carries one unsigned 32-bit number in both directions: Parse reads it once ParseText accepts the
 * text, and Serialize passes it to the writer without a condition, zero included.
 */
#include "protocol/CmdSetMaxBitrate.h"

#include "protocol/detail/Wire.h"

namespace Proto::SET_MAX_BITRATE {

using namespace detail;

Command::Command(std::uint32_t bitrate_) : bitrate(bitrate_) {}

bool Command::Parse(std::string_view text)
{
    Json doc;
    if (!ParseText(text, NAME, doc))
        return false;
    Read(Payload(doc, NAME), kBitrate, bitrate);
    return true;
}

std::string Command::Serialize() const
{
    std::string out;
    BeginObject(out, NAME);
    Writer(out).Int(kBitrate, bitrate);
    EndObject(out);
    return out;
}

}  // namespace Proto::SET_MAX_BITRATE
