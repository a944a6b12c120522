/*
 * Holds user records by id and keeps three indexes beside them: users by composed login, users by
 * lookalike key, and a count of users per number. The indexes store raw pointers to records owned
 * through by_id_, so a change to a login or number, or a removal, has to unlink the entry first
 * and link it again only with its new values. Changes take the mutex exclusively and lookups share
 * it; what lookups return is a copy. Keys derived from a login are computed before locking, which
 * keeps the locked sections short.
 */
#include "state/UserList.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "foundation/Text.h"

namespace Processor {

UserList::UserList() = default;
UserList::~UserList() = default;

namespace {

// Erases the key once its bucket is empty. IsLoginExists tests only for the key and GetClient
// takes the bucket's front, so an empty bucket left behind would break both.
template <class Index, class Record>
void Drop(Index& index, std::string_view key, const Record* record)
{
    if (const auto it = index.find(key); it != index.end()) {
        auto& bucket = it->second;
        bucket.erase(std::remove(bucket.begin(), bucket.end(), record), bucket.end());
        if (bucket.empty())
            index.erase(it);
    }
}

}  // namespace

// Needs the exclusive lock and an entry whose keys and number are final. Users may share a login,
// key or number: buckets keep them in linking order. An empty second lookalike key means the login
// has only one.
void UserList::Link(const Entry& entry)
{
    const Client* user = entry.user.get();
    by_login_[entry.composed].push_back(user);
    by_lookalike_[entry.keys.first].push_back(user);
    if (!entry.keys.second.empty())
        by_lookalike_[entry.keys.second].push_back(user);
    ++numbers_[user->number];
}

// Finds the index places through the entry's current keys and number, so it must run before they
// change; otherwise a pointer would stay under the old key and dangle once the record is freed.
void UserList::Unlink(const Entry& entry)
{
    const Client* user = entry.user.get();
    Drop(by_login_, entry.composed, user);
    Drop(by_lookalike_, entry.keys.first, user);
    if (!entry.keys.second.empty())
        Drop(by_lookalike_, entry.keys.second, user);
    // With two users on one number the count drops from 2 to 1 and the number still exists; at 0
    // the key goes, because IsNumberExists looks only for its presence.
    if (const auto it = numbers_.find(user->number); it != numbers_.end() && --it->second == 0)
        numbers_.erase(it);
}

namespace {

// The record's fields an add and an update both set (the password when one is given).
void SetUserRecord(Client& user, Proto::MemberType type, std::int32_t number, std::string_view login,
                   std::optional<std::string_view> password, std::string_view name,
                   const std::vector<Proto::Group>& groups, std::uint32_t grants, std::uint64_t time_limit)
{
    user.member_type = type;
    user.number = number;
    user.login = login;
    if (password)
        user.password = *password;
    user.name = name;
    user.groups = groups;
    user.grants = grants;
    user.time_limit = time_limit;
}

}  // namespace

void UserList::AddUser(std::int64_t id, Proto::MemberType type, std::int32_t number, std::string_view login,
                       std::string_view password, std::string_view name, const std::vector<Proto::Group>& groups,
                       std::uint32_t grants, std::uint64_t time_limit)
{
    Entry entry{std::make_shared<Client>(), Common::LoginLookalikeKeys(login), Common::ComposedLogin(login)};
    SetUserRecord(*entry.user, type, number, login, password, name, groups, grants, time_limit);

    std::unique_lock lock(mutex_);
    // A known id leaves the stored record untouched, and the caller isn't told.
    if (by_id_.count(id))
        return;
    // Id -1 asks for a chosen one: 1000 above the largest id, counted from at least 0. An empty
    // list gives 1000, a largest id of 1500 gives 2500.
    if (id == -1) {
        // Rare (no caller relies on the chosen id), so a walk over the ids is fine here.
        std::int64_t largest = 0;
        for (const auto& [key, record] : by_id_)
            largest = std::max(largest, key);
        // Tested before the addition, since signed overflow would be undefined.
        if (largest > std::numeric_limits<std::int64_t>::max() - 1000)
            return;  // no id left above the largest one
        id = largest + 1000;
    }
    entry.user->id = id;
    // Linking before the entry moves into the map is fine: the indexes point at the heap record,
    // which stays where it is when the entry moves.
    Link(entry);
    by_id_.emplace(id, std::move(entry));
}

void UserList::UpdateUser(std::int64_t id, Proto::MemberType type, std::int32_t number, std::string_view login,
                          std::optional<std::string_view> password, std::string_view name,
                          const std::vector<Proto::Group>& groups, std::uint32_t grants, std::uint64_t time_limit)
{
    Common::LookalikeKeys keys = Common::LoginLookalikeKeys(login);
    std::string composed = Common::ComposedLogin(login);
    std::unique_lock lock(mutex_);
    const auto it = by_id_.find(id);
    if (it == by_id_.end())
        return;
    Entry& entry = it->second;
    // Relinking puts the user at the end of its buckets. If A and B share a login and A came
    // first, updating A makes B the one GetClient finds by that login.
    Unlink(entry);
    SetUserRecord(*entry.user, type, number, login, password, name, groups, grants, time_limit);
    // The swaps leave the old keys in locals declared before the lock, so they are freed after it
    // is released.
    std::swap(entry.keys, keys);
    entry.composed.swap(composed);
    Link(entry);
}

std::optional<std::string> UserList::SetPassword(std::int64_t id, std::string_view password)
{
    std::string text(password);
    std::unique_lock lock(mutex_);
    const auto it = by_id_.find(id);
    if (it == by_id_.end())
        return std::nullopt;
    // After the swap, text holds the previous password, which is the result; an empty optional
    // means the id is unknown.
    it->second.user->password.swap(text);
    return text;
}

// Compares and replaces under one exclusive lock, so of two callers expecting the same old
// password and setting different new ones, only one succeeds.
bool UserList::ReplacePassword(std::int64_t id, std::string_view expected, std::string_view password)
{
    std::unique_lock lock(mutex_);
    const auto it = by_id_.find(id);
    if (it == by_id_.end() || it->second.user->password != expected)
        return false;
    it->second.user->password = password;
    return true;
}

bool UserList::HasPassword(std::int64_t id, std::string_view password) const
{
    std::shared_lock lock(mutex_);
    const auto it = by_id_.find(id);
    return it != by_id_.end() && it->second.user->password == password;
}

void UserList::SetGroups(std::int64_t id, std::vector<Proto::Group> groups)
{
    // The replaced list is freed after the lock.
    std::unique_lock lock(mutex_);
    if (const auto it = by_id_.find(id); it != by_id_.end())
        it->second.user->groups.swap(groups);
}

void UserList::DeleteUser(std::int64_t id)
{
    Entry removed;  // freed after the lock
    std::unique_lock lock(mutex_);
    const auto it = by_id_.find(id);
    if (it == by_id_.end())
        return;
    // Must come before the move, which would empty the keys Unlink searches by.
    Unlink(it->second);
    removed = std::move(it->second);
    by_id_.erase(it);
}

void UserList::AddToGroup(std::int64_t id, const Proto::Group& group)
{
    std::unique_lock lock(mutex_);
    if (const auto it = by_id_.find(id); it != by_id_.end())
        it->second.user->groups.push_back(group);
}

std::string UserList::GetName(std::int64_t id) const
{
    std::shared_lock lock(mutex_);
    const auto it = by_id_.find(id);
    return it == by_id_.end() ? std::string() : it->second.user->name;
}

Client UserList::GetClient(std::int64_t id) const
{
    std::shared_lock lock(mutex_);
    const auto it = by_id_.find(id);
    return it == by_id_.end() ? Client() : *it->second.user;
}

Client UserList::GetClient(std::string_view login) const
{
    const std::string composed = Common::ComposedLogin(login);
    std::shared_lock lock(mutex_);
    const auto it = by_login_.find(composed);
    // When several users share the login, the one linked earliest answers; an unknown login gives
    // a default-constructed Client.
    return it == by_login_.end() ? Client() : *it->second.front();
}

bool UserList::IsLoginExists(std::string_view login) const
{
    const std::string composed = Common::ComposedLogin(login);
    std::shared_lock lock(mutex_);
    return by_login_.find(composed) != by_login_.end();
}

// The first matching answer wins: the account's own current login is free even if it would fail
// the later tests, then come taken, hidden and unclear. Account -1 stands for no existing user, so
// every holder of a key counts as another.
UserList::NewLogin UserList::CheckNewLogin(std::string_view login, std::int64_t account) const
{
    const Common::LookalikeKeys keys = Common::LoginLookalikeKeys(login);
    const std::string composed = Common::ComposedLogin(login);
    {
        std::shared_lock lock(mutex_);
        if (account != -1)
            if (const auto own = by_id_.find(account); own != by_id_.end() && own->second.composed == composed)
                return NewLogin::free;
        // Skips the account's own record, so user 7 may switch to a variant of its login whose
        // lookalike key nobody else holds.
        const auto another_holds = [&](const std::string& key) {
            const auto it = by_lookalike_.find(key);
            return it != by_lookalike_.end() &&
                   std::any_of(it->second.begin(), it->second.end(),
                               [&](const Client* user) { return user->id != account; });
        };
        if (another_holds(keys.first) || (!keys.second.empty() && another_holds(keys.second)))
            return NewLogin::taken;
    }
    // These tests read only the given text, so they run after the lock is released.
    if (Common::HasHiddenCharacters(login))
        return NewLogin::hidden;
    return Common::IsClearLogin(login) ? NewLogin::free : NewLogin::unclear;
}

bool UserList::IsNumberExists(std::int32_t number) const
{
    std::shared_lock lock(mutex_);
    return numbers_.count(number) != 0;
}

std::size_t UserList::GetCount() const
{
    std::shared_lock lock(mutex_);
    return by_id_.size();
}

}  // namespace Processor
