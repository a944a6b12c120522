/*
 * Stores batches of chat messages and passes them on to live sessions, and answers requests for
 * stored history. Delivery writes a message first, then sorts its copies into three collections
 * (notices, deliveries, read receipts), which are sent after the loop has gone through the batch.
 * LoadMessages passes the rows it reads through one callback that shapes them for the reader,
 * writes the reply, and then tells the senders of waiting messages that these have arrived. Both
 * end in Packs, which groups copies by recipient and shares the serialised text between recipients
 * whose copies have the same sources.
 */
#include "hub/chat/IMManager.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <spdlog/spdlog.h>

#include "foundation/Db.h"
#include "hub/chat/ChatRules.h"
#include "hub/chat/TagHistory.h"
#include "seam/IWSSession.h"
#include "state/ClientContainer.h"
#include "state/ConferenceContainer.h"
#include "state/UserList.h"
#include "hub/stores/ChatHistoryStore.h"
#include "protocol/CmdChat.h"

namespace Processor {

using Proto::Message;
using Proto::MessageStatus;
using Proto::MessageType;

// Slot i of packs_, keys_ and sources_ describes the same recipient, and index_ maps a recipient's
// id to that slot, so the three vectors must grow together. Send uses the object up: it moves the
// source lists out and changes the messages in place, so an instance is filled, sent once and
// dropped.
class IMManager::Packs {
public:
    // `source` names where the copy came from (which message, which kind of copy): packs made of
    // the same sources have the same text on the wire, which is then serialised once.
    void Add(std::int64_t key, Message message, int source)
    {
        // The size before the insertion is the slot the new pack is about to take. Keys 7, 9, 7
        // give slots 0 and 1, and the third call finds slot 0 again.
        const auto [it, added] = index_.try_emplace(key, packs_.size());
        if (added) {
            packs_.emplace_back();
            keys_.push_back(key);
            sources_.emplace_back();
        }
        packs_[it->second].messages.push_back(std::move(message));
        sources_[it->second].push_back(source);
    }

    // Each pack's text, after `prepare` has set up its messages for the wire, to every live
    // command session of its recipient.
    template <class Prepare>
    void Send(ClientContainer& clients, Prepare prepare)
    {
        // Keyed by the whole source list: two members who both got messages 0 and 1 of a batch
        // have the list {0, 4} and share one text, while a member who got just message 1 has {4}
        // and needs his own.
        std::map<std::vector<int>, std::string> texts;
        for (size_t i = 0; i < packs_.size(); ++i) {
            std::vector<SessionPtr> sessions = clients.GetCommandSessions(keys_[i]);
            // Recipients without a live session are passed over before the serialising, so a pack
            // nobody can receive costs none.
            if (sessions.empty())
                continue;
            auto [text, added] = texts.try_emplace(std::move(sources_[i]));
            // Only the first pack with a given source list is prepared and serialised. `prepare`
            // must therefore remove whatever differs between recipients of the same sources, or
            // the later ones would get the first one's values.
            if (added) {
                for (auto& m : packs_[i].messages)
                    prepare(m);
                text->second = packs_[i].Serialize();
            }
            // The session gets a copy because the stored text may still be needed for further
            // sessions and packs.
            for (const auto& session : sessions)
                session->write(std::string(text->second));
        }
    }

private:
    std::vector<Proto::DELIVERY_MESSAGES::Command> packs_;
    std::vector<std::int64_t> keys_;
    std::vector<std::vector<int>> sources_;
    std::unordered_map<std::int64_t, size_t> index_;
};

namespace {

long long Now()
{
    return static_cast<long long>(std::time(nullptr));
}

// Leaves the guid, ids, status and time in place, so the receiver can still tell which message was
// deleted.
void EmptyContent(Message& m)
{
    m.text.clear();
    m.preview.clear();
    m.url.clear();
}

void LogWriteFailure(spdlog::logger& log, const Message& m, const HistoryWrite& w)
{
    // Tested before the general refusal, which would otherwise report a deleted message as a wrong
    // sender or recipient.
    if (w.refused && w.stage == "deleted") {
        log.error("IM history write refused, the message is deleted (guid: {0}, sender_id: {1}, status: {2})", m.guid,
                  m.sender_id, static_cast<int>(m.status));
        return;
    }
    if (w.refused) {
        log.error("IM history write refused, not the stored sender or recipient (guid: {0}, "
                                  "sender_id: {1}, status: {2}) [SECURITY ALERT!]",
                                  m.guid, m.sender_id, static_cast<int>(m.status));
        return;
    }
    log.error("IM history write failed (guid: {0}, stage: {1}, result: {2}, error: {3})", m.guid,
                              w.stage, w.result, w.error);
}

}  // namespace

// The three containers are held by reference and must outlive this object.
IMManager::IMManager(ClientContainer& clients, ConferenceContainer& conferences, UserList& users,
                     std::shared_ptr<spdlog::logger> error_log, std::string history_db)
    : clients_(clients),
      conferences_(conferences),
      users_(users),
      error_log_(std::move(error_log)),
      history_db_(std::move(history_db))
{
}

IMManager::~IMManager() = default;

// A message whose write fails is logged and gets no copies, while the rest of the batch goes on.
// Nothing is sent until the loop is over, so a recipient of several messages gets them in one pack
// per kind.
void IMManager::Delivery(const Proto::DELIVERY_MESSAGES::Command& command,
                         const std::vector<std::vector<std::string>>* shares)
{
    static const std::vector<std::string> kNone;
    Packs notices, deliveries, readeds;
    // Read once, so the copies and notices of one batch carry the same time.
    const long long now = Now();

    // The recipient's copy: the time of delivery, the names, no content once deleted.
    const auto delivery_copy = [&](const Message& m) {
        Message c = m;
        c.dt = now;
        c.author_name = users_.GetName(m.author_id);
        c.sender_name = users_.GetName(m.sender_id);
        if (c.status == MessageStatus::Deleted)
            EmptyContent(c);
        return c;
    };
    // Where each copy comes from: the message's place in the batch and the kind of copy.
    int at = 0;
    // The factor 4 leaves room for kinds 0 to 3: conference copy, private copy, sender's notice,
    // read receipt. Message 2 as a private copy gives 2 * 4 + 1 = 9, which no other pair yields. A
    // fifth kind would need a larger factor.
    const auto source = [&at](int kind) { return at * 4 + kind; };
    const auto to_conference = [&](const Message& m, bool typing) {
        // Raised for typing events too: they are never stored, only this copy changes.
        Message c = delivery_copy(m);
        if (c.status <= MessageStatus::Stored)
            c.status = MessageStatus::Delivered;
        for (const auto& member : conferences_.GetMembers(m.conference_tag)) {
            // The typist is left out of his own typing event, whereas a stored message does come
            // back to its sender as a member.
            if (typing && member.client_id == m.sender_id)
                continue;
            Message mine = c;
            mine.subscriber_id = member.client_id;
            deliveries.Add(member.client_id, std::move(mine), source(0));
        }
    };
    // A private typing event needs a real recipient other than the typist; otherwise it is dropped
    // without a trace.
    const auto typing = [&](const Message& m) {
        if (!m.conference_tag.empty())
            to_conference(m, true);
        else if (m.subscriber_id >= 1 && m.subscriber_id != m.sender_id)
            deliveries.Add(m.subscriber_id, delivery_copy(m), source(1));
    };
    // The sender's notice keeps the message as it came, without looked-up names, and takes over
    // the status that was written. `set_time` replaces the message's own time with that of the
    // batch.
    const auto notice = [&](const Message& m, MessageStatus status, bool set_time) {
        Message c = m;
        c.status = status;
        if (status == MessageStatus::Deleted)
            EmptyContent(c);
        if (set_time)
            c.dt = now;
        notices.Add(m.sender_id, std::move(c), source(2));
    };

    const auto& messages = command.messages;
    // A batch of nothing but typing events needs no history, so no database connection is opened
    // for it.
    if (!messages.empty() &&
        std::all_of(messages.begin(), messages.end(), [](const Message& m) { return ChatRules::IsTyping(m); })) {
        for (const auto& m : messages) {
            typing(m);
            ++at;
        }
    } else {
        db::connection con(db::dbms::sqlite, history_db_);
        ConfigureHistoryConnection(con);
        for (const auto& m : messages) {
            // The loop body leaves through several `continue` statements. Counting in a destructor
            // moves `at` on along each of those paths, which keeps it in step with `shares` and
            // with the source numbers.
            struct Next {
                int& at;
                ~Next() { ++at; }
            } next{at};
            if (ChatRules::IsTyping(m)) {
                typing(m);
                continue;
            }
            // Presence is asked for private messages with a valid recipient; a conference message
            // passes false.
            const bool online = m.conference_tag.empty() && m.subscriber_id >= 1 && clients_.IsOnline(m.subscriber_id);
            const MessageStatus status = ChatRules::StatusToWrite(m, online);
            // A conference message notes the founder of the conference it is written in.
            const std::int64_t founder =
                m.conference_tag.empty() ? 0 : conferences_.GetConferenceFounder(m.conference_tag);
            const auto i = static_cast<size_t>(at);
            // Both branches are lvalues of the same type, so this binds to the caller's list or to
            // kNone without a copy. A `shares` shorter than the batch counts as no files for the
            // remaining messages.
            const std::vector<std::string>& shared = shares && i < shares->size() ? (*shares)[i] : kNone;
            const HistoryWrite w = ChatHistoryStore::Write(con, m, status, ChatRules::PlanWrite, founder, shared);
            if (!w.ok) {
                LogWriteFailure(*error_log_, m, w);
                continue;
            }
            const bool transcript = Proto::IsTranscriptMessage(m);
            // A transcript with status Read is not a receipt, so conference members still get it.
            // A plain read mark in a conference is stored but not fanned out.
            const bool receipt = status == MessageStatus::Read && !transcript;
            if (!m.conference_tag.empty()) {
                if (!receipt)
                    to_conference(m, false);
                continue;
            }
            if (transcript || status == MessageStatus::Read) {
                // The copy goes to the sender the history has under this guid, not to the
                // sender_id in the command. When no sender is found, nobody is told.
                if (const auto sender = ChatHistoryStore::PrivateSender(con, m.guid)) {
                    Message c = m;
                    c.sender_id = *sender;
                    readeds.Add(*sender, std::move(c), source(3));
                }
                continue;
            }
            // Read was dealt with above, so this covers the statuses before it, which take the
            // batch time, and edits and deletions, which keep the time they came with.
            if (status < MessageStatus::Read)
                notice(m, status, true);
            else if (status == MessageStatus::Edited || status == MessageStatus::Deleted)
                notice(m, status, false);
            // Added whether or not the recipient is online: Send skips those without sessions, and
            // LoadMessages hands them the stored message later.
            deliveries.Add(m.subscriber_id, delivery_copy(m), source(1));
        }
    }

    notices.Send(clients_, [](Message&) {});
    // On the wire subscriber_id names the chat partner as the recipient sees it: a message from 5
    // to 8 reaches 8 with subscriber_id 5. Zero for conferences removes the member's id, which
    // lets the members share one text.
    deliveries.Send(clients_, [](Message& m) { m.subscriber_id = m.conference_tag.empty() ? m.sender_id : 0; });
    readeds.Send(clients_, [](Message& m) { m.sender_id = 0; });
}

// from_dt 0 with a limit asks for a page of one chat, from_dt 0 with latest_per_chat for the
// newest message of the chats, and the rest is a plain delta. Pages and latest messages are
// collected and reversed; the delta is streamed.
void IMManager::LoadMessages(const Session& session, const Proto::LOAD_MESSAGES::Command& request)
{
    const std::int64_t me = clients_.GetId(session);
    const std::uint32_t page_size = std::clamp<std::uint32_t>(request.limit, 1, 100);
    const std::vector<std::string> tags = conferences_.GetMembersConferences(me);
    db::connection con(db::dbms::sqlite, history_db_);
    ConfigureHistoryConnection(con);
    // The conversation of each of his conferences: its founder's under its tag.
    std::vector<ConferenceChat> conversations;
    conversations.reserve(tags.size());
    for (const std::string& tag : tags)
        conversations.push_back(ConversationOf(con, tag, conferences_.GetConferenceFounder(tag)));
    const bool paged = request.from_dt == 0 && request.limit != 0;
    const bool latest = request.from_dt == 0 && request.latest_per_chat != 0;

    // A plain delta may be long: its rows are read oldest first and written straight into the
    // reply, never held as records.
    const bool streaming = !paged && !latest;
    Proto::DELIVERY_MESSAGES::Writer writer;
    std::vector<Message> out;
    std::vector<Message> to_mark;  // waiting private messages addressed to me, as stored
    std::unordered_set<std::string> chats;
    Proto::DELIVERY_MESSAGES::HistoryPage page;
    page.request_id = request.request_id;

    // Returns false once a page is full, and true for kept and skipped rows alike.
    const auto take = [&](Message& row) {
        // Page is asked for one row more than fits. With a limit of 20 the 21st row sets has_more
        // and is not kept.
        if (paged && out.size() >= page_size) {
            page.has_more = true;
            return false;
        }
        const MessageStatus stored = row.status;
        // The first suitable row of a chat wins, so rows must arrive newest first. The insertion
        // stands last in the condition, so a deleted, transcript or reaction row does not use up
        // its chat's place.
        if (latest) {
            std::string key = !row.conference_tag.empty()
                                  ? ChatRules::ConferenceChatKey(row.conference_tag)
                                  : ChatRules::ContactChatKey(row.sender_id == me ? row.subscriber_id : row.sender_id);
            if (stored == MessageStatus::Deleted || Proto::IsTranscriptMessageText(row.text) ||
                Proto::IsReactionMessageText(row.text) || !chats.insert(std::move(key)).second)
                return true;
        }
        row.author_name = users_.GetName(row.author_id);
        row.sender_name = users_.GetName(row.sender_id);
        if (!row.conference_tag.empty())
            row.conference_name = conferences_.GetConferenceName(row.conference_tag);
        // The sender's notice is made from the built message (names included), as stored otherwise.
        if (stored == MessageStatus::Deleted)
            EmptyContent(row);
        else if (row.conference_tag.empty() && stored <= MessageStatus::Stored && row.subscriber_id == me)
            to_mark.push_back(row);
        // Done after the copy into to_mark, which must keep the stored status and recipient for
        // the later write.
        if (stored <= MessageStatus::Delivered)
            row.status = MessageStatus::Delivered;
        // Turned into the chat partner. For reader 8, a row from 5 to 8 becomes 5, and a row from
        // 8 to 5 stays 5.
        row.subscriber_id = !row.conference_tag.empty() ? 0 : row.subscriber_id == me ? row.sender_id : row.subscriber_id;
        if (streaming)
            writer.Add(row);
        else
            out.push_back(std::move(row));
        return true;
    };

    // Exactly one of contact and conference tag must be given. Any other combination leaves
    // `valid` false, and the reply is an empty page.
    if (paged) {
        ChatSelector chat;
        chat.me = me;
        bool valid = false;
        if (request.contact_id == 0 && !request.conference_tag.empty()) {
            page.chat_key = ChatRules::ConferenceChatKey(request.conference_tag);
            chat.conference_tag = request.conference_tag;
            // Searching his own conferences doubles as the access check: a tag he is not a member
            // of yields no rows.
            const auto mine = std::find_if(conversations.begin(), conversations.end(),
                                           [&](const ConferenceChat& c) { return c.tag == request.conference_tag; });
            valid = mine != conversations.end();
            if (valid) {
                chat.conference_founder = mine->founder;
                chat.unnoted = mine->unnoted;
            }
        } else if (request.contact_id >= 1 && request.conference_tag.empty()) {
            page.chat_key = ChatRules::ContactChatKey(request.contact_id);
            chat.contact = request.contact_id;
            valid = request.contact_id != me;
        }
        if (valid) {
            chat.before_dt = request.before_dt;
            chat.before_guid = request.before_guid;
            ChatHistoryStore::Page(con, chat, page_size + 1, take);
            page.total_count = ChatHistoryStore::Count(con, chat);
        }
    } else {
        ChatHistoryStore::Delta(con, me, conversations, request.from_dt, take, streaming);
    }

    // Marked after the reading, so a changed row is never met twice by the same scan.
    Packs notices;
    std::size_t notices_made = 0;
    for (auto& m : to_mark) {
        const HistoryWrite w = ChatHistoryStore::Write(con, m, MessageStatus::Delivered, ChatRules::PlanWrite);
        if (!w.ok) {
            LogWriteFailure(*error_log_, m, w);
            continue;
        }
        m.status = MessageStatus::Delivered;
        // A running number gives each notice a source of its own, so packs for different senders
        // cannot be taken for the same text.
        notices.Add(m.sender_id, std::move(m), static_cast<int>(notices_made++));
    }

    // An empty delta writes nothing, but a page is answered even when empty, so the client sees
    // its request_id come back.
    if (streaming) {
        if (!writer.empty())
            session->write(writer.Finish());
    } else if (!out.empty() || paged) {
        // The collected rows are newest first; the reply lists them oldest first.
        std::reverse(out.begin(), out.end());
        Proto::DELIVERY_MESSAGES::Command reply;
        reply.messages = std::move(out);
        page.count = reply.messages.size();
        // Catching here lets the notices below go out even when the reply fails: the messages are
        // already marked in the history.
        try {
            session->write(paged ? reply.Serialize(page) : reply.Serialize());
        } catch (const std::exception& e) {
            error_log_->error("IMManager::LoadMessages :: Can't write the history page (request_id: {0}): {1}",
                                      request.request_id.size() <= 64 ? request.request_id : "<long>", e.what());
        }
    }
    notices.Send(clients_, [](Message&) {});
}

}  // namespace Processor
