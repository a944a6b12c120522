/*
 * Passes a 32-bit mask between JSON and a field without interpreting its bits; Parse returns false
 * and leaves the mask unchanged when ParseText rejects the text.
 */
#include "protocol/CmdUpdateGrants.h"

#include "protocol/detail/Wire.h"

namespace Proto::UPDATE_GRANTS {

using namespace detail;

Command::Command(std::uint32_t grants_) : grants(grants_) {}

bool Command::Parse(std::string_view text)
{
    Json doc;
    if (!ParseText(text, NAME, doc))
        return false;
    Read(Payload(doc, NAME), kGrants, grants);
    return true;
}

std::string Command::Serialize() const
{
    std::string out;
    BeginObject(out, NAME);
    Writer(out).Int(kGrants, grants);
    EndObject(out);
    return out;
}

}  // namespace Proto::UPDATE_GRANTS
