#include "hub/stores/ChatMuteStore.h"

#include "foundation/Db.h"

namespace Processor {

std::vector<ChatMute> LoadChatMutes(db::connection& main_db, std::int64_t owner_id)
{
    std::vector<ChatMute> mutes;
    db::query q(main_db);
    if (q.prepare("select target_type, target_key from chat_mutes where owner_id = ? order by target_type, "
                  "target_key") != db::result::ok ||
        q.set(0, static_cast<long long>(owner_id)) != db::result::ok)
        return mutes;
    while (q.step())
        mutes.push_back({q.get_string(0), q.get_string(1)});
    return mutes;
}

}  // namespace Processor
