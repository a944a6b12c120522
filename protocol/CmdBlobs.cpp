/*
 * Reads and writes the two blob channel messages, both of which carry a list under the command's
 * name. Parse returns false when the text can't be parsed and otherwise reads the list from the
 * payload; Serialize does the reverse.
 */
#include "protocol/CmdBlobs.h"

#include "protocol/detail/Wire.h"

namespace Proto {

using namespace detail;

namespace DELIVERY_BLOBS {

Command::Command(const std::vector<Blob>& blobs_) : blobs(blobs_) {}

bool Command::Parse(std::string_view text)
{
    Json doc;
    if (!ParseText(text, NAME, doc))
        return false;
    ReadRecords(Payload(doc, NAME), blobs);
    return true;
}

std::string Command::Serialize() const
{
    return ListMessage(NAME, blobs, 96);
}

}  // namespace DELIVERY_BLOBS

namespace LOAD_BLOBS {

Command::Command(const std::vector<std::string>& guids_) : guids(guids_) {}

bool Command::Parse(std::string_view text)
{
    Json doc;
    if (!ParseText(text, NAME, doc))
        return false;
    // Elements are appended, so guids already in the command stay in front of the parsed ones.
    ForEachElement(Payload(doc, NAME), [this](const Json& el) { guids.push_back(el.get<std::string>()); });
    return true;
}

std::string Command::Serialize() const
{
    std::string out;
    out.reserve(24 + guids.size() * 40);
    BeginList(out, NAME);
    Writer w(out);
    for (std::size_t i = 0; i < guids.size(); ++i) {
        // The comma goes before each element but the first, so an empty list gets none.
        if (i)
            out += ',';
        w.RawStr(guids[i]);
    }
    EndList(out);
    return out;
}

}  // namespace LOAD_BLOBS

}  // namespace Proto
