/*
 * Converts a list of media addresses between a vector of strings and a JSON array under the
 * command's name.
 */
#include "protocol/CmdMediaAddresses.h"

#include "protocol/detail/WireExtra.h"

namespace Proto::MEDIA_ADDRESSES_LIST {

bool Command::Parse(std::string_view text)
{
    detail::Json doc;
    if (!detail::ParseText(text, NAME, doc))
        return false;
    // Elements are added behind those already held, so parsing twice into one Command keeps both
    // lists.
    detail::ForEachElement(detail::Payload(doc, NAME),
                           [this](const detail::Json& element) { addresses.push_back(element.get<std::string>()); });
    return true;
}

std::string Command::Serialize() const
{
    std::string out;
    std::size_t size = NAME.size() + 8;
    // Each address needs its own length plus two quotes and a comma.
    for (const auto& a : addresses)
        size += a.size() + 3;
    out.reserve(size);
    detail::BeginList(out, NAME);
    detail::Writer w(out);
    bool first = true;
    for (const auto& a : addresses) {
        if (!first)
            out += ',';
        first = false;
        w.RawStr(a);
    }
    detail::EndList(out);
    return out;
}

}  // namespace Proto::MEDIA_ADDRESSES_LIST
