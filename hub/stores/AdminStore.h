#pragma once
// The main-database reads of the administration views. Each store owns one connection for one
// request; a statement that fails reads as no rows from there on and marks the store as failed.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace db {
class connection;
}

namespace Processor {

struct ViewUserRow {
    std::int64_t id = 0;
    std::string login, name;
    std::int32_t number = 0;
    std::uint32_t grants = 0;
    std::int64_t time_limit = 0;
    bool deleted = false;
    std::string avatar, position, phone, email, bio, birth_date, gender, digital_footprint;
};

struct ViewGroupRow {
    std::int64_t id = 0;
    std::int64_t parent_id = 0;
    std::string tag, name;
    std::int64_t owner_id = 0;
    std::string password;
    std::uint32_t grants = 0;
    bool deleted = false;
};

struct ViewConferenceRow {
    std::int64_t id = 0;
    std::string tag, name, description;
    std::int64_t founder_id = 0;
    std::int32_t type = 0;
    std::uint32_t grants = 0;
    bool deleted = false;
    std::string founder_name, founder_login, avatar;
};

struct ViewMemberRow {
    std::int64_t conference_id = 0;
    std::int64_t client_id = 0;
    std::uint32_t grants = 0;
    std::int32_t rank = 0;
    std::string name, login;
    std::string avatar, position, phone, email, bio, birth_date, gender, digital_footprint;
};

struct ViewScheduleRow {
    std::int64_t conference_id = 0;
    std::int64_t id = 0;
    std::int64_t time = 0;
    std::int32_t week_days = 0;
    std::int64_t duration = 0;
};

class AdminStore {
public:
    explicit AdminStore(const std::string& main_db_path);
    ~AdminStore();

    // Rows of clients, groups and conferences: all, live (deleted is NULL), deleted.
    struct Counts {
        long long total = 0, active = 0, deleted = 0;
    };
    Counts CountUsers();
    Counts CountGroups();
    Counts CountConferences();

    // Every account, live ones first, by name and login.
    void ForEachUser(const std::function<void(const ViewUserRow&)>& f);
    // The live groups of every live membership, by user and group name.
    void ForEachUserGroup(const std::function<void(std::int64_t client_id, const ViewGroupRow&)>& f);
    // Groups that are neither deleted nor private, by parent and name.
    void ForEachListedGroup(const std::function<void(const ViewGroupRow&)>& f);
    // The live memberships, by group and user.
    void ForEachGroupMember(const std::function<void(std::int64_t group_id, std::int64_t client_id)>& f);

    // Conferences, live ones first, by name and tag, with their founder.
    void ForEachConference(const std::function<void(const ViewConferenceRow&)>& f);
    // Members by conference and rank; schedules by conference and time.
    void ForEachConferenceMember(const std::function<void(const ViewMemberRow&)>& f);
    void ForEachSchedule(const std::function<void(const ViewScheduleRow&)>& f);
    // Row counts of members and schedules by conference.
    void ForEachMemberCount(const std::function<void(std::int64_t conference_id, long long count)>& f);
    void ForEachScheduleCount(const std::function<void(std::int64_t conference_id, long long count)>& f);

    // Whether any read so far failed (a view built from it is incomplete), and the database's
    // message for the first that did.
    bool Failed() const { return !failed_.empty(); }
    const std::string& Failure() const { return failed_; }

private:
    Counts Count(std::string_view table);
    std::unique_ptr<db::connection> con_;
    std::string failed_;
};

}  // namespace Processor
