#pragma once
// The chat mutes of main.db (chat_mutes): what a user has silenced.
#include <cstdint>
#include <string>
#include <vector>

namespace db {
class connection;
}

namespace Processor {

struct ChatMute {
    std::string target_type;  // "contact" or a conference's
    std::string target_key;
};

// The owner's mutes, ordered by target type, then key; read on the caller's connection.
std::vector<ChatMute> LoadChatMutes(db::connection& main_db, std::int64_t owner_id);

}  // namespace Processor
