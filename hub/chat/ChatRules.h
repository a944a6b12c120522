#pragma once
// The rules of chat as pure functions: which status a message is stored with, what writing it
// over a stored row does and who may do it, the chat keys, the mute targets, and who may delete.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hub/stores/ChatHistoryStore.h"
#include "protocol/Message.h"

namespace Processor {

namespace ChatRules {

inline bool IsTyping(const Proto::Message& m)
{
    return m.type == Proto::MessageType::Typing;
}

// The status a message is stored with: 4 for a transcript; a new message (status up to 3) is
// delivered (3) in a conference or to a connected recipient and stored (2) otherwise; any other
// status as it came.
Proto::MessageStatus StatusToWrite(const Proto::Message& m, bool recipient_online);

HistoryAction ActionFor(Proto::MessageStatus status, bool transcript);

// Whether `m` may change the stored row: edits and full updates only by the stored sender; a
// receipt of a private message only from its stored recipient, of a conference message only
// within the same conference; deletions are checked by the caller (they may come from a
// conference's founder or moderator).
bool MayChange(HistoryAction action, const StoredMessageHead& stored, const Proto::Message& m);

// Whether the action writes a stored row's text anew (an edit or a full update).
bool TakesText(HistoryAction action);

// A new row needs a type, a sender and a target (a conference or a recipient).
bool HasTarget(const Proto::Message& m);

// The bytes of every text of the message as its sender wrote it (the guid, the names, the
// conference's tag and name, the text, preview, data and link): what [Chat] MaxMessageBytes bounds.
std::size_t MessageBytes(const Proto::Message& m);

// What writing `m` with `status` does, given the row stored under its guid (none: a new message):
// the action of ActionFor when MayChange allows it, else Refused; Gone for a text written over a
// deleted message (TakesText); Insert for a new message with a target (HasTarget), else
// MissingTarget. ChatHistoryStore::Write takes it as its plan.
HistoryAction PlanWrite(const Proto::Message& m, Proto::MessageStatus status, const StoredMessageHead* stored);

// "conf:<tag>" or "dm:<other user's id>".
std::string ConferenceChatKey(std::string_view tag);
std::string ContactChatKey(std::int64_t id);

// Who may delete a stored message: its author or sender; in a conference also the founder, and a
// moderator for transcripts. The stored and the requested conference must be the same.
struct DeleteRights {
    std::int64_t user = 0;
    std::int64_t founder = -1;    // of the stored conference
    bool moderator = false;       // in the stored conference
};
bool MayDelete(const StoredMessageHead& stored, std::string_view requested_tag, const DeleteRights& who);

// A mute target after normalisation: a contact's key becomes the number's plain decimal text.
struct MuteTarget {
    std::string type;
    std::string key;
    std::string chat_key;
    bool valid = false;
};
MuteTarget NormaliseMuteTarget(std::string_view type, std::string_view key, std::int64_t owner);

}  // namespace ChatRules

}  // namespace Processor
