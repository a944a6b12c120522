/*
 * Keeps each owner's muted chats as rows of chat_mutes: a row means muted, no row means not muted.
 * SetChatMute adds or removes the row, LoadChatMutes lists an owner's rows, and ChatMuteLookup
 * asks about single chats through a statement it prepares once and binds anew for each question.
 */
#include "hub/stores/ChatMuteStore.h"

#include "foundation/Db.h"
#include "hub/stores/Rows.h"

namespace Processor {

std::vector<ChatMute> LoadChatMutes(db::connection& main_db, std::int64_t owner_id)
{
    std::vector<ChatMute> mutes;
    Stores::ForEachRow(main_db,
                       "select target_type, target_key from chat_mutes where owner_id = ? order by target_type, "
                       "target_key",
                       {static_cast<long long>(owner_id)},
                       [&](db::query& q) { mutes.push_back({q.get_string(0), q.get_string(1)}); });
    return mutes;
}

}  // namespace Processor

namespace Processor {

bool SetChatMute(db::connection& main_db, std::int64_t owner_id, std::string_view target_type,
                 std::string_view target_key, bool muted, std::int64_t now)
{
    Stores::Write w(main_db);
    if (muted)
        w.Step("mute",
               "insert or replace into chat_mutes (owner_id, target_type, target_key, updated_at) values (?, ?, ?, ?)",
               {static_cast<long long>(owner_id), target_type, target_key, static_cast<long long>(now)});
    else
        w.Step("unmute", "delete from chat_mutes where owner_id = ? and target_type = ? and target_key = ?",
               {static_cast<long long>(owner_id), target_type, target_key});
    return w.Commit();
}

ChatMuteLookup::ChatMuteLookup(db::connection& main_db) : q_(std::make_unique<db::query>(main_db))
{
    ready_ = q_->prepare("select 1 from chat_mutes where owner_id = ? and target_type = ? and target_key = ? "
                         "limit 1") == db::result::ok;
}

ChatMuteLookup::~ChatMuteLookup() = default;

bool ChatMuteLookup::Muted(std::int64_t owner_id, std::string_view target_type, std::string_view target_key)
{
    // A statement that could not be prepared in the constructor answers "not muted" here, before
    // it is touched.
    if (!ready_)
        return false;
    // SQLite takes no new bindings on a statement that has been stepped and not reset, so the
    // previous question is cleared first.
    q_->reset();
    // No row, a failed bind and a failed read all come out as false.
    return Stores::Bind(*q_, {static_cast<long long>(owner_id), target_type, target_key}) &&
           Stores::ReadRow(*q_, [](db::query&) {}) == Stores::Lookup::found;
}

}  // namespace Processor
