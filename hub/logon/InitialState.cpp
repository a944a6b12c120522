// What a control session receives right after its logon, and the client rights mask.
//
// The group and contact lists come from the directory through the area's hooks (the contact
// list as the full refresh, with the client's avatar hashes); the conference list from the
// conference area. The three lists grow with what other users create: they are written as the
// initial state (IWSSession::write_initial), which no pending limit cuts off.
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "seam/IWSSession.h"
#include "foundation/Db.h"
#include "state/ClientContainer.h"
#include "state/Grants.h"
#include "hub/context/HubContext.h"
#include "hub/conference/ConferenceLists.h"
#include "hub/logon/LogonSessions.h"
#include "hub/routing/MediaLedger.h"
#include "hub/stores/ChatMuteStore.h"
#include "protocol/CmdConferenceList.h"
#include "protocol/CmdContacts.h"
#include "protocol/CmdGroups.h"

namespace Processor {

void LogonSessions::SendInitialState(const Session& session, const Proto::AvatarHashes& avatar_hashes,
                                 db::connection& main_db)
{
    SendChatMuteList(session, main_db);
    SendInitialDirectoryLists(session, avatar_hashes);
    SendInitialConferencesList(session);
}

// {"chat_mute_list":{"items":[{"chat_key":..,"target_key":..,"target_type":..},...]}}, ordered by
// target type, then key.
void LogonSessions::SendChatMuteList(const Session& session)
{
    db::connection con(db::dbms::sqlite, ctx_.db.main);
    SendChatMuteList(session, con);
}

void LogonSessions::SendChatMuteList(const Session& session, db::connection& con)
{
    const std::int64_t id = ctx_.clients.GetId(session);
    if (id <= 0)
        return;
    nlohmann::json items = nlohmann::json::array();
    for (ChatMute& mute : LoadChatMutes(con, id)) {
        std::string chat_key = (mute.target_type == "contact" ? "dm:" : "conf:") + mute.target_key;
        items.push_back({{"chat_key", std::move(chat_key)},
                         {"target_key", std::move(mute.target_key)},
                         {"target_type", std::move(mute.target_type)}});
    }
    nlohmann::json message = {{"chat_mute_list", {{"items", std::move(items)}}}};
    session->write(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void LogonSessions::SendInitialDirectoryLists(const Session& session, const Proto::AvatarHashes& avatar_hashes)
{
    if (hooks_.send_directory_lists)
        return hooks_.send_directory_lists(session, avatar_hashes);
    session->write_initial(Proto::GROUP_LIST::Command().Serialize());
    session->write_initial(Proto::CONTACT_LIST::Command().Serialize());
}

void LogonSessions::SendInitialConferencesList(const Session& session)
{
    conference_.lists.SendLists({session}, true);
}

// Bits 0, 2, 3, 10, 11 and 12 always; the stored bit 0 as bit 17, bits 20 to 23 as they are, bit
// 4 as bit 30 and bit 5 as bit 31.
std::uint32_t LogonSessions::GetFullGrants(std::uint32_t grants)
{
    const auto bit = [grants](int n) { return (grants >> n & 1u) != 0; };
    License::Grants g;
    g.bit0 = true;
    g.bit1 = false;
    g.bit2 = true;
    g.bit3 = true;
    g.bit10 = true;
    g.bit11 = true;
    g.bit12 = true;
    g.conferences_create = bit(0);
    g.platform_owner = bit(20);
    g.platform_admin = bit(21);
    g.ai_access = bit(22);
    g.recordings_access = bit(23);
    g.transport_udp_deny = bit(4);
    g.transport_consolidator = bit(5);
    return License::Serialize(g);
}

}  // namespace Processor
