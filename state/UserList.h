#pragma once
// The in-memory list of every registered user, so that logons, token checks and the directory
// resolve a user by id or login without a database query. A user is a Processor::Client record
// using id, member type, number, login, password (the stored password text), name, groups,
// grants and time limit.
//
// One reader-writer lock guards everything; results are copies. Users are indexed by id, login,
// the login's look-alike keys (Common::LoginLookalikeKeys, made before the lock is taken) and
// number. Logins and numbers are not unique keys: callers test CheckNewLogin and IsNumberExists
// before they add or change a user. A login is held as it was given, never in main.db's escaped
// form: every lookup and check takes the login as a client types it, before and after a restart,
// and compares it composed (Common::ComposedLogin) with the composed form of the login held, so a
// name typed with combining marks or without is one name, whichever way it was stored.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/BriefSharedMutex.h"
#include "foundation/Lookalike.h"
#include "state/Client.h"

namespace Processor {

class UserList {
public:
    UserList();
    ~UserList();
    UserList(const UserList&) = delete;
    UserList& operator=(const UserList&) = delete;

    // An id already present: nothing changes. Id -1: the largest id present plus 1000 (1000 when
    // no positive id is present); that id is not reported.
    void AddUser(std::int64_t id, Proto::MemberType type, std::int32_t number, std::string_view login,
                 std::string_view password, std::string_view name, const std::vector<Proto::Group>& groups,
                 std::uint32_t grants, std::uint64_t time_limit);
    // Sets every data field of the user, the password only when one is given (nullopt leaves it
    // as it is); unknown id: nothing.
    void UpdateUser(std::int64_t id, Proto::MemberType type, std::int32_t number, std::string_view login,
                    std::optional<std::string_view> password, std::string_view name,
                    const std::vector<Proto::Group>& groups, std::uint32_t grants, std::uint64_t time_limit);
    // Sets the user's password text and returns the one it replaced; unknown id: nothing, nullopt.
    std::optional<std::string> SetPassword(std::int64_t id, std::string_view password);
    // Sets the user's password text only while it is still `expected`; whether it did.
    bool ReplacePassword(std::int64_t id, std::string_view expected, std::string_view password);
    // Whether the user's password text is `password` (an unknown id has none).
    bool HasPassword(std::int64_t id, std::string_view password) const;
    // Replaces the user's groups only; unknown id: nothing.
    void SetGroups(std::int64_t id, std::vector<Proto::Group> groups);
    void DeleteUser(std::int64_t id);
    // Appends a copy, even when the group is already there.
    void AddToGroup(std::int64_t id, const Proto::Group& group);

    std::string GetName(std::int64_t id) const;     // ""
    Client GetClient(std::int64_t id) const;         // default record (id -1)
    // The user of the login, compared composed (the first user filed with it); default record.
    Client GetClient(std::string_view login) const;
    bool IsLoginExists(std::string_view login) const;
    // Whether `login` may be given to a new account (`account` -1) or taken by the account
    // `account`: refused as taken when another user has it, one equal to it but for letter case
    // (Common::FoldCase) or one it could pass for by sight (a shared look-alike key: "aIice",
    // "a1ice" or a Cyrillic "аlice" beside "alice"), as hidden when it holds what a reader cannot
    // see (Common::HasHiddenCharacters), as unclear when it could pass for another by sight
    // otherwise (Common::IsClearLogin: blanks at its ends, blank-looking characters, mixed
    // scripts...; judged composed). An account's own login, compared composed, is always free for
    // it: existing accounts keep theirs, also where they already pass for one another. The one check of every path that
    // gives a login; it reads only the indexes of the keys it looks for.
    enum class NewLogin { free, taken, hidden, unclear };
    NewLogin CheckNewLogin(std::string_view login, std::int64_t account = -1) const;
    bool IsNumberExists(std::int32_t number) const;
    std::size_t GetCount() const;

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    using Bucket = std::vector<const Client*>;  // in filing order
    // A user's record and the look-alike keys of its login, which its unlinking finds again.
    struct Entry {
        std::shared_ptr<Client> user;
        Common::LookalikeKeys keys;
        std::string composed;  // the login composed: its key in by_login_
    };

    void Link(const Entry& entry);
    void Unlink(const Entry& entry);

    mutable Common::BriefSharedMutex mutex_;
    std::unordered_map<std::int64_t, Entry> by_id_;
    std::unordered_map<std::string, Bucket, TextHash, std::equal_to<>> by_login_;  // by composed login
    // Each user under each of its look-alike keys (which take in the login folded but for case).
    std::unordered_map<std::string, Bucket, TextHash, std::equal_to<>> by_lookalike_;
    std::unordered_map<std::int32_t, std::size_t> numbers_;  // number -> users holding it
};

}  // namespace Processor
