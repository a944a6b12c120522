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

private:
    HubContext& ctx_;
};

}  // namespace Processor
