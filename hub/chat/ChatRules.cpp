/*
 * Decides what an incoming chat message may do to the history, working only from its arguments,
 * with no state shared between calls. PlanWrite is the centre: it looks at the row stored under
 * the message's guid, has ActionFor turn the status into an action, then has MayChange test the
 * sender against that row. Deletion rights are a separate question, answered by MayDelete. The
 * remaining functions measure messages and build chat keys and mute targets.
 */
#include "hub/chat/ChatRules.h"

#include <cerrno>
#include <cstdlib>

#include "hub/stores/ChatHistoryStore.h"

namespace Processor::ChatRules {

using Proto::MessageStatus;

Proto::MessageStatus StatusToWrite(const Proto::Message& m, bool recipient_online)
{
    if (Proto::IsTranscriptMessage(m))
        return MessageStatus::Read;
    if (m.status <= MessageStatus::Delivered)
        return !m.conference_tag.empty() || recipient_online ? MessageStatus::Delivered : MessageStatus::Stored;
    return m.status;
}

HistoryAction ActionFor(Proto::MessageStatus status, bool transcript)
{
    if (status == MessageStatus::Deleted)
        return HistoryAction::Delete;
    // A transcript is stored as Read from the start, so for it that status carries text and must
    // fall through to Update.
    if (status == MessageStatus::Read && !transcript)
        return HistoryAction::Receipt;
    if (status == MessageStatus::Edited)
        return HistoryAction::Edit;
    return HistoryAction::Update;
}

bool MayChange(HistoryAction action, const StoredMessageHead& stored, const Proto::Message& m)
{
    switch (action) {
    case HistoryAction::Delete:
        // Passes for everyone: the caller must have applied MayDelete first.
        return true;
    case HistoryAction::Receipt:
        // For a private message from 5 to 9, a receipt sent by 9 passes and one sent by 5 does
        // not.
        return stored.conference_tag.empty() ? m.sender_id == stored.subscriber_id
                                             : m.conference_tag == stored.conference_tag;
    case HistoryAction::Edit:
    case HistoryAction::Update:
        return m.sender_id == stored.sender_id;
    case HistoryAction::Insert:
    case HistoryAction::Refused:
    case HistoryAction::Gone:
    case HistoryAction::MissingTarget:
        break;
    }
    return false;
}

bool TakesText(HistoryAction action)
{
    return action == HistoryAction::Edit || action == HistoryAction::Update;
}

bool HasTarget(const Proto::Message& m)
{
    return m.type != Proto::MessageType::Undefined && m.sender_id >= 1 &&
           (!m.conference_tag.empty() || m.subscriber_id >= 1);
}

std::size_t MessageBytes(const Proto::Message& m)
{
    return m.guid.size() + m.author_name.size() + m.sender_name.size() + m.subscriber_name.size() +
           m.conference_tag.size() + m.conference_name.size() + m.text.size() + m.preview.size() + m.data.size() +
           m.url.size();
}

HistoryAction PlanWrite(const Proto::Message& m, Proto::MessageStatus status, const StoredMessageHead* stored)
{
    if (!stored)
        return HasTarget(m) ? HistoryAction::Insert : HistoryAction::MissingTarget;
    const HistoryAction action = ActionFor(status, Proto::IsTranscriptMessage(m));
    // Tested before the deleted check, so a stranger writing over a deleted message gets Refused,
    // not Gone.
    if (!MayChange(action, *stored, m))
        return HistoryAction::Refused;
    // A deleted message stays deleted: what it said, and the files it shared, never come back.
    return stored->status == MessageStatus::Deleted && TakesText(action) ? HistoryAction::Gone : action;
}

std::string ConferenceChatKey(std::string_view tag)
{
    return "conf:" + std::string(tag);
}

std::string ContactChatKey(std::int64_t id)
{
    return "dm:" + std::to_string(id);
}

bool MayDelete(const StoredMessageHead& stored, std::string_view requested_tag, const DeleteRights& who)
{
    if (stored.conference_tag != requested_tag)
        return false;
    if (who.user == stored.author_id || who.user == stored.sender_id)
        return true;
    // Founder and moderator rights stop here for private messages, whose tag is empty.
    if (stored.conference_tag.empty())
        return false;
    return who.user == who.founder || (who.moderator && Proto::IsTranscriptMessageText(stored.text));
}

MuteTarget NormaliseMuteTarget(std::string_view type, std::string_view key, std::int64_t owner)
{
    MuteTarget t{std::string(type), std::string(key), {}, false};
    if (type == "contact") {
        const std::string text(key);
        char* end = nullptr;
        // strtoll sets errno on overflow but does not clear it on success, so an old error would
        // spoil the test below.
        errno = 0;
        const long long n = std::strtoll(text.c_str(), &end, 10);
        if (end != text.c_str() && errno == 0) {
            // "007" becomes "7", so both spellings share "dm:7"; "12abc" becomes "12" but stays
            // invalid.
            t.key = std::to_string(n);
            t.valid = *end == '\0' && n >= 1 && n != owner;
        }
    } else if (type == "conference") {
        t.valid = !key.empty() && key.size() <= 128 && key.find('\0') == std::string_view::npos;
    }
    // Filled in for invalid targets too, so check valid before using it.
    t.chat_key = (type == "contact" ? "dm:" : "conf:") + t.key;
    return t;
}

}  // namespace Processor::ChatRules
