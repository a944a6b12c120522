#pragma once
// One chat item: a text message, typing notice, reaction, edit, deletion, read receipt or
// transcript fragment, private between two users or posted into a conference.
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/Json.h"

namespace Proto {

// Kinds of message the hub gives a meaning; every other value is stored and relayed unchanged.
enum class MessageType : std::int32_t {
    Undefined = 0,  // a new message of this type is neither stored nor delivered
    Typing = 11,    // never stored; must carry MessageStatus::Typing
    Reaction = 14   // a reaction when its text is also a reaction object
};

enum class MessageStatus : std::int32_t {
    New = 0,
    Typing = 1,     // the status a typing notice carries
    Stored = 2,     // stored, not yet delivered to the addressee
    Delivered = 3,
    Read = 4,       // a read receipt for the message with this guid
    Edited = 5,     // the stored text is replaced
    Deleted = 6     // the stored text, preview and link are emptied
};

// Carried and stored, never interpreted.
enum class CallResult : std::int32_t {};

class Message {
public:
    Message() = default;
    Message(std::string_view guid, std::int64_t dt, MessageType type, std::int64_t author_id,
            std::string_view author_name, std::int64_t sender_id, std::string_view sender_name,
            std::int64_t subscriber_id, std::string_view subscriber_name,
            std::string_view conference_tag, std::string_view conference_name, MessageStatus status,
            std::string_view text, std::int32_t call_duration, CallResult call_result,
            std::string_view preview, std::string_view data, std::string_view url);

    // Reads the fields from one JSON object; "guid" is required (std::out_of_range when missing),
    // a value of the wrong JSON type raises the library's type error. Leaves the cache alone.
    bool Parse(const JsonMap& obj);
    // The object text, "guid" always, every other key only when it is not 0 or empty.
    std::string Serialize() const;
    // Appends the object text to out.
    void SerializeTo(std::string& out) const;
    // Every field back to its default, the cache included.
    void Clear();

    std::string guid;
    std::int64_t dt = 0;
    MessageType type = MessageType::Undefined;
    std::int64_t author_id = 0;
    std::string author_name;
    std::int64_t sender_id = 0;
    std::string sender_name;
    std::int64_t subscriber_id = 0;
    std::string subscriber_name;
    std::string conference_tag;
    std::string conference_name;
    MessageStatus status = MessageStatus::New;
    std::string text;
    std::int32_t call_duration = 0;
    CallResult call_result{};
    std::string preview;
    std::string data;
    std::string url;
    // Set by IsTranscriptMessage: whether the text was examined, and the outcome.
    mutable bool transcript_cached = false;
    mutable bool is_transcript = false;
};

// The text is a JSON object whose "type" member is the string "transcript".
bool IsTranscriptMessageText(std::string_view text);
// IsTranscriptMessageText of the message's text, examined once per record and then cached.
bool IsTranscriptMessage(const Message& message);
// The text is a JSON object whose "type" is "zv.reaction.v1" or "zv.conference.reaction.v1".
bool IsReactionMessageText(std::string_view text);
// A message of type 14 whose text is a reaction object; not cached.
bool IsReactionMessage(const Message& message);

}  // namespace Proto
