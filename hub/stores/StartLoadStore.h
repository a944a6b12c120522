#pragma once
// What the start-up load reads from main.db: the organisation settings, the stored conferences
// with their members, and the active users with their groups. Reads only; a query that cannot
// run yields no rows, and whole() says so.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "protocol/Group.h"

namespace db {
class connection;
}

namespace Processor {

struct StoredMember {
    std::int64_t client_id = 0;
    std::uint32_t grants = 0;  // missing rows and nulls read as 0
    std::uint32_t order = 0;
};

struct StoredConference {
    std::string tag;
    std::int64_t id = 0;
    std::int64_t founder_id = 0;
    std::string name;
    std::string descr;
    std::int32_t type = 0;
    std::uint32_t grants = 0;
    std::vector<StoredMember> members;
};

struct StoredUser {
    std::int64_t id = 0;
    std::int32_t type = 0;
    std::int32_t number = 0;
    // The login as it was given (main.db holds it HTML-escaped), the form the user registry
    // compares and looks up in from the start on; the name as main.db holds it.
    std::string login, password, name;
    std::uint32_t grants = 0;
    std::uint64_t time_limit = 0;
    std::vector<Proto::Group> groups;
};

class StartLoadStore {
public:
    explicit StartLoadStore(const std::string& main_db_path);
    ~StartLoadStore();
    StartLoadStore(const StartLoadStore&) = delete;
    StartLoadStore& operator=(const StartLoadStore&) = delete;

    // The organisation's settings (the enterprise table) as key and value.
    std::vector<std::pair<std::string, std::string>> OrganisationSettings();
    // The conferences that are not deleted, each with its members.
    std::vector<StoredConference> Conferences();
    // The users that are not deleted, each with its groups as the start-up load files them, and
    // its login unescaped.
    std::vector<StoredUser> Users();
    // Whether every query so far ran to its end.
    bool whole() const { return whole_; }

private:
    std::unique_ptr<db::connection> con_;
    bool whole_ = true;
};

}  // namespace Processor
