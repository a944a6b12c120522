/*
 * Settles the question in steps, each asked only if the one before found nothing to decide by: the
 * noted founder, any message at all, the newest stored founder, and last a message by the user
 * himself. A failed read at any step refuses the tag.
 */
#include "hub/conference/TagHistory.h"

#include "foundation/Db.h"
#include "hub/stores/ChatHistoryStore.h"
#include "hub/stores/ConferenceAdminStore.h"
#include "hub/stores/Databases.h"

namespace Processor {

bool MayTakeTag(const DatabasePaths& db, std::string_view tag, std::int64_t founder_id)
{
    using Stores::Lookup;
    db::connection history(db::dbms::sqlite, db.history);
    ConfigureHistoryConnection(history);
    std::int64_t noted = 0;
    switch (ChatHistoryStore::ConversationFounder(history, tag, noted)) {
    case Lookup::found:
        return noted == founder_id;
    case Lookup::failed:
        return false;
    case Lookup::none:
        break;
    }
    // One comparison covers two outcomes: no message frees the tag, a failed read refuses it.
    if (const Lookup written = ChatHistoryStore::MessageUnder(history, tag); written != Lookup::found)
        return written == Lookup::none;
    // Written by an older server, which noted no founder.
    std::int64_t stored = 0;
    switch (ConferenceAdminStore(db.main).NewestFounder(tag, stored)) {
    case Lookup::found:
        return stored == founder_id;
    case Lookup::failed:
        return false;
    case Lookup::none:
        break;
    }
    // A failed read is not `found`, so it refuses as well.
    return ChatHistoryStore::MessageUnder(history, tag, founder_id) == Lookup::found;
}

}  // namespace Processor
