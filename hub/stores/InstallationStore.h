#pragma once
// The installation's rows of table enterprise in main.db (what the update service was told, the
// installation id, the first-run marks) and the id range of a new installation.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Processor {

class InstallationStore {
public:
    explicit InstallationStore(std::string main_db_path) : path_(std::move(main_db_path)) {}

    std::optional<std::string> Value(std::string_view key) const;
    std::map<std::string, std::string> Values() const;
    // Updates existing rows (rows are never added here), all or none; false when a write failed.
    bool SetValues(const std::vector<std::pair<std::string, std::string>>& values) const;
    // Adds the row unless the key has one already; false when the write failed.
    bool AddIfMissing(std::string_view key, std::string_view value) const;

    // Moves the sequences of clients, conferences and groups up to the range's ids and renumbers
    // group 1 (with its subgroups and members) to the range's group id, all or nothing. Refused
    // when a group already has that id. False on failure, with the reason in `error`.
    bool ApplyIdRange(std::int64_t users, std::int64_t conferences, std::int64_t groups, std::string& error) const;

private:
    std::string path_;
};

}  // namespace Processor
