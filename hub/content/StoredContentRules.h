#pragma once
// The rules of stored content as pure functions: who may read an object under a scope, how a
// Range header is read, which blobs a chat text links and which scope a chat message grants.
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace Processor {

// Rights that let a user read every recording ("platform.owner", "platform.admin",
// "recordings.access").
inline constexpr std::uint32_t kPlatformOwnerRight = 1u << 20;
inline constexpr std::uint32_t kPlatformAdminRight = 1u << 21;
inline constexpr std::uint32_t kRecordingsAccessRight = 1u << 23;

// Leading decimal digits of a text (0 without any); saturates instead of wrapping.
std::uint64_t ReadLeadingDecimal(std::string_view text);

// A Range header as downloads honour it: only "bytes=<start>-[<end>]" with decimal digits and
// nothing else, the first range of a list. A suffix range, another unit or case, an inverted
// range, and any other text mean no range (the whole object is sent).
struct ByteRange {
    bool given = false;
    std::uint64_t start = 0;
    std::uint64_t count = 0;  // 0: up to the end
};
ByteRange ParseByteRange(std::string_view header);

// How a download of an object of `size` bytes answers a Range header: 200 with the whole object,
// 206 with the part and its Content-Range, or 416 (with "bytes */<size>") when the range starts
// past the end. The bytes sent always lie inside the object.
struct RangeAnswer {
    int status = 200;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::string content_range;  // empty for 200
};
RangeAnswer AnswerRange(std::string_view header, std::uint64_t size);

// Whether a user reads an object of another owner through one scope: a recording right (or,
// without one, `reads_recordings` of the conference: the partner that created its room), the
// membership of the conference, or being one of a direct chat's two clients while `pair_shares`
// of the two holds (none: always). `is_member` answers for conference tags.
bool ScopeGrantsRead(std::int64_t user_id, std::uint32_t grants, std::string_view scope,
                     const std::function<bool(std::string_view tag)>& is_member,
                     const std::function<bool(std::string_view tag)>& reads_recordings = {},
                     const std::function<bool(std::int64_t one, std::int64_t other)>& pair_shares = {});

// The blob ids a chat text links as "/api/storage/blobs/<uuid>", each once, in byte order.
std::set<std::string> ExtractStoredContentBlobIds(std::string_view text);

// The scope a chat message gives its readers: "conference:<tag>" or "direct:<low>:<high>";
// empty when the message names neither a conference nor both clients.
std::string MessageTargetScope(std::int64_t sender_id, std::int64_t subscriber_id, std::string_view conference_tag);

// A blob id the hub made: a UUID in its lower-case 36-character form.
bool IsBlobId(std::string_view text);

}  // namespace Processor
