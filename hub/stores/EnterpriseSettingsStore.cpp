/*
 * Replaces rows of table enterprise by delete and insert inside one transaction, which Stage opens
 * and leaves open in write_ until Commit or the destructor ends it.
 */
#include "hub/stores/EnterpriseSettingsStore.h"

#include <utility>

#include "foundation/Db.h"
#include "hub/stores/Write.h"

namespace Processor {

EnterpriseSettingsStore::EnterpriseSettingsStore(const std::string& main_db_path)
    : con_(std::make_unique<db::connection>(db::dbms::sqlite, main_db_path))
{
}

EnterpriseSettingsStore::~EnterpriseSettingsStore()
{
    write_.reset();  // rolls back what was not committed, before the connection goes
}

bool EnterpriseSettingsStore::Stage(std::string_view company, std::string_view server_id, std::string_view email,
                                    bool allow_register)
{
    write_ = std::make_unique<Stores::Write>(*con_);
    // The views point at the caller's text, which must outlive this call; the flag becomes text,
    // so true is stored as "1".
    const std::pair<const char*, std::string_view> rows[] = {
        {"name", company}, {"id", server_id}, {"email", email}, {"allow_register_on_client", allow_register ? "1" : "0"}};
    for (const auto& [key, value] : rows) {
        // Deleting first leaves a single row for the key after the insert, whether it had none,
        // one or several before.
        write_->Step(key, "delete from enterprise where key = ?", {std::string_view(key)});
        write_->Step(key, "insert into enterprise (key, value) values (?, ?)", {std::string_view(key), value});
    }
    return write_->Step("older rows",
                        "delete from enterprise where key in ('addr','addr_for_clients','translator_start_port',"
                        "'translators_count','max_output_bitrate','use_ipv6','record_enabled','record_path',"
                        "'record_mp3','secure_enabled','private_key','certificate')");
}

bool EnterpriseSettingsStore::Commit()
{
    // Without an earlier Stage write_ is null, so this returns false and commits nothing.
    return write_ && write_->Commit();
}

}  // namespace Processor
