#pragma once
// The accounts in main.db: the clients rows, the groups and the memberships (client_groups).
// Every write runs in one Stores::Write: nothing is half-written, and a failure names its step.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hub/stores/GroupGrants.h"
#include "hub/stores/TokenStore.h"
#include "hub/stores/Write.h"
#include "protocol/Group.h"

namespace db {
class connection;
}

namespace Processor {

// A clients row as the account writers read and write it; texts are stored as given here.
struct AccountRow {
    std::string name, login, password;
    std::int32_t number = 0;
    std::uint32_t grants = 0;
    std::int64_t time_limit = 0;
    std::string guid;
    std::string avatar, position, phone, email, bio, birth_date, gender, digital_footprint;
};

// What a new account adds to its row: the private group's tag and name, and the grants of a
// server's first account. `profile`, when given, is written over the new row in the same write:
// its rights mask and its eight profile texts (an administrator's creation with the full profile).
struct NewAccount {
    std::string group_tag;
    std::string group_name;
    std::uint32_t first_user_grants = 0;
    const AccountRow* profile = nullptr;
};

class AccountStore {
public:
    explicit AccountStore(const std::string& main_db_path);
    ~AccountStore();
    AccountStore(const AccountStore&) = delete;
    AccountStore& operator=(const AccountStore&) = delete;

    // The stored row; a default row when there is none.
    AccountRow Load(std::int64_t id);

    // A new account with its private group and the memberships of `groups`, in one write. The
    // first active account gets `first_user_grants` added (`first_user` tells); a number of 0
    // becomes one above the highest. `row` receives the grants and number stored, `groups` the
    // private group. The new id, or -1 with `error` naming the failed step and the database's
    // message.
    std::int64_t Create(const NewAccount& account, AccountRow& row, bool& first_user,
                        std::vector<Proto::Group>& groups, Stores::WriteError& error);

    // A new password of an edit: its stored form, and the user's live access tokens (by jti) that
    // its write revokes with every other token of the user (TokenStore::RevokeAllTokens).
    struct NewPassword {
        std::string_view stored;
        const std::vector<TokenStore::LiveAccessToken>& live;
    };

    // Writes the row of account `id` and, when `replace_groups` or `groups` is not empty, replaces
    // its memberships (private groups keep theirs). The password column is written only with
    // `password`, in the same write as the revocation of the user's tokens; without it the column
    // stays as it is (`row.password` is not read). The user's group list after the write goes to
    // `list`. False with `error` naming the failed step.
    bool Update(std::int64_t id, const AccountRow& row, bool replace_groups, const std::vector<Proto::Group>& groups,
                std::vector<Proto::Group>& list, Stores::WriteError& error,
                const NewPassword* password = nullptr);

    // The id of the active account with the number, or with the display name; 0 when none.
    std::int64_t IdByNumber(std::int64_t number);
    std::int64_t IdByName(std::string_view name);
    // The active account made for the single sign-on principal: the one whose guid is the
    // principal, else one under `stored_login` (the principal as logins are stored) with neither
    // guid nor password, which only an administrator or single sign-on itself makes. `id` gets it.
    Stores::Lookup SingleSignOnAccount(std::string_view principal, std::string_view stored_login, std::int64_t& id);

    // Replaces the stored password text `old` of account `id` by `hash`, only while the row still
    // holds `old` (a legacy plain text being upgraded at logon). False with `error` when nothing
    // was replaced.
    bool UpgradeLegacyPassword(std::int64_t id, std::string_view old, std::string_view hash,
                               Stores::WriteError& error);

    // The account `id` logged on from the address (its Common::LimitKey) at `at` (unix seconds):
    // kept among its kLogonAddresses most recent addresses, the older ones dropped.
    bool NoteLogonAddress(std::int64_t id, std::string_view address_key, std::int64_t at, Stores::WriteError& error);
    // The addresses the accounts logged on from, by login and address key, the least recent first.
    std::optional<std::vector<std::pair<std::string, std::string>>> LogonAddresses();
    static constexpr int kLogonAddresses = 8;

    // Stores users' last-seen times (unix seconds by client id) in one write.
    bool StoreLastSeen(const std::unordered_map<std::int64_t, std::int64_t>& times, Stores::WriteError& failure);

private:
    // Inside Update's write: a group row, and the user's membership rows (nullopt when the read failed).
    Stores::Lookup LoadGroup(std::int64_t id, Proto::Group& out);
    std::optional<std::vector<std::int64_t>> MembershipIds(std::int64_t user);

    std::unique_ptr<db::connection> con_;
};

}  // namespace Processor
