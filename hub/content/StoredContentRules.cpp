/*
 * Answers from plain text and numbers who may read a stored object, which part of it a range
 * request gets, and which blobs and readers a chat message concerns. AnswerRange builds on
 * ParseByteRange, and MessageTargetScope writes the scope texts that ScopeGrantsRead takes apart,
 * so their prefixes and the colon between two ids must change together. Nothing is kept between
 * calls; memberships and sharing are asked through the callbacks handed in.
 */
#include "hub/content/StoredContentRules.h"

#include <algorithm>
#include <cstdint>

namespace Processor {

namespace {

constexpr std::string_view kLinkPrefix = "/api/storage/blobs/";

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The 8-4-4-4-12 shape of a UUID, hexadecimal digits of either case.
bool IsUuidShape(std::string_view t)
{
    // The length test comes first so that the 36 positions below exist; it also turns down a
    // candidate cut short by the end of the text.
    if (t.size() != 36)
        return false;
    for (size_t i = 0; i < t.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? t[i] != '-' : !IsHex(t[i]))
            return false;
    }
    return true;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool IsDigits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::uint64_t ReadLeadingDecimal(std::string_view text)
{
    std::uint64_t v = 0;
    for (size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto d = static_cast<std::uint64_t>(text[i] - '0');
        // Tested before the step, since the product itself could wrap: with v at
        // 1844674407370955161 a next digit 5 still gives exactly UINT64_MAX, while a 6 saturates.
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
    // Only the first range of a list counts; white space may stand before the list's comma.
    std::string_view range = header.substr(kUnit.size());
    range = range.substr(0, range.find(','));
    while (!range.empty() && (range.back() == ' ' || range.back() == '\t'))
        range.remove_suffix(1);
    const auto dash = range.find('-');
    if (dash == std::string_view::npos)
        return r;
    const std::string_view first = range.substr(0, dash), last = range.substr(dash + 1);
    // ReadLeadingDecimal stops at the first other character, so "12x" has to be refused here; an
    // empty first part, as in "bytes=-500", fails too.
    if (!IsDigits(first) || (!last.empty() && !IsDigits(last)))
        return r;
    const std::uint64_t start = ReadLeadingDecimal(first);
    std::uint64_t count = 0;
    if (!last.empty()) {
        const std::uint64_t end = ReadLeadingDecimal(last);
        if (end < start)
            return r;
        // "100-199" gives 199 - 100 + 1 = 100 bytes. A saturated end becomes 0, up to the end, as
        // 0 to UINT64_MAX would wrap in the sum.
        count = end == UINT64_MAX ? 0 : end - start + 1;
    }
    r.given = true;
    r.start = start;
    r.count = count;
    return r;
}

RangeAnswer AnswerRange(std::string_view header, std::uint64_t size)
{
    RangeAnswer a;
    const ByteRange r = ParseByteRange(header);
    if (size != 0 && r.start >= size) {
        a.status = 416;
        a.content_range = "bytes */" + std::to_string(size);
        return a;
    }
    const std::uint64_t remaining = size - std::min(r.start, size);
    a.offset = std::min(r.start, size);
    // An end past the object is cut back: of 1000 bytes, "bytes=900-1999" asks for 1100, has 100
    // remaining and is answered as "bytes 900-999/1000".
    a.length = r.count != 0 && r.count <= remaining ? r.count : remaining;
    if (r.given) {
        a.status = 206;
        const std::uint64_t last = a.length == 0 ? a.offset : a.offset + a.length - 1;
        a.content_range =
            "bytes " + std::to_string(a.offset) + "-" + std::to_string(last) + "/" + std::to_string(size);
    }
    return a;
}

bool ScopeGrantsRead(std::int64_t user_id, std::uint32_t grants, std::string_view scope,
                     const std::function<bool(std::string_view tag)>& is_member,
                     const std::function<bool(std::string_view tag)>& reads_recordings,
                     const std::function<bool(std::int64_t one, std::int64_t other)>& pair_shares)
{
    // Id 0 must stop here: in a scope such as "direct::5" the empty part reads as 0 and would
    // match it.
    if (user_id == 0)
        return false;
    constexpr std::string_view kRecording = "recording:", kConference = "conference:", kDirect = "direct:";
    if (StartsWith(scope, kRecording)) {
        if ((grants & (kPlatformOwnerRight | kPlatformAdminRight | kRecordingsAccessRight)) != 0)
            return true;
        // An empty std::function would throw when called, so a missing callback is tested first
        // and denies.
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
        return (user_id == a || user_id == b) && (!pair_shares || pair_shares(a, b));
    }
    return false;
}

std::set<std::string> ExtractStoredContentBlobIds(std::string_view text)
{
    std::set<std::string> ids;
    size_t pos = 0;
    while ((pos = text.find(kLinkPrefix, pos)) != std::string_view::npos) {
        const std::string_view candidate = text.substr(pos + kLinkPrefix.size(), 36);
        if (IsUuidShape(candidate)) {
            ids.emplace(candidate);
            pos += kLinkPrefix.size() + 36;
        } else {
            // One character on, not a whole link, so a link that begins inside the failed
            // candidate is still found.
            ++pos;
        }
    }
    return ids;
}

std::string MessageTargetScope(std::int64_t sender_id, std::int64_t subscriber_id, std::string_view conference_tag)
{
    if (!conference_tag.empty())
        return "conference:" + std::string(conference_tag);
    if (sender_id == 0 || subscriber_id == 0)
        return {};
    // Putting the lower id first makes both directions share a scope: 12 writing to 7 and 7
    // writing to 12 give "direct:7:12".
    return "direct:" + std::to_string(std::min(sender_id, subscriber_id)) + ":" +
           std::to_string(std::max(sender_id, subscriber_id));
}

bool IsBlobId(std::string_view text)
{
    return IsUuidShape(text) && std::none_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'F'; });
}

}  // namespace Processor
