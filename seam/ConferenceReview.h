#pragma once
// How a participant's review of a conference ended.

namespace Processor {

enum class ReviewResult {
    Saved,
    Refused,          // not a valid review, or no such user
    SessionNotFound,  // the user took part in no recent session of the conference
    NotStored,        // the statistics database did not take it
};

}  // namespace Processor
