#pragma once
// Who may found a conference under a tag that no live conference holds. The conversation written
// under a tag (its messages in history.db, and the attachments they carry, which are read by the
// tag's members) stays with the founder of the conference it was written in: a tag nothing was
// written under is anybody's, one with a conversation goes only to a conference of that founder.
// So a founder who opens his conference again under its tag finds its history, and no conference
// of somebody else reads it.
#include <cstdint>
#include <string_view>

namespace Processor {

struct DatabasePaths;

// Whether a new conference of `founder_id` may take `tag` (a creation, or a stored conference
// renamed to it). The founder is the one noted with the conversation's messages; messages an
// older server wrote carry none, and go to the founder of the newest stored conference that had
// the tag, or, when no stored conference had it (a temporary conference's), to a user who wrote
// in it. False also when what decides could not be read.
bool MayTakeTag(const DatabasePaths& db, std::string_view tag, std::int64_t founder_id);

}  // namespace Processor
