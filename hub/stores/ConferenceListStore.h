#pragma once
// What the conference lists read of main.db: every live conference with its founder, schedule
// rows and members, in three queries whatever the number of conferences.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "hub/stores/ConferenceAdminStore.h"

namespace Processor {

struct ListedConference {
    std::int64_t id = 0;
    std::string tag, name, descr;
    std::size_t avatar_bytes = 0;  // the avatar is read on its own (LoadConferenceAvatars)
    std::int32_t type = 0;
    std::uint32_t grants = 0;
    std::int64_t founder_id = 0;
    std::string founder_name;
    bool founder_exists = false;  // the founder has a clients row
};

struct ListedMember {
    std::int64_t client_id = 0;
    std::uint32_t grants = 0;
    std::string login, name;
};

struct ConferenceListRows {
    std::vector<ListedConference> conferences;  // in id order
    // By conference id: schedule rows by schedule_time, members by rank.
    std::unordered_map<std::int64_t, std::vector<ConferenceScheduleRow>> schedules;
    std::unordered_map<std::int64_t, std::vector<ListedMember>> members;

    // A read that stopped (a busy or locked database, a row that cannot be read): what it was
    // reading ("conferences", "schedules", "members") and the database's message. Its rows from
    // there on are missing.
    struct Failure {
        std::string read;
        std::string error;
    };
    std::vector<Failure> failures;
};

// Live (not deleted) conferences; members only when asked for. Each of the reads runs whatever
// the others did: a list keeps the rows that could be read, and names the reads that stopped.
ConferenceListRows LoadConferenceListRows(const std::string& main_db_path, bool with_members);

// The avatars of the conferences named, by id; false when the read stopped (those read are kept).
bool LoadConferenceAvatars(const std::string& main_db_path, const std::vector<std::int64_t>& ids,
                           std::unordered_map<std::int64_t, std::string>& out);

}  // namespace Processor
