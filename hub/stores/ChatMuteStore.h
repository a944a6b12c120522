#pragma once
// The chat mutes of main.db (chat_mutes): what a user has silenced.
#include <cstdint>
#include <memory>
#include <string_view>
#include <string>
#include <vector>

namespace db {
class connection;
class query;
}

namespace Processor {

struct ChatMute {
    std::string target_type;  // "contact" or a conference's
    std::string target_key;
};

// The owner's mutes, ordered by target type, then key; read on the caller's connection.
std::vector<ChatMute> LoadChatMutes(db::connection& main_db, std::int64_t owner_id);

}  // namespace Processor

namespace Processor {

// Sets (muted) or clears the owner's mute of one chat in its own transaction; false when it could
// not be written.
bool SetChatMute(db::connection& main_db, std::int64_t owner_id, std::string_view target_type,
                 std::string_view target_key, bool muted, std::int64_t now);

// Whether owners muted chats, with one statement prepared for many questions. A lookup that
// cannot run counts as not muted.
class ChatMuteLookup {
public:
    explicit ChatMuteLookup(db::connection& main_db);
    ~ChatMuteLookup();
    bool Muted(std::int64_t owner_id, std::string_view target_type, std::string_view target_key);

private:
    std::unique_ptr<db::query> q_;
    bool ready_ = false;
};

}  // namespace Processor
