/*
 * Converts the WebRTC signalling records (offer, answer and ICE candidate) between JSON and
 * fields. Each Parse passes a lambda to GuardedParse, which supplies the payload as a map and
 * turns exceptions into false; the lambda fills the shared routing strings, then its own members,
 * and refuses a record whose main text is empty. Each Serialize mirrors this, with routing first
 * and the record's own members after it. Fields filled before a refusal stay filled, so read them
 * only after true.
 */
#include "protocol/CmdWebRTC.h"

#include <exception>

#include <spdlog/spdlog.h>

#include "foundation/Log.h"
#include "protocol/detail/WireExtra.h"

namespace Proto {

using namespace detail;

namespace {

using detail::Json;

// The member's text; empty when absent or null.
std::string read_string(const JsonMap& obj, std::string_view key)
{
    const Json* v = detail::Find(obj, key);
    if (!v || v->is_null())
        return {};
    // A value of another type makes get throw, and GuardedParse then refuses the whole record.
    return v->get<std::string>();
}

// The member as a signed 32-bit number (low 32 bits, fraction dropped, booleans 1 and 0); def
// when absent or null.
std::int32_t read_int(const JsonMap& obj, std::string_view key, std::int32_t def)
{
    const Json* v = detail::Find(obj, key);
    if (!v || v->is_null())
        return def;
    return detail::Number<std::int32_t>(*v);
}

// The five routing strings every signalling record begins with.
template <class Record>
void ReadRouting(const JsonMap& obj, Record& r)
{
    // The strings are assigned unconditionally, so an absent member clears whatever a reused
    // record held.
    r.peer_id = read_string(obj, kPeerId);
    r.conference_tag = read_string(obj, kConferenceTag);
    r.scope = read_string(obj, kScope);
    r.rtc_node_id = read_string(obj, kRtcNodeId);
    r.endpoint_id = read_string(obj, kEndpointId);
    // Absent, null and empty scopes all become kScopeAudio. The default belongs to parsing: a
    // record constructed with an empty scope is written with it empty.
    if (r.scope.empty())
        r.scope = kScopeAudio;
}

template <class Record>
void WriteRouting(detail::Writer& w, const Record& r)
{
    // The order of the chain is the order on the wire, and all five strings are written even when
    // empty.
    w.Str(kPeerId, r.peer_id)
        .Str(kConferenceTag, r.conference_tag)
        .Str(kScope, r.scope)
        .Str(kRtcNodeId, r.rtc_node_id)
        .Str(kEndpointId, r.endpoint_id);
}

template <class Record>
std::size_t RoutingSize(const Record& r)
{
    // An estimate for reserve: the constant leaves room for keys and punctuation, and characters
    // added by escaping are not counted. Too low a figure costs a reallocation, not correctness.
    return 96 + r.peer_id.size() + r.conference_tag.size() + r.scope.size() + r.rtc_node_id.size() +
           r.endpoint_id.size();
}

// Runs read(command object) under the guard every signalling record uses: a malformed text is
// logged by ParseText, every other exception here; either gives false.
template <class Fn>
bool GuardedParse(std::string_view text, std::string_view wire, Fn&& read)
{
    try {
        // The map given to read lives inside doc, so read has to copy out whatever it keeps.
        Json doc;
        if (!detail::ParseText(text, wire, doc))
            return false;
        // A false from read itself, as for an empty sdp, is passed on without a log line here.
        return read(detail::AsMap(detail::Payload(doc, wire)));
    } catch (const std::exception& e) {
        Common::ErrorLog()->critical("proto::{0} :: error parse command ({1})", wire, e.what());
        return false;
    }
}

}  // namespace

namespace WEBRTC_OFFER {

Command::Command(std::string_view peer_id, std::string_view conference_tag, std::string_view scope,
                 std::string_view sdp)
    : peer_id(peer_id), conference_tag(conference_tag), scope(scope), sdp(sdp)
{
}

// This form takes neither rtc_node_id nor endpoint_id; both have to be assigned separately if the
// offer needs them.
Command::Command(std::string_view peer_id, std::string_view conference_tag, std::string_view scope,
                 std::string_view sdp, std::uint32_t device_id, std::uint32_t author_ssrc,
                 std::uint32_t receiver_ssrc, std::uint16_t port)
    : peer_id(peer_id), conference_tag(conference_tag), scope(scope), sdp(sdp), device_id(device_id),
      author_ssrc(author_ssrc), receiver_ssrc(receiver_ssrc), port(port)
{
}

bool Command::Parse(std::string_view text)
{
    return GuardedParse(text, WEBRTC_OFFER::NAME, [this](const JsonMap& obj) {
        ReadRouting(obj, *this);
        sdp = read_string(obj, kSdp);
        // read_int returns the low 32 bits as signed and the cast restores them: 4294967295
        // arrives as -1 and becomes 4294967295 again. The two SSRCs below rely on the same step.
        device_id = static_cast<std::uint32_t>(read_int(obj, kDeviceId, 0));
        author_ssrc = static_cast<std::uint32_t>(read_int(obj, kAuthorSsrc, 0));
        receiver_ssrc = static_cast<std::uint32_t>(read_int(obj, kReceiverSsrc, 0));
        // The cast keeps the low 16 bits, so 65616 reads as 80.
        port = static_cast<std::uint16_t>(read_int(obj, kPort, 0));
        return !sdp.empty();
    });
}

std::string Command::Serialize() const
{
    std::string out;
    // SDP lines end in CR LF, and JSON escaping adds one character for each of the two. The extra
    // eighth gives a 4000-byte sdp 500 spare bytes, enough for 250 lines.
    out.reserve(RoutingSize(*this) + sdp.size() + sdp.size() / 8 + 96);
    detail::BeginObject(out, NAME);
    detail::Writer w(out);
    WriteRouting(w, *this);
    w.Str(kSdp, sdp);
    // Zero numbers are left out, and Parse reads an absent one as 0, so the value survives a round
    // trip.
    if (device_id != 0)
        w.Int(kDeviceId, device_id);
    if (author_ssrc != 0)
        w.Int(kAuthorSsrc, author_ssrc);
    if (receiver_ssrc != 0)
        w.Int(kReceiverSsrc, receiver_ssrc);
    if (port != 0)
        w.Int(kPort, port);
    detail::EndObject(out);
    return out;
}

}  // namespace WEBRTC_OFFER

namespace WEBRTC_ANSWER {

Command::Command(std::string_view peer_id, std::string_view conference_tag, std::string_view scope,
                 std::string_view sdp)
    : peer_id(peer_id), conference_tag(conference_tag), scope(scope), sdp(sdp)
{
}

// Here rtc_node_id comes before sdp and endpoint_id comes last. All the parameters are string
// views, so the compiler accepts swapped arguments.
Command::Command(std::string_view peer_id, std::string_view conference_tag, std::string_view scope,
                 std::string_view rtc_node_id, std::string_view sdp, std::string_view endpoint_id)
    : peer_id(peer_id), conference_tag(conference_tag), scope(scope), rtc_node_id(rtc_node_id),
      endpoint_id(endpoint_id), sdp(sdp)
{
}

bool Command::Parse(std::string_view text)
{
    return GuardedParse(text, WEBRTC_ANSWER::NAME, [this](const JsonMap& obj) {
        ReadRouting(obj, *this);
        sdp = read_string(obj, kSdp);
        return !sdp.empty();
    });
}

std::string Command::Serialize() const
{
    std::string out;
    // The spare room is smaller than for an offer because no numeric members follow the sdp.
    out.reserve(RoutingSize(*this) + sdp.size() + sdp.size() / 8 + 16);
    detail::BeginObject(out, NAME);
    detail::Writer w(out);
    WriteRouting(w, *this);
    w.Str(kSdp, sdp);
    detail::EndObject(out);
    return out;
}

}  // namespace WEBRTC_ANSWER

namespace WEBRTC_ICE_CANDIDATE {

Command::Command(std::string_view peer_id, std::string_view conference_tag, std::string_view scope,
                 std::string_view candidate, std::string_view sdpMid, std::int32_t sdpMLineIndex)
    : peer_id(peer_id), conference_tag(conference_tag), scope(scope), candidate(candidate),
      sdpMid(sdpMid), sdpMLineIndex(sdpMLineIndex)
{
}

Command::Command(std::string_view peer_id, std::string_view conference_tag, std::string_view scope,
                 std::string_view rtc_node_id, std::string_view candidate, std::string_view sdpMid,
                 std::int32_t sdpMLineIndex, std::string_view endpoint_id)
    : peer_id(peer_id), conference_tag(conference_tag), scope(scope), rtc_node_id(rtc_node_id),
      endpoint_id(endpoint_id), candidate(candidate), sdpMid(sdpMid), sdpMLineIndex(sdpMLineIndex)
{
}

bool Command::Parse(std::string_view text)
{
    return GuardedParse(text, WEBRTC_ICE_CANDIDATE::NAME, [this](const JsonMap& obj) {
        ReadRouting(obj, *this);
        // The nested form wins: members beside a nested object are ignored.
        const JsonMap* source = &obj;
        // The same key holds either the candidate text or an object with the text inside it. With
        // text, source stays on the outer object; a number or an array makes read_string throw,
        // and the record is refused.
        if (const Json* nested = detail::Find(obj, kCandidate); nested && nested->is_object())
            source = &detail::AsMap(*nested);
        candidate = read_string(*source, kCandidate);
        sdpMid = read_string(*source, kSdpMid);
        // The default is -1 because 0 is a valid media line index.
        sdpMLineIndex = read_int(*source, kSdpMLineIndex, -1);
        // An empty candidate, which WebRTC uses to mark the end of gathering, is refused like a
        // missing one.
        return !candidate.empty();
    });
}

std::string Command::Serialize() const
{
    std::string out;
    out.reserve(RoutingSize(*this) + candidate.size() + sdpMid.size() + 64);
    detail::BeginObject(out, NAME);
    detail::Writer w(out);
    WriteRouting(w, *this);
    // Only the nested form is written, the one Parse prefers. The inner braces are appended by
    // hand straight after the key, so nothing may be written between Key and the opening brace.
    w.Key(kCandidate);
    out += '{';
    detail::Writer(out).Str(kCandidate, candidate).Str(kSdpMid, sdpMid).Int(kSdpMLineIndex, sdpMLineIndex);
    out += '}';
    detail::EndObject(out);
    return out;
}

}  // namespace WEBRTC_ICE_CANDIDATE

}  // namespace Proto
