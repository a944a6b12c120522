/*
 * Turns the change_server command into JSON text and back: one object under the command's name
 * whose single member is the url, written without a check for empty.
 */
#include "protocol/CmdChangeServer.h"

#include "protocol/detail/Wire.h"

namespace Proto::CHANGE_SERVER {

using namespace detail;

Command::Command(std::string_view url_) : url(url_) {}

bool Command::Parse(std::string_view text)
{
    Json doc;
    if (!ParseText(text, NAME, doc))
        return false;
    ReadString(Payload(doc, NAME), kUrl, url);
    return true;
}

std::string Command::Serialize() const
{
    std::string out;
    BeginObject(out, NAME);
    Writer(out).Str(kUrl, url);
    EndObject(out);
    return out;
}

}  // namespace Proto::CHANGE_SERVER
