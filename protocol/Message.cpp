/*
 * Converts chat records between a JSON object and Message, and classifies a message by the JSON
 * held in its text. Both reading entry points run the same ReadMessage template, where the
 * constness of the map decides whether strings are copied or moved out. Writing goes from
 * Serialize through SerializeTo into a Writer that appends to the caller's string. The transcript
 * answer is remembered inside the record, and neither reading nor writing resets it.
 */
#include "protocol/Message.h"

#include <spdlog/spdlog.h>

#include "foundation/Log.h"
#include "protocol/detail/MessageRead.h"
#include "protocol/detail/WireExtra.h"

namespace Proto {

using namespace detail;

namespace {

using detail::Json;

// The "type" member of a text holding a JSON object; empty when the text is anything else or the
// member is missing or not a string. Never throws.
std::string TextObjectType(std::string_view text)
{
    if (text.empty())
        return {};
    Json doc = ParseOutsideJson(text);
    if (!doc.is_object())  // also a text that did not parse (discarded)
        return {};
    // Find returns a pointer into doc, which dies with this function, so the string has to be
    // returned as a copy.
    const Json* type = detail::Find(doc, kType);
    if (!type || !type->is_string())
        return {};
    return type->get<std::string>();
}

}  // namespace

// Takes call_duration before call_result, the reverse of the order used for reading and writing.
// The two cache flags keep their defaults, so the first IsTranscriptMessage call examines the
// text.
Message::Message(std::string_view guid, std::int64_t dt, MessageType type, std::int64_t author_id,
                 std::string_view author_name, std::int64_t sender_id, std::string_view sender_name,
                 std::int64_t subscriber_id, std::string_view subscriber_name,
                 std::string_view conference_tag, std::string_view conference_name,
                 MessageStatus status, std::string_view text, std::int32_t call_duration,
                 CallResult call_result, std::string_view preview, std::string_view data,
                 std::string_view url)
    : guid(guid), dt(dt), type(type), author_id(author_id), author_name(author_name),
      sender_id(sender_id), sender_name(sender_name), subscriber_id(subscriber_id),
      subscriber_name(subscriber_name), conference_tag(conference_tag),
      conference_name(conference_name), status(status), text(text), call_duration(call_duration),
      call_result(call_result), preview(preview), data(data), url(url)
{
}

namespace {

// The keys in the order the fields are read.
constexpr detail::KeyTable<18> kReadKeys({kGuid, kDt, kType, kAuthorId, kAuthorName, kSenderId, kSenderName,
                                         kSubscriberId, kSubscriberName, kConferenceTag, kConferenceName, kStatus,
                                         kText, kCallResult, kCallDuration, kPreview, kData, kUrl});

// Map is JsonMap or const JsonMap, and Lookup yields matching pointers that select the moving or
// copying TakeString. An absent optional key leaves the field as it was, so reading into a used
// record merges. A type error escapes midway: fields read before it stay assigned and, with a
// mutable map, their strings are already gone from the object.
template <class Map>
bool ReadMessage(Message& m, Map& obj)
{
    try {
        // v[i] belongs to entry i of kReadKeys, so a key inserted in the middle of that table
        // shifts every index after it.
        const auto v = kReadKeys.Lookup(obj);
        // Checked before anything is assigned, so a missing guid leaves m untouched. The
        // std::out_of_range is not a parse_error and passes the handler below.
        if (!v[0])
            detail::ThrowKeyNotFound();  // "guid" is required
        detail::TakeString(v[0], m.guid);
        detail::TakeNumber(v[1], m.dt);
        // Going through unsigned 32 bits keeps the low bits: -1 becomes 4294967295 and the cast to
        // the signed enumeration gives -1 again; 14.9 gives 14 and true gives 1.
        detail::TakeEnum<std::uint32_t>(v[2], m.type);
        detail::TakeNumber(v[3], m.author_id);
        detail::TakeString(v[4], m.author_name);
        detail::TakeNumber(v[5], m.sender_id);
        detail::TakeString(v[6], m.sender_name);
        detail::TakeNumber(v[7], m.subscriber_id);
        detail::TakeString(v[8], m.subscriber_name);
        detail::TakeString(v[9], m.conference_tag);
        detail::TakeString(v[10], m.conference_name);
        detail::TakeEnum<std::uint32_t>(v[11], m.status);
        detail::TakeString(v[12], m.text);
        detail::TakeEnum<std::uint32_t>(v[13], m.call_result);
        // A 32-bit field, so true is accepted as 1, whereas the 64-bit dt and id fields raise on a
        // boolean.
        detail::TakeNumber(v[14], m.call_duration);
        detail::TakeString(v[15], m.preview);
        detail::TakeString(v[16], m.data);
        detail::TakeString(v[17], m.url);
    } catch (const Json::parse_error& e) {
        // Reading a parsed object does not raise it; kept so that a future text field fails the
        // same way as every other record.
        Common::ErrorLog()->critical("proto::message :: error parse json (byte: {0}, what: {1})", e.byte,
                                     detail::ParseErrorText(e));
        return false;
    }
    return true;
}

}  // namespace

bool Message::Parse(const JsonMap& obj)
{
    return ReadMessage(*this, obj);
}

namespace detail {
// The non-const map makes ReadMessage move strings out, so the caller must not rely on the
// object's string members afterwards; numbers stay in place.
bool ParseMessage(Message& message, JsonMap& obj)
{
    return ReadMessage(message, obj);
}
}  // namespace detail

// Appends without clearing out. Skipped defaults come back only when the text is read into a fresh
// record. With guid "a", type 14 and the rest at defaults, the result is {"guid":"a","type":14}.
void Message::SerializeTo(std::string& out) const
{
    out += '{';
    // The writer tracks commas for one object only, so each call needs its own, even when out
    // already holds other records.
    detail::Writer w(out);
    // Written even when empty, because ReadMessage refuses an object without it.
    w.Str(kGuid, guid);
    if (dt != 0)
        w.Int(kDt, dt);
    if (type != MessageType{})
        w.Int(kType, static_cast<std::int32_t>(type));
    if (author_id != 0)
        w.Int(kAuthorId, author_id);
    if (!author_name.empty())
        w.Str(kAuthorName, author_name);
    if (sender_id != 0)
        w.Int(kSenderId, sender_id);
    if (!sender_name.empty())
        w.Str(kSenderName, sender_name);
    if (subscriber_id != 0)
        w.Int(kSubscriberId, subscriber_id);
    if (!subscriber_name.empty())
        w.Str(kSubscriberName, subscriber_name);
    if (!conference_tag.empty())
        w.Str(kConferenceTag, conference_tag);
    if (!conference_name.empty())
        w.Str(kConferenceName, conference_name);
    if (status != MessageStatus{})
        w.Int(kStatus, static_cast<std::int32_t>(status));
    if (!text.empty())
        w.Str(kText, text);
    // The result before the duration: the order clients have always received.
    if (call_result != CallResult{})
        w.Int(kCallResult, static_cast<std::int32_t>(call_result));
    if (call_duration != 0)
        w.Int(kCallDuration, call_duration);
    if (!preview.empty())
        w.Str(kPreview, preview);
    if (!data.empty())
        w.Str(kData, data);
    if (!url.empty())
        w.Str(kUrl, url);
    out += '}';
}

std::string Message::Serialize() const
{
    std::string out;
    // Only an estimate: escaping, the ids and the strings not counted here can still make the
    // buffer grow.
    out.reserve(64 + guid.size() + text.size() + author_name.size() + sender_name.size());
    SerializeTo(out);
    return out;
}

void Message::Clear()
{
    *this = Message();
}

bool IsTranscriptMessageText(std::string_view text)
{
    return TextObjectType(text) == kTranscript;
}

// Writes the mutable cache through a const reference, so threads sharing a record need their own
// locking. After text is assigned or parsed anew, the old answer stands until transcript_cached is
// reset, for instance by Clear.
bool IsTranscriptMessage(const Message& message)
{
    if (!message.transcript_cached) {
        message.is_transcript = IsTranscriptMessageText(message.text);
        message.transcript_cached = true;
    }
    return message.is_transcript;
}

bool IsReactionMessageText(std::string_view text)
{
    const std::string type = TextObjectType(text);
    return type == kReaction || type == kConferenceReaction;
}

bool IsReactionMessage(const Message& message)
{
    // The type is compared first, so the text of other messages is not parsed at all.
    return message.type == MessageType::Reaction && IsReactionMessageText(message.text);
}

}  // namespace Proto
