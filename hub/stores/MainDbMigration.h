#pragma once
// Migration of the main database (main.db) from the schema version it carries to the newest one
// this server knows. Each step is one transaction that ends by writing its new version, so a
// database stopped at any version continues from there at the next start.
#include <string>
#include <string_view>

namespace Processor {

// The version of the installation's base tables (hub/sql/main-base.sql) and the newest version.
inline constexpr std::string_view MainDbBaseVersion = "1.4.180428";
inline constexpr std::string_view MainDbLatestVersion = "3.0.261219";

struct MainDbUpdate {
    std::string from;  // version found ("" when none)
    std::string to;    // version the database holds afterwards
    // False when the database could not be opened or a step could not be started or committed
    // (logged critical; the database stays at the last version committed, each step whole or not
    // at all). A statement of a step that fails with a plain SQL error or a constraint while the
    // step's transaction stays open (a schema of the installation's own) is logged and the step
    // goes on; any other failure (a full disk, an I/O error) leaves the step out and ends the run.
    bool ok = true;
    // Statements that failed for another reason than an existing object (logged as errors).
    int failed_statements = 0;
};

// Whether `version` names a later schema than MainDbLatestVersion: its dotted numbers compared in
// turn (a text that is not such numbers is not later).
bool MainDbVersionIsNewer(std::string_view version);

// Whether a database at `version` has steps to run: the version of an older release.
bool MainDbVersionIsOlder(std::string_view version);

// The text of the first row of db_version; "" when there is no table, no row or no text.
std::string ReadMainDbVersion(const std::string& main_db_path);

// Runs every step from the database's version to MainDbLatestVersion and logs the outcome
// ("Main database updated", "Main database is up to date" or the warning that no migration path
// matched). Meant for the hub's start, before anything else reads main.db.
MainDbUpdate UpdateDatabase(const std::string& main_db_path);

// The same, stopping once the database has reached `stop_at` (tools and tests that need a
// database at an earlier version).
MainDbUpdate UpdateDatabase(const std::string& main_db_path, std::string_view stop_at);

}  // namespace Processor
