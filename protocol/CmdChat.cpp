/*
 * Writes and reads chat message lists and history requests as JSON text. Message lists are put
 * together by hand: the object and its array are opened, each message appends itself, and the
 * closing brace comes last, which leaves room for a history page or a refusal after the array. The
 * streaming Writer yields the same text one message at a time, while a history request goes
 * through a Json tree. Parsing builds a tree first and then fills the command it is called on.
 */
#include "protocol/CmdChat.h"

#include "protocol/detail/MessageRead.h"
#include "protocol/detail/WireExtra.h"

namespace Proto {

namespace {

using namespace detail;

// Closes the array but leaves the outer object open: two messages give
// {"delivery_messages":[m1,m2] and the caller must append '}', after any further member.
void SerializeList(const std::vector<Message>& messages, std::string& out)
{
    detail::BeginList(out, DELIVERY_MESSAGES::NAME);
    bool first = true;
    for (const Message& m : messages) {
        if (!first)
            out += ',';
        first = false;
        m.SerializeTo(out);
    }
    out += ']';
}

// A reserve hint, not a limit: 32 bytes for the frame, then 96 plus the variable texts per
// message, so one message with 10 bytes of text counts 138. Should escaping make the output
// longer, the string grows by itself.
std::size_t EstimateSize(const std::vector<Message>& messages)
{
    std::size_t n = 32;
    for (const Message& m : messages)
        n += 96 + m.guid.size() + m.text.size() + m.author_name.size() + m.sender_name.size() +
             m.conference_tag.size() + m.preview.size() + m.url.size();
    return n;
}

}  // namespace

namespace DELIVERY_MESSAGES {

bool Command::Parse(std::string_view text)
{
    Json doc;
    if (!detail::ParseText(text, DELIVERY_MESSAGES::NAME, doc))
        return false;
    // The tree is ours: the messages take its strings instead of copies.
    Json& payload = const_cast<Json&>(detail::Payload(doc, DELIVERY_MESSAGES::NAME));
    if (const auto* array = payload.get_ptr<const Json::array_t*>())
        messages.reserve(messages.size() + array->size());
    for (Json& element : payload) {
        (void)detail::AsMap(element);  // not an object: the library's type error
        Message m;
        // A message that ParseMessage turns down is left out, and the rest of the list is still
        // read.
        if (detail::ParseMessage(m, *element.get_ptr<Json::object_t*>()))
            messages.push_back(std::move(m));
    }
    return true;
}

std::string Command::Serialize() const
{
    std::string out;
    out.reserve(EstimateSize(messages));
    SerializeList(messages, out);
    out += '}';
    return out;
}

void Writer::Add(const Message& message)
{
    if (count_++ == 0)
        detail::BeginList(out_, DELIVERY_MESSAGES::NAME);
    else
        out_ += ',';
    message.SerializeTo(out_);
}

// With nothing added the list is opened here, so the result is a well-formed empty list. The
// buffer is moved out and count_ is not reset, so this must be the last call on the writer.
std::string Writer::Finish()
{
    if (count_ == 0)
        detail::BeginList(out_, DELIVERY_MESSAGES::NAME);
    out_ += "]}";
    return std::move(out_);
}

std::string Command::Serialize(const HistoryPage& page) const
{
    Json obj = Json::object();
    obj[kChatKey] = page.chat_key;
    obj[kCount] = page.count;
    obj[kHasMore] = page.has_more;
    obj[kRequestId] = page.request_id;
    obj[kTotalCount] = page.total_count;
    const std::string dumped = obj.dump();

    std::string out;
    // The 4 is the punctuation around the key: a comma and a quote before it, a quote and a colon
    // after it.
    out.reserve(EstimateSize(messages) + dumped.size() + kHistoryPage.size() + 4);
    SerializeList(messages, out);
    out += ",\"";
    out += kHistoryPage;
    out += "\":";
    out += dumped;
    out += '}';
    return out;
}

std::string Command::SerializeRefusal(std::string_view error) const
{
    Json guids = Json::array();
    for (const Message& m : messages)
        guids.push_back(m.guid);
    Json refused = Json::object();
    refused[kError] = error;
    refused[kGuids] = std::move(guids);
    std::string out;
    SerializeList({}, out);
    out += ",\"";
    out += kRefused;
    out += "\":";
    // The replace handler puts U+FFFD where a guid or the error holds invalid UTF-8. The default
    // handler would throw, and the sender would get no refusal.
    out += refused.dump(-1, ' ', false, Json::error_handler_t::replace);
    out += '}';
    return out;
}

}  // namespace DELIVERY_MESSAGES

namespace LOAD_MESSAGES {

bool Command::Parse(std::string_view text)
{
    Json doc;
    if (!detail::ParseText(text, LOAD_MESSAGES::NAME, doc))
        return false;
    const Json& payload = detail::Payload(doc, LOAD_MESSAGES::NAME);
    if (!payload.is_object())
        return true;
    const JsonMap& obj = detail::AsMap(payload);
    detail::Read(obj, kFromDt, from_dt);
    detail::Read(obj, kBeforeDt, before_dt);
    detail::ReadString(obj, kBeforeGuid, before_guid);
    detail::Read(obj, kContactId, contact_id);
    detail::ReadString(obj, kConferenceTag, conference_tag);
    detail::Read(obj, kLimit, limit);
    detail::Read(obj, kLatestPerChat, latest_per_chat);
    detail::ReadString(obj, kRequestId, request_id);
    return true;
}

std::string Command::Serialize() const
{
    // Made an object up front, so a request of pure defaults gives {"load_messages":{}} and not
    // null.
    Json fields = Json::object();
    if (from_dt != 0)
        fields[kFromDt] = from_dt;
    if (before_dt != 0)
        fields[kBeforeDt] = before_dt;
    if (!before_guid.empty())
        fields[kBeforeGuid] = before_guid;
    if (contact_id != 0)
        fields[kContactId] = contact_id;
    if (!conference_tag.empty())
        fields[kConferenceTag] = conference_tag;
    if (limit != 0)
        fields[kLimit] = limit;
    if (latest_per_chat != 0)
        fields[kLatestPerChat] = latest_per_chat;
    if (!request_id.empty())
        fields[kRequestId] = request_id;
    Json doc = Json::object();
    doc[LOAD_MESSAGES::NAME] = std::move(fields);
    return doc.dump();
}

}  // namespace LOAD_MESSAGES

}  // namespace Proto
