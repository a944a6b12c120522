/*
 * Replaces the stored enterprise settings in two steps: Stage writes the rows inside an open
 * transaction and Commit makes them permanent. Connection and transaction are members because they
 * must outlive Stage, so Commit belongs after a Stage that returned true.
 */
#include "hub/EnterpriseSettingsStore.h"

#include <utility>

#include "foundation/Db.h"

namespace Processor {

EnterpriseSettingsStore::EnterpriseSettingsStore(const std::string& main_db_path)
    : con_(std::make_unique<db::connection>(db::dbms::sqlite, main_db_path)),
      tx_(std::make_unique<db::transaction>(*con_))
{
}

EnterpriseSettingsStore::~EnterpriseSettingsStore()
{
    // The transaction works on *con_, so it has to end while the connection still exists.
    tx_.reset();
}

bool EnterpriseSettingsStore::Stage(std::string_view company, std::string_view server_id, std::string_view email,
                                    bool allow_register)
{
    if (!con_->is_ok() || tx_->start() != db::result::ok)
        return false;
    db::query remove(*con_);
    db::query insert(*con_);
    if (remove.prepare("delete from enterprise where key = ?") != db::result::ok ||
        insert.prepare("insert into enterprise (key, value) values (?, ?)") != db::result::ok)
        return false;
    const std::pair<const char*, std::string_view> rows[] = {
        {"name", company}, {"id", server_id}, {"email", email}, {"allow_register_on_client", allow_register ? "1" : "0"}};
    // Deleting before inserting leaves exactly one row per key, whether the key was absent,
    // present once or present several times.
    for (const auto& [key, value] : rows) {
        remove.reset();
        remove.set(0, key);
        remove.step();
        insert.reset();
        insert.set(0, key);
        insert.set(1, value);
        insert.step();
        if (remove.last_result() != db::result::done || insert.last_result() != db::result::done)
            return false;
    }
    // Twelve other keys go in the same transaction, so they disappear together with the new values
    // or not at all. Keys that have no row are no error.
    db::query old_rows(*con_);
    if (old_rows.prepare("delete from enterprise where key in ('addr','addr_for_clients','translator_start_port',"
                         "'translators_count','max_output_bitrate','use_ipv6','record_enabled','record_path',"
                         "'record_mp3','secure_enabled','private_key','certificate')") != db::result::ok)
        return false;
    old_rows.step();
    return old_rows.last_result() == db::result::done;
}

bool EnterpriseSettingsStore::Commit()
{
    return tx_->commit() == db::result::ok;
}

}  // namespace Processor
