#pragma once
// Which conversation a conference under a tag reads. The messages under a tag (in history.db, and
// the attachments they carry) belong to the conversation of the founder of the conference they
// were written in: a conference reads its founder's conversation under its tag alone, so a
// founder who opens his conference again under its tag finds its history, and a conference of
// somebody else under the same tag starts with a history of its own. Messages an older server
// wrote without noting a founder go to a conference whose founder wrote among them (those of a
// stored conference were given its founder when the history took the founder column).
#include <cstdint>
#include <string_view>

#include "hub/stores/ChatHistoryStore.h"

namespace db {
class connection;
}

namespace Processor {

// The conversation of a conference of `founder_id` under `tag` (founder 0: no live conference
// there, which reads none). A failed read leaves out the messages no founder was noted for.
ConferenceChat ConversationOf(db::connection& history, std::string_view tag, std::int64_t founder_id);

}  // namespace Processor
