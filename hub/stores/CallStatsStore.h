#pragma once
// The call statistics rows of history.db (call_stats): one per session's stay in a conference.
// Its connection waits for a locked file as long as the chat's writers do
// (ConfigureHistoryConnection), so a stall the chat rides out loses no statistics either.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/stores/Write.h"

namespace db {
class connection;
}

namespace Processor {

// A row left open: a stay whose end was never written.
struct OpenStay {
    std::int32_t id = 0;
    std::string tag;
    std::int64_t client_id = 0;
    std::int64_t start = 0;
};

class CallStatsStore {
public:
    explicit CallStatsStore(const std::string& history_db_path);
    ~CallStatsStore();
    CallStatsStore(const CallStatsStore&) = delete;
    CallStatsStore& operator=(const CallStatsStore&) = delete;

    // Opens the row of a client's stay in the conference from `now`: its id, or 0 with `error`
    // naming the failed step.
    std::int32_t Open(std::string_view tag, std::int64_t client_id, std::int64_t now, Stores::WriteError& error);
    // Closes the open row `id` at `now` (a closed row keeps its end). False with `error` naming the
    // failed step when it could not be written; closing a row closed already is no failure.
    bool Close(std::int32_t id, std::int64_t now, Stores::WriteError& error);
    // Closes each open row (row id, end) in one write: all of them or none.
    bool CloseAll(const std::vector<std::pair<std::int32_t, std::int64_t>>& ends, Stores::WriteError& error);
    // The rows whose end was never written; nullopt when they cannot be read.
    std::optional<std::vector<OpenStay>> LeftOpen();
    // The last time the history holds of anything: a stay's start or end, a message's time or
    // change (0 for an empty history); nullopt when it cannot be read.
    std::optional<std::int64_t> LastKnownTime();
    // The duration of every stay that began after `from` and before `to`; none for a stay still
    // going on.
    std::vector<std::optional<std::int64_t>> Durations(std::int64_t from, std::int64_t to);

private:
    std::unique_ptr<db::connection> con_;
};

}  // namespace Processor
