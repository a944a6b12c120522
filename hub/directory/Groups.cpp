/*
 * Checks and prepares the values of group and account changes, hands each change to GroupStore as
 * one write, and touches the state in memory only after that write has succeeded. Creating and
 * editing share the same steps: text lengths first, then the password, then the store. An edit
 * also loads the row beforehand and lays the given values over it. Each method opens its own
 * GroupStore on the main database, so nothing is kept between calls but the context. Failures come
 * back as the return value, and for writes the failing step and message are logged here.
 */
#include "hub/directory/Groups.h"

#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include "foundation/Guid.h"
#include "foundation/TextLimits.h"
#include "hub/logon/Accounts.h"
#include "hub/context/HubContext.h"
#include "state/ClientContainer.h"
#include "state/ConferenceContainer.h"
#include "state/UserList.h"
#include "protocol/Group.h"
#include "hub/stores/GroupGrants.h"
#include "hub/stores/GroupStore.h"

namespace Processor {

namespace {

// Empty when OpenSSL cannot supply random bytes; RAND_bytes reports success as 1.
std::string RandomUuid()
{
    Common::Guid uuid;
    if (RAND_bytes(uuid.bytes.data(), static_cast<int>(uuid.bytes.size())) != 1)
        return {};
    // The mask keeps the random low bits and fixes the high ones: 0xAB becomes 0x4B here, and 0xFF
    // becomes 0xBF in byte 8.
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);  // version 4
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return uuid.ToString();
}

}  // namespace

std::int64_t GroupDirectory::CreateGroup(std::int64_t parent_id, std::string_view name, std::string_view tag,
                                         std::string_view password, bool limited, std::string_view guid,
                                         std::int64_t owner_id, std::int64_t member, NewGroupId id_from,
                                         const std::set<std::int64_t>* members, bool* members_failed)
{
    // Cleared before the first early return, so the caller reads a defined value even when the
    // write was never tried.
    if (members_failed)
        *members_failed = false;
    // The check returns the name of the field that is too long, or nothing when both fit.
    if (const std::string_view field = Common::TextLimits::GroupTooLong(name, tag); !field.empty()) {
        ctx_.error_log->warn("CreateGroup :: {0} too long, group not created", field);
        return -1;
    }
    bool hashed = false;
    // `hashed` reports whether the conversion worked. Without it the method stops here, so the
    // store is never given a password that failed to convert.
    const std::string stored_password = StoredPasswordForm(std::string(password), hashed);
    if (!hashed) {
        ctx_.error_log->error("CreateGroup :: password could not be hashed, group not created (tag: {0})", tag);
        return -1;
    }
    Stores::WriteError error;
    const std::int64_t id =
        GroupStore(ctx_.db.main)
            .Insert(parent_id, name, tag, stored_password, limited ? GroupGrants::kLimited : 0,
                    guid.empty() ? RandomUuid() : std::string(guid), owner_id, error, member, id_from, members);
    // The step is read only after a failure. The text must match the name the store gives to its
    // member step; any other step leaves the flag false.
    if (members_failed && id < 1)
        *members_failed = error.step == "members";
    if (id < 1)
        ctx_.error_log->error("CreateGroup :: {0} failed, group not created (tag: {1}, error: {2})", error.step, tag,
                              error.message);
    return id;
}

bool GroupDirectory::EditGroup(std::int64_t id, std::int64_t parent_id, std::string_view name, std::string_view tag,
                               std::int64_t owner_id, std::string_view password, int limited, std::string_view guid,
                               const std::set<std::int64_t>* members, bool* members_failed)
{
    if (members_failed)
        *members_failed = false;
    if (const std::string_view field = Common::TextLimits::GroupTooLong(name, tag); !field.empty()) {
        ctx_.error_log->warn("EditGroup :: {0} too long, group not changed (group_id: {1})", field, id);
        return false;
    }
    const GroupStore store(ctx_.db.main);
    // The whole row is loaded because Update takes a complete record: a value the caller did not
    // give is handed back as it was read.
    auto group = store.Load(id);
    if (!group) {
        ctx_.error_log->error("EditGroup :: no such group, nothing changed (group_id: {0})", id);
        return false;
    }
    // Without a new password the password column is not written: a change since the read (a join
    // that replaced a legacy plain text by its hash) stays.
    if (!password.empty()) {
        bool hashed = false;
        group->password = StoredPasswordForm(std::string(password), hashed);
        if (!hashed) {
            ctx_.error_log->error("EditGroup :: password could not be hashed, group not changed (group_id: {0})", id);
            return false;
        }
    }
    // 0 is a real value here, the top level, so only a negative parent means "keep". An owner has
    // no such value and must be above 0 to count.
    if (parent_id >= 0)
        group->parent_id = parent_id;
    if (!name.empty())
        group->name = name;
    if (!tag.empty())
        group->tag = tag;
    if (!guid.empty())
        group->guid = guid;
    if (owner_id > 0)
        group->owner_id = owner_id;
    // An edit only ever adds the limited flag: a form that leaves it out (0) must not open the
    // whole directory to the group's members.
    if (limited != 0 && limited != -1)
        group->grants |= GroupGrants::kLimited;
    Stores::WriteError error;
    // The third argument says whether the password is to be written; it is true only when a new
    // one was given and hashed above.
    if (!store.Update(id, *group, !password.empty(), error, members)) {
        if (members_failed)
            *members_failed = error.step == "members";
        ctx_.error_log->error("EditGroup :: {0} failed, group not changed (group_id: {1}, error: {2})", error.step, id,
                              error.message);
        return false;
    }
    // Logged-on clients hold their own records of the group. They are replaced only now, so a
    // failed write leaves them in step with the database.
    ctx_.clients.UpdateGroup(Proto::Group(id, group->parent_id, group->tag, group->name, group->owner_id,
                                          group->password, group->grants, 0, false));
    return true;
}

// The state in memory is not changed here; a caller that needs the clients to see the deletion has
// to announce it.
bool GroupDirectory::DeleteGroup(std::int64_t id)
{
    Stores::WriteError error;
    if (GroupStore(ctx_.db.main).MarkDeleted(id, error))
        return true;
    ctx_.error_log->error("DeleteGroup :: {0} failed, group not deleted (group_id: {1}, error: {2})", error.step, id,
                          error.message);
    return false;
}

// An empty result can also mean a group whose stored tag is empty.
std::string GroupDirectory::GetGroupTag(std::int64_t id)
{
    const auto group = GroupStore(ctx_.db.main).Load(id);
    return group ? group->tag : std::string();
}

bool GroupDirectory::IsGroupTagDuplicated(std::string_view tag)
{
    return GroupStore(ctx_.db.main).IsTagTaken(tag);
}

// The database goes first. If that write fails, the conferences and the user list still hold the
// account, just as the database does.
bool GroupDirectory::DeleteUser(std::int64_t id)
{
    Stores::WriteError error;
    if (!GroupStore(ctx_.db.main).RemoveAccount(id, error)) {
        ctx_.error_log->error("DeleteUser :: {0} failed, account not deleted (client_id: {1}, error: {2})",
                              error.step, id, error.message);
        return false;
    }
    ctx_.conferences.DeleteMember(id);
    ctx_.users.DeleteUser(id);
    return true;
}

}  // namespace Processor
