#pragma once
// Chat storage and delivery: every message of a batch is written to the history (one
// transaction each) and fanned out in packs, one text per recipient and kind, serialised once and
// written to each of the recipient's live command sessions: delivery notices to senders,
// deliveries to recipients (every member of a conference, the sender included) and read receipts
// to the senders of what was read. Typing events are only fanned out. Loading answers history
// requests: a delta since a time, pages of one chat, the latest message of every chat.
//
// It trusts what it is given (author, sender, targets): the chat commands check a client's batch
// first. No thread, no lock of its own; each call opens its own connection.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>


class IWSSession;

namespace spdlog {
class logger;
}
namespace Proto {
class Message;
}
namespace Proto::DELIVERY_MESSAGES {
class Command;
}
namespace Proto::LOAD_MESSAGES {
class Command;
}

namespace Processor {

class ClientContainer;
class ConferenceContainer;
class UserList;

class IMManager {
public:
    using Session = std::shared_ptr<IWSSession>;

    IMManager(ClientContainer& clients, ConferenceContainer& conferences, UserList& users,
              std::shared_ptr<spdlog::logger> error_log, std::string history_db);
    ~IMManager();

    const std::string& history_db_path() const { return history_db_; }

    // `shares`, when given, holds for each message of the command the files it links that its
    // author may read, which a conference message shares with its conversation; without it the
    // messages share none.
    void Delivery(const Proto::DELIVERY_MESSAGES::Command& command,
                  const std::vector<std::vector<std::string>>* shares = nullptr);
    void LoadMessages(const Session& session, const Proto::LOAD_MESSAGES::Command& request);

    // Packs of one call: one per recipient, in the order their first message was collected.
    class Packs;

private:
    ClientContainer& clients_;
    ConferenceContainer& conferences_;
    UserList& users_;
    std::shared_ptr<spdlog::logger> error_log_;
    std::string history_db_;  // [Db] HistoryDb, default "history.db"
};

}  // namespace Processor
