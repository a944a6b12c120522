#pragma once
// Who is a member of a conference, and with which grants and order: read from the registry and
// from main.db's memberships, for the join, the administration and the chat.
#include <cstdint>
#include <string_view>

namespace Processor {

class HubContext;

class ConferenceMembership {
public:
    explicit ConferenceMembership(HubContext& ctx);

    // Whether the client may join the conference: it has no members, or he is one of them.
    bool CheckConnectToConferenceAllowed(std::int64_t client_id, std::string_view tag) const;
    std::uint32_t GetUsersConferenceGrants(std::int64_t client_id, std::int64_t conference_id) const;
    std::uint32_t GetUsersConferenceGrants(std::int64_t client_id, std::string_view tag) const;
    std::uint32_t GetUsersConferenceOrder(std::int64_t client_id, std::int64_t conference_id) const;
    std::uint32_t GetUsersConferenceOrder(std::int64_t client_id, std::string_view tag) const;

    // The rights the client holds in the conference under `tag` now, read where they are kept,
    // never from what his live participant entry cached: a stored conference's member from his
    // row in main.db; a participant the rows do not list (in a conference open to all, or by a
    // partner room's role) and a temporary conference's participant from the registry's member
    // entry, which a removal takes away. 0 when the row could not be read.
    std::uint32_t CurrentRights(std::int64_t client_id, std::string_view tag, std::int64_t conference_id,
                                bool temp) const;
    // The founder, or a holder of presenter or moderator by CurrentRights.
    bool IsLeaderNow(std::int64_t client_id, std::string_view tag, std::int64_t conference_id,
                     std::int64_t founder_id, bool temp) const;

private:
    HubContext& ctx_;
};

}  // namespace Processor
