// The classic lists of older integrations (accounts as a contact list, the group tree as a group
// list, an empty conference list) and the rights gate in front of the recordings archive.
#include <vector>

#include "api/API.h"
#include "hub/stores/AdminEditStore.h"
#include "api/ViewJson.h"
#include "seam/IProcessor.h"
#include "state/ClientContainer.h"
#include "protocol/CmdContacts.h"
#include "protocol/CmdGroups.h"

namespace Processor {

namespace {

// Rights that open the recordings archive: the administrators' and the recordings right.
constexpr std::uint32_t kRecordingsRight = 0x800000;
constexpr std::uint32_t kArchiveRights = kAdminRights | kRecordingsRight;

}  // namespace

std::string API::GetUserList()
{
    Proto::CONTACT_LIST::Command list;
    AdminEditStore(MainDbPath()).ForEachAccountByName([&](const ListedAccount& a) {
        Proto::Member m(a.id,
                        clients_.IsOnline(a.id) ? Proto::MemberState::Online : Proto::MemberState::Offline,
                        a.login, a.name, std::to_string(a.number), {});
        m.deleted = a.deleted;
        list.members.push_back(std::move(m));
    });
    return list.Serialize();
}

std::string API::GetGroupList(long long client_id, int page)
{
    Proto::GROUP_LIST::Command list;
    hub_.GetAPIGroups(client_id, page, list.groups);
    return list.Serialize();
}

std::string API::GetConferenceList()
{
    return {};
}

std::string API::GetRecordingsArchive(std::string_view access_token, int* status)
{
    std::int64_t id = -1;
    std::uint32_t grants = 0;
    if (!hub_.GetAccessTokenIdentity(access_token, id, grants, "api") || grants == 0) {
        *status = 401;
        return Dump(JsonError(401, "Unauthorized"));
    }
    if ((grants & kArchiveRights) == 0) {
        *status = 403;
        return Dump(JsonError(403, "Forbidden"));
    }
    *status = 200;
    return hub_.GetRecordingsArchive();
}

}  // namespace Processor
