#pragma once
// How the API answers a login the user registry does not give (UserList::CheckNewLogin), in the
// reply form of the command at hand (sources of this folder only).
#include <optional>
#include <utility>

#include "state/UserList.h"

namespace Processor {

// 409 "User login is duplicated" for a login another account has (even but for letter case or
// by sight),
// 400 "Bad request" for one that could pass for another by sight; none for a free one.
inline std::optional<std::pair<int, const char*>> LoginRefusal(UserList::NewLogin check)
{
    switch (check) {
    case UserList::NewLogin::free:
        return std::nullopt;
    case UserList::NewLogin::taken:
        return std::pair{409, "User login is duplicated"};
    case UserList::NewLogin::hidden:
    case UserList::NewLogin::unclear:
        break;
    }
    return std::pair{400, "Bad request"};
}

}  // namespace Processor
