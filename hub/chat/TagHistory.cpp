/*
 * Builds the selection of messages a conference reads under its tag, looking for messages without
 * a noted founder only when it has a founder itself.
 */
#include "hub/chat/TagHistory.h"

#include "foundation/Db.h"

namespace Processor {

ConferenceChat ConversationOf(db::connection& history, std::string_view tag, std::int64_t founder_id)
{
    ConferenceChat chat;
    chat.tag = tag;
    chat.founder = founder_id >= 1 ? founder_id : -1;
    chat.unnoted = founder_id >= 1 &&
                   ChatHistoryStore::UnnotedMessageUnder(history, tag, founder_id) == Stores::Lookup::found;
    return chat;
}

}  // namespace Processor
