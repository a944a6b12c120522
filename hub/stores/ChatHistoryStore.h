#pragma once
// The chat history of history.db (table messages): one row per message, keyed by the guid the
// sending client chose. Writes go one message per transaction; reads hand rows to a visitor so a
// long history is never held whole. Each caller opens its own connection (OpenHistory).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/stores/Write.h"
#include "protocol/Message.h"

namespace db {
class connection;
}

namespace Processor {

// A connection to the history with the writers' busy timeout (5 s), in the process's one wait for
// a locked file (db::connection::set_busy_timeout): its writes keep their place in the write line.
void ConfigureHistoryConnection(db::connection& con);

// What a stored row says about who may change it.
struct StoredMessageHead {
    std::int64_t author_id = 0;
    std::int64_t sender_id = 0;
    std::int64_t subscriber_id = 0;
    std::string conference_tag;
    std::string text;
    std::int64_t conference_founder = 0;  // of a conference message: its conversation's
    std::int64_t id = 0;                  // the row's
    Proto::MessageStatus status = Proto::MessageStatus::New;
};

// What writing a message over the rows does: one of the four changes of a stored row with the same
// guid, a new row, or nothing (refused: the writer may not change the stored row; gone: the stored
// row is deleted and takes no text again; missing target: a new row without a type, a sender or a
// target).
enum class HistoryAction {
    Delete,   // status 6: content emptied, modify_dt set
    Receipt,  // status 4 (not a transcript): the status rises to 4, never falls
    Edit,     // status 5: the text replaced, modify_dt set
    Update,   // anything else: every field rewritten, the status never lowered
    Insert,
    Refused,
    Gone,
    MissingTarget,
};

// Decides the action from the message, its status and the stored row (nullptr: none).
using HistoryPlan = HistoryAction (*)(const Proto::Message& m, Proto::MessageStatus status,
                                      const StoredMessageHead* stored);

// The outcome of one write: done, refused (stage "not-owner": the writer does not own the stored
// row; "deleted": the stored message is deleted), or failed at the named stage.
struct HistoryWrite {
    bool ok = false;
    bool refused = false;
    std::string stage;
    std::string error;
    int result = 0;
};

// One conference's conversation: the messages under its tag written in conferences of its
// founder, and, with `unnoted`, those written under the tag with no founder noted (by an older
// server).
struct ConferenceChat {
    std::string tag;
    std::int64_t founder = 0;
    bool unnoted = false;
};

// One page of one chat: a conference's (tag, of the founder) or the private chat of two users.
struct ChatSelector {
    std::string conference_tag;  // a conference chat when not empty
    std::int64_t conference_founder = 0;
    bool unnoted = false;  // with the messages no founder was noted for
    std::int64_t me = 0;
    std::int64_t contact = 0;
    std::uint64_t before_dt = 0;  // 0: from the newest
    std::string before_guid;      // with before_dt: (dt, guid) strictly below the cursor
};

class ChatHistoryStore {
public:
    // Stores one message with `status`, inside its own transaction, as `plan` decides from the row
    // stored under its guid: deleted, receipted, edited or fully updated (a status is never
    // lowered by a receipt or full update), inserted, refused ("not-owner", "deleted") or failed
    // ("missing-target"). A conference message inserted or fully updated belongs to the
    // conversation of `founder_id` (the founder of the conference it is written in; 0: none).
    // What a message shares with its conversation (a conference's, or the two users' of a
    // one-to-one message) is written with its text: `shared`, the files it links that its author
    // could read, in place of what it shared before; a deletion shares nothing any more.
    static HistoryWrite Write(db::connection& con, const Proto::Message& message, Proto::MessageStatus status,
                              HistoryPlan plan, std::int64_t founder_id = 0,
                              const std::vector<std::string>& shared = {});

    // Whether a message with no founder noted is stored under the tag (sent by `sender_id` when it
    // is not 0).
    static Stores::Lookup UnnotedMessageUnder(db::connection& con, std::string_view tag, std::int64_t sender_id = 0);
    // Whether a message of the conversation shares the stored content `blob_id`: one that stands
    // (not deleted), whose author could read the file when he wrote it, and whose text still links
    // it.
    static Stores::Lookup LinksTo(db::connection& con, const ConferenceChat& chat, std::string_view blob_id);
    // The same for the one-to-one messages between two users, either of them the sender.
    static Stores::Lookup PairLinksTo(db::connection& con, std::int64_t one, std::int64_t other,
                                      std::string_view blob_id);
    // Notes, for messages an older server wrote, the files each shares (message row id, blob id);
    // those noted already stay. One transaction; false when it failed.
    static bool NoteShares(db::connection& con, const std::vector<std::pair<std::int64_t, std::string>>& shares);

    static std::optional<StoredMessageHead> Find(db::connection& con, std::string_view guid);
    // The stored sender of a private message (nullopt: unknown guid or a conference message).
    static std::optional<std::int64_t> PrivateSender(db::connection& con, std::string_view guid);
    static bool Exists(db::connection& con, std::string_view guid);

    // Rows newest first (dt desc, then guid desc for pages, id desc for deltas); the visitor
    // returns false to stop. A failed query visits nothing.
    using Visitor = std::function<bool(Proto::Message&)>;
    static void Page(db::connection& con, const ChatSelector& chat, std::uint32_t limit, const Visitor& visit);
    // Everything `me` may see: written or changed after from_dt (0: all of it); newest first, or
    // oldest first (the exact reverse).
    static void Delta(db::connection& con, std::int64_t me, const std::vector<ConferenceChat>& chats,
                      std::uint64_t from_dt, const Visitor& visit, bool oldest_first = false);
    // The chat's messages that are neither deleted nor reactions.
    static std::uint64_t Count(db::connection& con, const ChatSelector& chat);
};

}  // namespace Processor
