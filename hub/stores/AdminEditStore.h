#pragma once
// The main-database work of the administration's classic user list. One connection per store,
// for one request.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace db {
class connection;
}

namespace Processor {

struct ListedAccount {
    std::int64_t id = 0;
    std::string login, name;
    std::int32_t number = 0;
    bool deleted = false;
};

class AdminEditStore {
public:
    explicit AdminEditStore(const std::string& main_db_path);
    ~AdminEditStore();

    // Every account, deleted ones included, by name. A statement that fails lists nothing more.
    void ForEachAccountByName(const std::function<void(const ListedAccount&)>& f);
    // The single sign-on principal a live account is linked to ("" when none); false when it
    // could not be read or the account is not there.
    bool AccountGuid(std::int64_t id, std::string& guid);

private:
    std::unique_ptr<db::connection> con_;
};

}  // namespace Processor
