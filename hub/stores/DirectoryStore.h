#pragma once
// What the directory reads and writes in main.db: the group rows, the users as contacts, the
// memberships, personal contacts, joins by tag, the enterprise flags of the contact lists and the
// bulk import. Reads return whole tables in one query each, so that building a list never costs a
// query per listed user or visited group. Every write runs in one Stores::Write.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hub/stores/Write.h"
#include "protocol/Group.h"

namespace db {
class connection;
}

namespace Processor {

// One clients row as a contact card shows it; texts as stored.
struct ContactRow {
    std::int64_t id = 0;
    std::string login, name;
    std::int32_t number = 0;
    bool deleted = false;
    std::string avatar, position, phone, email, bio, birth_date, gender, digital_footprint;
    std::uint32_t grants = 0;
    std::int64_t last_seen = 0;
    bool operator==(const ContactRow&) const = default;
};

// One user of a bulk import, ready to store (texts escaped, password in its stored form).
struct ImportedUser {
    std::string name, login, password;
    std::int32_t number = 0;  // 0: one above the highest stored
    std::int64_t time_limit = 0;
    std::uint32_t grants = 0;
    std::int64_t id = -1;  // set when stored
};

class DirectoryStore {
public:
    // Group ids by user, or user ids by group.
    using Links = std::unordered_map<std::int64_t, std::vector<std::int64_t>>;

    // Where main.db's notes of the directory's changes stand: the count of changes of the lists'
    // shape (users added, removed, renamed or renumbered; groups; memberships), and the newest and
    // oldest kept notes of a user whose other listed columns changed (0: none).
    // `logged`: main.db also notes what changed the shape, the newest and oldest of these notes
    // in `log_newest` and `log_oldest` (0: none).
    struct ChangeMark {
        std::int64_t shape = 0;
        std::int64_t newest = 0;
        std::int64_t oldest = 0;
        bool logged = false;
        std::int64_t log_newest = 0;
        std::int64_t log_oldest = 0;
        bool operator==(const ChangeMark&) const = default;
    };
    // Everything a list shows, read in one transaction.
    struct Listing {
        std::optional<ChangeMark> mark;    // none when main.db keeps no notes or a read failed
        std::vector<Proto::Group> groups;  // as Groups()
        Links groups_by_user;              // as LiveGroupsByUser()
        std::vector<ContactRow> users;     // every user, deleted ones included, in list order
    };
    // What changed after a mark, read in one transaction with the mark it leads to.
    struct Delta {
        std::optional<ChangeMark> mark;  // none when a read failed or too many users changed
        std::vector<ContactRow> users;   // the changed users' rows as stored now (removed ones absent)
        // Every user id in list order, when users were added, removed, renamed or renumbered.
        std::optional<std::vector<std::int64_t>> order;
        std::vector<std::int64_t> regrouped;  // the users whose memberships changed
        Links memberships;                    // their live memberships, as LiveGroupsByUser
        std::optional<std::vector<Proto::Group>> groups;  // every group row, when one changed
    };

    explicit DirectoryStore(const std::string& main_db_path);
    ~DirectoryStore();
    DirectoryStore(const DirectoryStore&) = delete;
    DirectoryStore& operator=(const DirectoryStore&) = delete;

    // Every group row (deleted ones flagged), ordered by name and id; NULL password and grants read as
    // empty and 0.
    std::vector<Proto::Group> Groups();

    // Users whose upper-cased name contains the upper-cased `text` ("%" and "_" in it match only
    // themselves), deleted users only when `with_deleted`, ordered by number or by name, then by id; only the
    // users of `only` when it is given. `expected`: how many rows to make room for (0: counted).
    std::vector<ContactRow> Contacts(std::string_view text, bool with_deleted, bool by_number,
                                     const std::set<std::int64_t>* only = nullptr, std::size_t expected = 0);
    std::optional<ContactRow> Contact(std::int64_t id);
    // None when main.db keeps no notes.
    std::optional<ChangeMark> Changes();
    // `expected`: about how many users there are (0: unknown).
    Listing ReadListing(bool by_number, std::size_t expected = 0);
    // The changes noted after `since`, in list order by number or by name; no mark when the
    // notes of the shape's changes are needed and not kept, or more than `most` users changed.
    Delta ReadDelta(const ChangeMark& since, bool by_number, std::size_t most);
    // The live memberships: group ids by user, in row order.
    Links LiveGroupsByUser();
    // Every membership row of the user (deleted ones included).
    std::vector<std::int64_t> GroupsOf(std::int64_t user);
    // The user's own private group; -1 when there is none.
    std::int64_t PrivateGroupId(std::int64_t user);
    // The private groups that hold `user` as a member (any row), by their owner.
    std::unordered_map<std::int64_t, Proto::Group> PrivateGroupsHolding(std::int64_t user);

    // Adds the membership unless a row for it exists (deleted or not); `added` tells. False with
    // `error` when the write failed.
    bool AddMember(std::int64_t user, std::int64_t group, bool& added, Stores::WriteError& error);
    bool RemoveMember(std::int64_t user, std::int64_t group, Stores::WriteError& error);
    // The live group with the tag that a client may join (not private); its password as stored.
    std::optional<Proto::Group> JoinableGroup(std::string_view tag);

    // Replaces a legacy plain join password `old` of the group by its hash, only while the row still
    // holds `old`.
    bool UpgradeGroupPassword(std::int64_t group, std::string_view old, std::string_view hash,
                              Stores::WriteError& error);

    // Replaces the value of an existing enterprise row; a missing row is not created.
    bool SetEnterprise(std::string_view key, std::string_view value, Stores::WriteError& error);

    // Stores the users whose login no live user has (earlier ones of the same import included),
    // each a member of `group`, in one write; sets the id of each stored user. The number of users
    // stored, -1 with `error` when the write failed (then none is).
    int Import(std::vector<ImportedUser>& users, std::int64_t group, Stores::WriteError& error);

private:
    std::unique_ptr<db::connection> con_;
    bool read_failed_ = false;  // a read of the tables above failed since the store was made
};

}  // namespace Processor
