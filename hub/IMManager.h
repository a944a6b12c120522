#pragma once
// Chat storage and delivery. Minimal form until chat is built: it keeps the registries and its
// history database path.
#include <string>

namespace Processor {

class ClientContainer;
class ConferenceContainer;
class UserList;

class IMManager {
public:
    IMManager(ClientContainer& clients, ConferenceContainer& conferences, UserList& users);

    const std::string& history_db_path() const { return history_db_; }

private:
    [[maybe_unused]] ClientContainer& clients_;
    [[maybe_unused]] ConferenceContainer& conferences_;
    [[maybe_unused]] UserList& users_;
    std::string history_db_;  // [Db] HistoryDb, default "history.db"
};

}  // namespace Processor
