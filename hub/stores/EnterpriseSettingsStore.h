#pragma once
// The organisation rows of table enterprise that a settings save writes (name, id, e-mail and
// the self-registration flag), staged in one transaction on the main database so that the save
// can still give up: nothing is stored until Commit.
#include <memory>
#include <string>
#include <string_view>

namespace db {
class connection;
}  // namespace db

namespace Processor {

namespace Stores {
class Write;
}

class EnterpriseSettingsStore {
public:
    explicit EnterpriseSettingsStore(const std::string& main_db_path);
    ~EnterpriseSettingsStore();  // rolls back what was not committed
    EnterpriseSettingsStore(const EnterpriseSettingsStore&) = delete;
    EnterpriseSettingsStore& operator=(const EnterpriseSettingsStore&) = delete;

    // Replaces the four rows and removes the rows older versions kept there; false when a
    // statement failed.
    bool Stage(std::string_view company, std::string_view server_id, std::string_view email, bool allow_register);
    bool Commit();

private:
    std::unique_ptr<db::connection> con_;
    std::unique_ptr<Stores::Write> write_;
};

}  // namespace Processor
