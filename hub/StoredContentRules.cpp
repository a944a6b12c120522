/*
 * Holds the rules for stored content as functions without shared state: parsing byte ranges,
 * deciding who may read a scope, finding blob links in text and naming a message's scope.
 * MessageTargetScope builds the "conference:" and "direct:" forms that ScopeGrantsRead takes
 * apart, so the two must change together.
 */
#include "hub/StoredContentRules.h"

#include <algorithm>
#include <cstdint>

namespace Processor {

namespace {

constexpr std::string_view kLinkPrefix = "/api/storage/blobs/";

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The 8-4-4-4-12 shape of a UUID, hexadecimal digits of either case.
bool IsUuidShape(std::string_view t)
{
    if (t.size() != 36)
        return false;
    for (size_t i = 0; i < t.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? t[i] != '-' : !IsHex(t[i]))
            return false;
    }
    return true;
}

// substr clamps to the text's length, so a text shorter than the prefix just compares unequal.
bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

// Stops at the first non-digit, so "12ab" gives 12 and an empty text gives 0. Too large a number
// gives UINT64_MAX.
std::uint64_t ReadLeadingDecimal(std::string_view text)
{
    std::uint64_t v = 0;
    for (size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto d = static_cast<std::uint64_t>(text[i] - '0');
        // Tested before multiplying, since the product could wrap. With v = 1844674407370955161, a
        // digit 5 still fits exactly and a digit 6 does not.
        if (v > (UINT64_MAX - d) / 10)
            return UINT64_MAX;
        v = v * 10 + d;
    }
    return v;
}

ByteRange ParseByteRange(std::string_view header)
{
    ByteRange r;
    constexpr std::string_view kUnit = "bytes=";
    if (!StartsWith(header, kUnit))
        return r;
    const std::string_view range_text = header.substr(kUnit.size());
    const auto dash = range_text.find('-');
    // A suffix form such as "bytes=-500" has no start and is treated as no range given.
    if (dash == std::string_view::npos || dash == 0)
        return r;
    r.given = true;
    r.start = ReadLeadingDecimal(range_text.substr(0, dash));
    const std::string_view end_text = range_text.substr(dash + 1);
    if (!end_text.empty()) {
        const std::uint64_t end = ReadLeadingDecimal(end_text);
        // "bytes=100-199" gives start 100 and count 100; "bytes=200-100" gives count 0. An end of
        // UINT64_MAX is excluded because adding 1 could wrap to 0. With an open end, count keeps
        // its default.
        r.count = end >= r.start && end != UINT64_MAX ? end - r.start + 1 : 0;
    }
    return r;
}

// Access is denied unless a rule grants it: user 0, an unknown scope prefix and an empty callback
// all give false.
bool ScopeGrantsRead(std::int64_t user_id, std::uint32_t grants, std::string_view scope,
                     const std::function<bool(std::string_view tag)>& is_member,
                     const std::function<bool(std::string_view tag)>& reads_recordings)
{
    if (user_id == 0)
        return false;
    constexpr std::string_view kRecording = "recording:", kConference = "conference:", kDirect = "direct:";
    if (StartsWith(scope, kRecording)) {
        // Any one of the three rights is enough; without them the callback decides by the tag.
        if ((grants & (kPlatformOwnerRight | kPlatformAdminRight | kRecordingsAccessRight)) != 0)
            return true;
        return reads_recordings && reads_recordings(scope.substr(kRecording.size()));
    }
    if (StartsWith(scope, kConference))
        return is_member && is_member(scope.substr(kConference.size()));
    if (StartsWith(scope, kDirect)) {
        const std::string_view pair = scope.substr(kDirect.size());
        const auto colon = pair.find(':');
        if (colon == std::string_view::npos)
            return false;
        const auto a = static_cast<std::int64_t>(ReadLeadingDecimal(pair.substr(0, colon)));
        const auto b = static_cast<std::int64_t>(ReadLeadingDecimal(pair.substr(colon + 1)));
        // "direct:7:12" admits users 7 and 12. A part without leading digits reads as 0 and
        // matches nobody, as user 0 was refused above.
        return user_id == a || user_id == b;
    }
    return false;
}

std::set<std::string> ExtractStoredContentBlobIds(std::string_view text)
{
    std::set<std::string> ids;
    size_t pos = 0;
    while ((pos = text.find(kLinkPrefix, pos)) != std::string_view::npos) {
        // Near the end of the text this yields fewer than 36 characters, which the shape test
        // rejects.
        const std::string_view candidate = text.substr(pos + kLinkPrefix.size(), 36);
        if (IsUuidShape(candidate)) {
            ids.emplace(candidate);
            pos += kLinkPrefix.size() + 36;
        } else {
            // Moves on by one character only, so a link starting inside the rejected stretch is
            // still found.
            ++pos;
        }
    }
    return ids;
}

// A conference tag takes precedence over the ids. Ordering the ids gives both directions one
// scope: 12 to 7 and 7 to 12 are both "direct:7:12". The result is empty if either id is 0.
std::string MessageTargetScope(std::int64_t sender_id, std::int64_t subscriber_id, std::string_view conference_tag)
{
    if (!conference_tag.empty())
        return "conference:" + std::string(conference_tag);
    if (sender_id == 0 || subscriber_id == 0)
        return {};
    return "direct:" + std::to_string(std::min(sender_id, subscriber_id)) + ":" +
           std::to_string(std::max(sender_id, subscriber_id));
}

// Stricter than the link search: uppercase digits are refused here, while
// ExtractStoredContentBlobIds returns them as written.
bool IsBlobId(std::string_view text)
{
    return IsUuidShape(text) && std::none_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'F'; });
}

}  // namespace Processor
