/*
 * Reads SDP text into a session part and a list of media sections, and writes such a description
 * back as text. Both text constructors run parse(), a single pass over the lines in which the
 * section opened by the latest m= line receives the attributes that follow, while lines before the
 * first m= line go to the session. Structural errors throw, but most odd attribute lines are
 * skipped, so a browser's unknown extensions do no harm. The transport getters look at the session
 * first and then at the sections in order. generateSdp() writes from the same fields, whether they
 * were parsed or filled in through the setters.
 */
#include "webrtc/rtc/Description.h"

#include <algorithm>
#include <charconv>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace rtc {

const char* const Description::Audio::kDefaultOpusProfile = "minptime=10;useinbandfec=1";
const char* const Description::Video::kDefaultH264Profile =
    "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1";

namespace {

// Too much text or too many sections make parse() throw; SSRCs and codec lines beyond their limits
// are dropped and parsing goes on. The limits bind parse() alone, not addSSRC() or addRtpMap().
constexpr size_t kMaxSdpSize = 1 << 20;
constexpr size_t kMaxMedia = 64;
constexpr size_t kMaxSsrcs = 64;
constexpr size_t kMaxLinesPerCodec = 16;

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Succeeds only if the whole text is a number. Signed types accept a minus sign, which is why
// callers test for values below 0. Text without leading digits leaves `out` as it was, so callers
// set a default first.
template <typename T>
bool ParseNumber(std::string_view s, T& out)
{
    if (s.empty())
        return false;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && ptr == s.data() + s.size();
}

// Splits "key:value" at the first colon; the value is empty when there is none.
std::pair<std::string_view, std::string_view> SplitAttribute(std::string_view a)
{
    auto colon = a.find(':');
    if (colon == std::string_view::npos)
        return {a, {}};
    // Later colons stay in the value: "fingerprint:sha-256 AB:CD" gives "fingerprint" and "sha-256
    // AB:CD".
    return {a.substr(0, colon), a.substr(colon + 1)};
}

// Cuts at the first space and trims only the second part: "96 H264/90000" gives "96" and
// "H264/90000". Without a space the second part is empty, which callers treat as a missing value.
std::pair<std::string_view, std::string_view> SplitSpace(std::string_view s)
{
    auto space = s.find(' ');
    if (space == std::string_view::npos)
        return {s, {}};
    return {s.substr(0, space), Trim(s.substr(space + 1))};
}

// Runs of spaces and tabs count as one separator, so no word is empty and blank text gives an
// empty list. Callers must check the count before indexing.
std::vector<std::string> Words(std::string_view s)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < s.size()) {
        while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t'))
            ++pos;
        size_t start = pos;
        while (pos < s.size() && s[pos] != ' ' && s[pos] != '\t')
            ++pos;
        if (pos > start)
            out.emplace_back(s.substr(start, pos - start));
    }
    return out;
}

// An unknown value gives nullopt, which the caller stores as "no role given"; role() then looks
// further and may end at ActPass.
std::optional<Description::Role> ParseRole(std::string_view v)
{
    if (v == "actpass")
        return Description::Role::ActPass;
    if (v == "passive")
        return Description::Role::Passive;
    if (v == "active")
        return Description::Role::Active;
    return std::nullopt;
}

const char* RoleText(Description::Role r)
{
    switch (r) {
    case Description::Role::Passive: return "passive";
    case Description::Role::Active: return "active";
    default: return "actpass";
    }
}

// The range starts at 1 and ends at 2^62, so the id is never 0 and also fits a signed 64-bit
// number.
std::string RandomSessionId()
{
    std::random_device rd;
    std::uniform_int_distribution<uint64_t> dist(1, (uint64_t{1} << 62));
    return std::to_string(dist(rd));
}

}  // namespace

// Only "application" sections change the protocol; other types keep the RTP default from the
// header. parse() overwrites either with what the m= line says.
Description::Media::Media(std::string type, std::string mid, Direction direction)
    : type_(std::move(type)), mid_(std::move(mid)), direction_(direction)
{
    if (type_ == "application")
        protocol_ = "UDP/DTLS/SCTP";
}

// The pointer leads into rtpMaps_, so adding or removing codecs of this section can invalidate it.
// Null means that the payload type has no codec here.
const Description::Media::RtpMap* Description::Media::rtpMap(int payloadType) const
{
    for (const auto& m : rtpMaps_)
        if (m.payloadType == payloadType)
            return &m;
    return nullptr;
}

// A payload type occurs once: a second map with the same number replaces the first in its place,
// keeping the order of preference. A new one goes to the end and is also added to the format list,
// unless it is there already, so that the m= line names it.
void Description::Media::addRtpMap(RtpMap map)
{
    std::string pt = std::to_string(map.payloadType);
    for (auto& m : rtpMaps_) {
        if (m.payloadType == map.payloadType) {
            m = std::move(map);
            return;
        }
    }
    rtpMaps_.push_back(std::move(map));
    if (std::find(formats_.begin(), formats_.end(), pt) == formats_.end())
        formats_.push_back(pt);
}

// A known SSRC has all three attributes replaced, so an argument left out clears the earlier value
// instead of keeping it.
void Description::Media::addSSRC(uint32_t ssrc, std::optional<std::string> name, std::optional<std::string> msid,
                                 std::optional<std::string> trackId)
{
    for (auto& s : ssrcs_) {
        if (s.ssrc == ssrc) {
            s.cname = std::move(name);
            s.msid = std::move(msid);
            s.trackId = std::move(trackId);
            return;
        }
    }
    ssrcs_.push_back({ssrc, std::move(name), std::move(msid), std::move(trackId)});
}

// Keeps the order in which the SSRCs were added. The numbers in rtxSsrcs_ are not merged in; a
// retransmission SSRC appears here only if it has an entry of its own.
std::vector<uint32_t> Description::Media::getSSRCs() const
{
    std::vector<uint32_t> out;
    for (const auto& s : ssrcs_)
        out.push_back(s.ssrc);
    return out;
}

// Audio and Video add no data members to Media, so nothing is lost when addMedia() takes one by
// value as a plain Media.
Description::Audio::Audio(std::string mid, Direction direction) : Media("audio", std::move(mid), direction)
{
    setRtcpMux(true);
}

// With payload type 111 the section is later written with "a=rtpmap:111 opus/48000/2". The default
// profile adds one a=fmtp line; passing nullopt leaves that line out.
void Description::Audio::addOpusCodec(int payloadType, std::optional<std::string> profile)
{
    RtpMap map;
    map.payloadType = payloadType;
    map.format = "opus";
    map.clockRate = 48000;
    map.encodingParameters = "2";
    if (profile)
        map.fmtps.push_back(*profile);
    addRtpMap(std::move(map));
}

Description::Video::Video(std::string mid, Direction direction) : Media("video", std::move(mid), direction)
{
    setRtcpMux(true);
}

void Description::Video::addH264Codec(int payloadType, std::optional<std::string> profile)
{
    RtpMap map;
    map.payloadType = payloadType;
    map.format = "H264";
    map.clockRate = 90000;
    if (profile)
        map.fmtps.push_back(*profile);
    // What this transport answers to: retransmission requests, picture loss and full intra requests.
    map.rtcpFbs = {"nack", "nack pli", "ccm fir"};
    addRtpMap(std::move(map));
}

// SDP text does not say whether it is an offer or an answer, so the type has to come from the
// caller.
Description::Description(const std::string& sdp, Type type) : type_(type)
{
    parse(sdp);
}

// The type is settled before the text is parsed, so an unknown word throws whatever the text
// holds. An empty word counts as unspecified.
Description::Description(const std::string& sdp, const std::string& typeString)
{
    if (typeString == "offer")
        type_ = Type::Offer;
    else if (typeString == "answer")
        type_ = Type::Answer;
    else if (typeString.empty() || typeString == "unspec")
        type_ = Type::Unspec;
    else
        throw std::invalid_argument("unknown description type: " + typeString);
    parse(sdp);
}

// Nothing is parsed here, so the session id that parse() would supply is drawn at once.
Description::Description(Type type) : type_(type), sessionId_(RandomSessionId()) {}

std::string Description::typeString() const
{
    switch (type_) {
    case Type::Offer: return "offer";
    case Type::Answer: return "answer";
    default: return "unspec";
    }
}

// `current` is null up to the first m= line and afterwards points at the newest section; it
// decides where an attribute goes. Only constructors call this, so when it throws no partly filled
// description is left behind.
void Description::parse(const std::string& sdp)
{
    if (sdp.size() > kMaxSdpSize)
        throw std::invalid_argument("session description too large");
    std::string_view text(sdp);
    bool versionSeen = false;
    Media* current = nullptr;
    std::vector<std::string> wildcardFb;

    // Completes a section once all its lines are known. It has to wait until then because a
    // wildcard rtcp-fb line may stand before the rtpmap lines it applies to. Without an open
    // section it does nothing.
    auto finishMedia = [&] {
        if (!current)
            return;
        auto& maps = current->rtpMaps_;
        for (auto& m : maps)
            for (const auto& fb : wildcardFb)
                if (m.rtcpFbs.size() < kMaxLinesPerCodec)
                    m.rtcpFbs.push_back(fb);
        // fmtp or rtcp-fb lines without an rtpmap line name no codec.
        maps.erase(std::remove_if(maps.begin(), maps.end(), [](const Media::RtpMap& m) { return m.format.empty(); }),
                   maps.end());
        // Keep the m= line's order of preference.
        std::stable_sort(maps.begin(), maps.end(), [&](const Media::RtpMap& a, const Media::RtpMap& b) {
            // The rank is the position in the format list. With formats "102 96" and the rtpmap of
            // 96 written first, 102 gets rank 0 and 96 rank 1, so 102 moves to the front. Payload
            // types missing from the list share the last rank and keep their order among
            // themselves.
            auto rank = [&](int pt) {
                auto it = std::find(current->formats_.begin(), current->formats_.end(), std::to_string(pt));
                return it - current->formats_.begin();
            };
            return rank(a.payloadType) < rank(b.payloadType);
        });
        // Wildcard feedback holds for one section; left in place, it would be added to the codecs
        // of the next one too.
        wildcardFb.clear();
    };

    // Finds the entry of a payload type or creates one without a name, since fmtp and rtcp-fb
    // lines may precede their rtpmap line. An entry still nameless at the end of the section is
    // removed by finishMedia. The reference is good only until the next entry is added.
    auto codec = [&](int pt) -> Media::RtpMap& {
        for (auto& m : current->rtpMaps_)
            if (m.payloadType == pt)
                return m;
        Media::RtpMap m;
        m.payloadType = pt;
        current->rtpMaps_.push_back(std::move(m));
        return current->rtpMaps_.back();
    };

    size_t pos = 0;
    while (pos < text.size()) {
        // Lines may end in LF or CRLF, and the last one may have no ending; pos then passes the
        // end of the text and the loop stops.
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Lines not of the form "x=..." are skipped, not refused.
        if (line.size() < 2 || line[1] != '=')
            continue;
        char key = line[0];
        std::string_view value = line.substr(2);

        if (key == 'v') {
            versionSeen = true;
        } else if (key == 'o' && !current) {
            auto w = Words(value);
            if (w.size() >= 2)
                sessionId_ = w[1];
        } else if (key == 'm') {
            // Must run before the new section is added: push_back may move the existing sections
            // and leave `current` dangling until it is set again below.
            finishMedia();
            auto w = Words(value);
            if (w.size() < 3)
                throw std::invalid_argument("malformed m= line");
            if (media_.size() == kMaxMedia)
                throw std::invalid_argument("too many media sections");
            std::string_view portText = w[1];
            // The port may carry a count: "49170/2" is read as 49170. Port 0 passes the check, as
            // it marks a disabled section.
            portText = portText.substr(0, portText.find('/'));
            int port = 0;
            if (!ParseNumber(portText, port) || port < 0 || port > 65535)
                throw std::invalid_argument("malformed m= port");
            Media m(w[0], "", Direction::Unknown);
            m.port_ = port;
            m.protocol_ = w[2];
            m.formats_.assign(w.begin() + 3, w.end());
            media_.push_back(std::move(m));
            current = &media_.back();
        } else if (key == 'b' && current) {
            // Only AS with a whole number of 0 or more is taken; otherwise the bitrate stays as it
            // was, at first -1 for absent.
            auto [kind, amount] = SplitAttribute(value);
            int kbps = 0;
            if (kind == "AS" && ParseNumber(Trim(amount), kbps) && kbps >= 0)
                current->bitrate_ = kbps;
        } else if (key == 'a') {
            auto [name, attr] = SplitAttribute(value);
            if (name == "group" && !current) {
                auto w = Words(attr);
                if (!w.empty() && w[0] == "BUNDLE" && bundle_.empty())
                    bundle_.assign(w.begin() + 1, w.end());
            } else if (name == "ice-lite") {
                // Sets the flag of the whole description, even when the line stands inside a
                // section.
                iceLite_ = true;
            } else if (name == "ice-ufrag" || name == "ice-pwd" || name == "fingerprint" || name == "setup") {
                // The same five attributes may stand at either level; these references pick the
                // section if one is open, else the session.
                std::optional<std::string>& ufrag = current ? current->iceUfrag : iceUfrag_;
                std::optional<std::string>& pwd = current ? current->icePwd : icePwd_;
                std::optional<std::string>& fp = current ? current->fingerprint : fingerprint_;
                std::optional<std::string>& alg = current ? current->fingerprintAlgorithm : fingerprintAlgorithm_;
                std::optional<Role>& role = current ? current->role : role_;
                std::string v(Trim(attr));
                if (name == "ice-ufrag")
                    ufrag = v;
                else if (name == "ice-pwd")
                    pwd = v;
                else if (name == "setup")
                    role = ParseRole(v);
                else {
                    auto [a, f] = SplitSpace(v);
                    if (!a.empty() && !f.empty()) {
                        std::string lower;
                        // The algorithm name is lowered so that "SHA-256" and "sha-256" compare
                        // equal; the hash keeps its spelling. Name and hash are stored together,
                        // and a line lacking either leaves the earlier pair untouched.
                        for (char c : a)
                            lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
                        alg = lower;
                        fp = std::string(f);
                    }
                }
            } else if (!current) {
                // Past this point `current` is not null, which the branches below rely on.
                continue;
            } else if (name == "mid") {
                current->mid_ = std::string(Trim(attr));
            } else if (name == "sendonly") {
                current->direction_ = Direction::SendOnly;
            } else if (name == "recvonly") {
                current->direction_ = Direction::RecvOnly;
            } else if (name == "sendrecv") {
                current->direction_ = Direction::SendRecv;
            } else if (name == "inactive") {
                current->direction_ = Direction::Inactive;
            } else if (name == "rtcp-mux") {
                current->rtcpMux_ = true;
            } else if (name == "rtcp-rsize") {
                current->rtcpRsize_ = true;
            } else if (name == "rtpmap" || name == "fmtp" || name == "rtcp-fb") {
                auto [ptText, rest] = SplitSpace(attr);
                if (name == "rtcp-fb" && ptText == "*") {
                    if (!rest.empty() && wildcardFb.size() < kMaxLinesPerCodec)
                        wildcardFb.emplace_back(rest);
                    continue;
                }
                int pt = -1;
                // RTP payload types have seven bits, so 0 to 127 is the valid range. A line
                // outside it, or without a value, is dropped alone, which also limits a section to
                // 128 codec entries.
                if (!ParseNumber(ptText, pt) || pt < 0 || pt > 127 || rest.empty())
                    continue;
                auto& m = codec(pt);
                if (name == "rtpmap") {
                    // encoding/clock[/parameters]
                    std::string_view r = rest;
                    // "opus/48000/2" splits into the name opus, the clock rate 48000 and the
                    // parameters "2"; "H264/90000" leaves the parameters empty.
                    auto slash = r.find('/');
                    m.format = std::string(Trim(r.substr(0, slash)));
                    m.clockRate = 0;
                    m.encodingParameters.clear();
                    if (slash != std::string_view::npos) {
                        std::string_view after = r.substr(slash + 1);
                        auto slash2 = after.find('/');
                        ParseNumber(Trim(after.substr(0, slash2)), m.clockRate);
                        if (slash2 != std::string_view::npos)
                            m.encodingParameters = std::string(Trim(after.substr(slash2 + 1)));
                    }
                } else if (name == "fmtp") {
                    if (m.fmtps.size() < kMaxLinesPerCodec)
                        m.fmtps.emplace_back(rest);
                } else if (m.rtcpFbs.size() < kMaxLinesPerCodec) {
                    m.rtcpFbs.emplace_back(rest);
                }
            } else if (name == "ssrc") {
                auto [idText, rest] = SplitSpace(attr);
                uint32_t id = 0;
                if (!ParseNumber(idText, id))
                    continue;
                auto it = std::find_if(current->ssrcs_.begin(), current->ssrcs_.end(),
                                       [&](const Media::Ssrc& s) { return s.ssrc == id; });
                if (it == current->ssrcs_.end()) {
                    // At the limit new SSRCs are ignored, but further lines for those already
                    // listed still take effect.
                    if (current->ssrcs_.size() == kMaxSsrcs)
                        continue;
                    current->ssrcs_.push_back({id, {}, {}, {}});
                    // push_back may have moved the list, so the iterator is taken anew.
                    it = current->ssrcs_.end() - 1;
                }
                auto [field, fieldValue] = SplitAttribute(rest);
                if (field == "cname") {
                    it->cname = std::string(fieldValue);
                } else if (field == "msid") {
                    auto [stream, track] = SplitSpace(fieldValue);
                    it->msid = std::string(stream);
                    if (!track.empty())
                        it->trackId = std::string(track);
                }
            } else if (name == "ssrc-group") {
                auto w = Words(attr);
                // "FID 1111 2222" pairs the media SSRC 1111 with its retransmission SSRC 2222; the
                // third word is the one kept.
                if (w.size() >= 3 && w[0] == "FID" && current->rtxSsrcs_.size() < kMaxSsrcs) {
                    uint32_t rtx = 0;
                    if (ParseNumber(std::string_view(w[2]), rtx))
                        current->rtxSsrcs_.push_back(rtx);
                }
            }
        }
    }
    // No m= line follows the last section, so it is completed here.
    finishMedia();
    if (!versionSeen)
        throw std::invalid_argument("not a session description: no v= line");
    // Reached with no id when there was no o= line or it had fewer than two words.
    if (sessionId_.empty())
        sessionId_ = RandomSessionId();
}

// The session's value wins; otherwise the first section that has one supplies it. With bundled
// media the sections share one transport, so one value serves them all.
std::optional<std::string> Description::iceUfrag() const
{
    if (iceUfrag_)
        return iceUfrag_;
    for (const auto& m : media_)
        if (m.iceUfrag)
            return m.iceUfrag;
    return std::nullopt;
}

std::optional<std::string> Description::icePwd() const
{
    if (icePwd_)
        return icePwd_;
    for (const auto& m : media_)
        if (m.icePwd)
            return m.icePwd;
    return std::nullopt;
}

std::optional<std::string> Description::fingerprint() const
{
    if (fingerprint_)
        return fingerprint_;
    for (const auto& m : media_)
        if (m.fingerprint)
            return m.fingerprint;
    return std::nullopt;
}

// Tests the fingerprint and not the algorithm, so that the name comes from the same level and
// section as the hash returned by fingerprint().
std::optional<std::string> Description::fingerprintAlgorithm() const
{
    if (fingerprint_)
        return fingerprintAlgorithm_;
    for (const auto& m : media_)
        if (m.fingerprint)
            return m.fingerprintAlgorithm;
    return std::nullopt;
}

// ActPass also stands for "no role found", so a caller cannot tell the two apart.
Description::Role Description::role() const
{
    if (role_)
        return *role_;
    for (const auto& m : media_)
        if (m.role)
            return *m.role;
    return Role::ActPass;
}

// Unknown has no SDP word and gives an empty text; generateSdp() checks for it first and writes no
// line.
const char* Description::DirectionText(Direction direction)
{
    switch (direction) {
    case Direction::SendOnly: return "sendonly";
    case Direction::RecvOnly: return "recvonly";
    case Direction::SendRecv: return "sendrecv";
    case Direction::Inactive: return "inactive";
    default: return "";
    }
}

// Session lines must come before the first m= line, since a reader assigns what follows it to that
// section. Stored texts are written without escaping or checking. The description's type and the
// FID pairs in rtxSsrcs_ are not written.
std::string Description::generateSdp() const
{
    std::ostringstream out;
    const char* eol = "\r\n";
    out << "v=0" << eol;
    out << "o=- " << (sessionId_.empty() ? "1" : sessionId_) << " 2 IN IP4 127.0.0.1" << eol;
    out << "s=-" << eol;
    out << "t=0 0" << eol;
    if (!bundle_.empty()) {
        out << "a=group:BUNDLE";
        for (const auto& mid : bundle_)
            out << ' ' << mid;
        out << eol;
    }
    if (iceLite_)
        out << "a=ice-lite" << eol;
    if (iceUfrag_)
        out << "a=ice-ufrag:" << *iceUfrag_ << eol;
    if (icePwd_)
        out << "a=ice-pwd:" << *icePwd_ << eol;
    if (fingerprint_)
        out << "a=fingerprint:" << fingerprintAlgorithm_.value_or("sha-256") << ' ' << *fingerprint_ << eol;
    if (role_)
        out << "a=setup:" << RoleText(*role_) << eol;

    for (const auto& m : media_) {
        out << "m=" << m.type_ << ' ' << m.port_ << ' ' << m.protocol_;
        for (const auto& f : m.formats_)
            out << ' ' << f;
        out << eol;
        // A placeholder address; in ICE the candidates carry the real one.
        out << "c=IN IP4 0.0.0.0" << eol;
        if (m.bitrate_ >= 0 && m.port_ != 0)
            out << "b=AS:" << m.bitrate_ << eol;
        // Written ahead of the port check, so a rejected section still keeps its mid.
        if (!m.mid_.empty())
            out << "a=mid:" << m.mid_ << eol;
        // A rejected section ends here, but its m= line stays, because an answer must match the
        // offer's sections one for one and in order.
        if (m.port_ == 0)
            continue;
        if (m.direction_ != Direction::Unknown)
            out << "a=" << DirectionText(m.direction_) << eol;
        if (m.iceUfrag)
            out << "a=ice-ufrag:" << *m.iceUfrag << eol;
        if (m.icePwd)
            out << "a=ice-pwd:" << *m.icePwd << eol;
        // The section's fields are public and can be set one by one, so a hash may come without
        // its algorithm; it is then labelled sha-256.
        if (m.fingerprint)
            out << "a=fingerprint:" << m.fingerprintAlgorithm.value_or("sha-256") << ' ' << *m.fingerprint << eol;
        if (m.role)
            out << "a=setup:" << RoleText(*m.role) << eol;
        if (m.rtcpMux_)
            out << "a=rtcp-mux" << eol;
        if (m.rtcpRsize_)
            out << "a=rtcp-rsize" << eol;
        for (const auto& map : m.rtpMaps_) {
            out << "a=rtpmap:" << map.payloadType << ' ' << map.format << '/' << map.clockRate;
            if (!map.encodingParameters.empty())
                out << '/' << map.encodingParameters;
            out << eol;
            for (const auto& fb : map.rtcpFbs)
                out << "a=rtcp-fb:" << map.payloadType << ' ' << fb << eol;
            for (const auto& fmtp : map.fmtps)
                out << "a=fmtp:" << map.payloadType << ' ' << fmtp << eol;
        }
        for (const auto& s : m.ssrcs_) {
            if (s.cname)
                out << "a=ssrc:" << s.ssrc << " cname:" << *s.cname << eol;
            if (s.msid)
                out << "a=ssrc:" << s.ssrc << " msid:" << *s.msid << (s.trackId ? " " + *s.trackId : "") << eol;
            // An SSRC is announced only through its attributes, so one without any gets its own
            // number as cname: 1234 is written as "a=ssrc:1234 cname:1234".
            if (!s.cname && !s.msid)
                out << "a=ssrc:" << s.ssrc << " cname:" << s.ssrc << eol;
        }
    }
    return out.str();
}

}  // namespace rtc
