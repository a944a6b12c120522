#pragma once
// Chat commands: "delivery_messages" (a list of messages, both directions) and "load_messages"
// (a history request).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/Message.h"

namespace Proto::DELIVERY_MESSAGES {

inline constexpr std::string_view NAME = "delivery_messages";

// The "history_page" member that ends the answer to a page request.
struct HistoryPage {
    std::string chat_key;         // "dm:<id>", "conf:<tag>", or empty for an invalid request
    std::uint64_t count = 0;      // messages in this answer
    bool has_more = false;        // the chat holds older messages beyond this page
    std::string request_id;       // the request's own id, returned unchanged
    std::uint64_t total_count = 0;  // the chat's messages that are neither deleted nor reactions
};

class Command {
public:
    Command() = default;
    explicit Command(const std::vector<Message>& messages) : messages(messages) {}
    explicit Command(const Message& message) : messages{message} {}

    // Appends every element of the payload (array elements, object member values, nothing for
    // null) as a message. Only a malformed text is caught (logged, false); an element that is not
    // an object, a message without "guid" or a wrongly typed field raise.
    bool Parse(std::string_view text);
    // {"delivery_messages":[...]}
    std::string Serialize() const;
    // {"delivery_messages":[...],"history_page":{...}}, the page written by the JSON library
    // (keys sorted, its own escaping). Raises the library's type error for invalid UTF-8 in the
    // page's texts.
    std::string Serialize(const HistoryPage& page) const;

    // The answer to a batch the server did not take (nothing of it stored or delivered): an empty
    // list, which a client that knows no refusal reads as nothing new, followed by
    // "refused":{"error":<why>,"guids":[<the batch's guids, in order>]}, written by the JSON
    // library. The sender may send the batch again.
    std::string SerializeRefusal(std::string_view error) const;

    std::vector<Message> messages;
};

// The same text as Command::Serialize, written one message at a time (for long lists that are
// not worth holding as records).
class Writer {
public:
    void Add(const Message& message);
    bool empty() const { return count_ == 0; }
    std::string Finish();

private:
    std::string out_;
    std::size_t count_ = 0;
};

}  // namespace Proto::DELIVERY_MESSAGES

namespace Proto::LOAD_MESSAGES {

inline constexpr std::string_view NAME = "load_messages";

class Command {
public:
    Command() = default;
    explicit Command(std::uint64_t from_dt) : from_dt(from_dt) {}

    // A payload that is not an object is a request of defaults. Only a malformed text is caught.
    bool Parse(std::string_view text);
    // Written by the JSON library: only the fields that differ from their defaults, keys sorted.
    std::string Serialize() const;

    std::uint64_t from_dt = 0;      // not 0: every message written or changed after that time
    std::uint64_t before_dt = 0;    // page cursor: messages older than this time
    std::string before_guid;        // cursor tie-break within before_dt
    std::int64_t contact_id = 0;    // page of the private chat with this user
    std::string conference_tag;     // page of this conference's chat
    std::uint32_t limit = 0;        // page size; not 0 (with from_dt 0) asks for a page
    std::uint32_t latest_per_chat = 0;  // not 0: only the newest message of each chat
    std::string request_id;         // returned in the history page
};

}  // namespace Proto::LOAD_MESSAGES
