/*
 * Picks the status code out of a reply's first line by hand, without a full parser.
 */
#include "notify/HttpReply.h"

namespace Transport {

namespace {

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

}  // namespace

int ReplyStatus(std::string_view head)
{
    const std::string_view line = head.substr(0, head.find_first_of("\r\n"));
    std::size_t at = line.find_first_of(" \t");
    if (at == std::string_view::npos || at == 0)
        return 0;
    at = line.find_first_not_of(" \t", at);
    // A fourth digit rejects the code: "HTTP/1.1 2000" gives 0, while "HTTP/1.1 200" gives 200
    // without a reason.
    if (at == std::string_view::npos || line.size() - at < 3 || !IsDigit(line[at]) || !IsDigit(line[at + 1]) ||
        !IsDigit(line[at + 2]) || (line.size() - at > 3 && IsDigit(line[at + 3])))
        return 0;
    return (line[at] - '0') * 100 + (line[at + 1] - '0') * 10 + (line[at + 2] - '0');
}

}  // namespace Transport
