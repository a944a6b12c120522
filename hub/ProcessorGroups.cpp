// Groups and account removal for the administration commands.
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include "foundation/Guid.h"
#include "hub/Accounts.h"
#include "hub/GroupStore.h"
#include "hub/Processor.h"
#include "hub/state/UserList.h"

namespace Processor {

namespace {

// Creates, edits and removes groups and accounts through a GroupStore opened on the main database
// for each call. Passwords pass through StoredPasswordForm first, and a failed hash ends the
// operation before anything is written. Store failures are logged; only CreateGroup also reports
// them to its caller. DeleteUser additionally updates the user list in memory, once the store has
// accepted the removal.
std::string RandomUuid()
{
    Common::Guid uuid;
    if (RAND_bytes(uuid.bytes.data(), static_cast<int>(uuid.bytes.size())) != 1)
        return {};
    // Only the upper bits are replaced and the rest stay random: 0xAB becomes 0x4B here, and 0xFF
    // in byte 8 becomes 0xBF.
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);  // version 4
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return uuid.ToString();
}

constexpr std::uint32_t kLimitedGroup = 0x1;

}  // namespace

std::int64_t Processor::CreateGroup(std::int64_t parent_id, std::string_view name, std::string_view tag,
                                    std::string_view password, bool limited, std::string_view guid,
                                    std::int64_t owner_id)
{
    bool hashed = false;
    const std::string stored_password = StoredPasswordForm(std::string(password), hashed);
    // The flag, not the returned text, tells whether hashing worked, so it must be tested before
    // the value is stored.
    if (!hashed) {
        error_log_->error("CreateGroup :: password could not be hashed, group not created (tag: {0})", tag);
        return -1;
    }
    const std::int64_t id = GroupStore(main_db_path_).Insert(parent_id, name, tag, stored_password,
                                                             limited ? kLimitedGroup : 0,
                                                             guid.empty() ? RandomUuid() : std::string(guid), owner_id);
    // A failed insert returns the store's own value, so callers should test for an id below 1
    // rather than for -1 alone.
    if (id < 1)
        error_log_->error("CreateGroup :: group not stored (tag: {0})", tag);
    return id;
}

// Values not given (parent below 0, empty texts, owner 0) keep what is stored; a password is
// stored as its hash.
void Processor::EditGroup(std::int64_t id, std::int64_t parent_id, std::string_view name, std::string_view tag,
                          std::int64_t owner_id, std::string_view password, int limited, std::string_view guid)
{
    const GroupStore store(main_db_path_);
    // The whole record is loaded, changed as a local copy and written back, which is how values
    // not given survive. An unknown id ends the call without a log entry.
    auto group = store.Load(id);
    if (!group)
        return;
    if (!password.empty()) {
        bool hashed = false;
        group->password = StoredPasswordForm(std::string(password), hashed);
        if (!hashed) {
            error_log_->error("EditGroup :: password could not be hashed, group not changed (group_id: {0})", id);
            return;
        }
    }
    // 0 counts as a given parent and is stored; only a negative value means "keep".
    if (parent_id >= 0)
        group->parent_id = parent_id;
    if (!name.empty())
        group->name = name;
    if (!tag.empty())
        group->tag = tag;
    if (!guid.empty())
        group->guid = guid;
    if (owner_id != 0)
        group->owner_id = owner_id;
    // Unlike the other values, limited has no "keep" setting: 0 clears the bit and anything else
    // sets it. Other grants survive, so 0x5 with limited 0 becomes 0x4.
    group->grants = limited ? (group->grants | kLimitedGroup) : (group->grants & ~kLimitedGroup);
    if (!store.Update(id, *group))
        error_log_->error("EditGroup :: group not stored (group_id: {0})", id);
}

void Processor::DeleteGroup(std::int64_t id)
{
    if (!GroupStore(main_db_path_).MarkDeleted(id))
        error_log_->error("DeleteGroup :: group not deleted (group_id: {0})", id);
}

std::string Processor::GetGroupTag(std::int64_t id)
{
    // An unknown group and a group with an empty tag give the same empty answer.
    const auto group = GroupStore(main_db_path_).Load(id);
    return group ? group->tag : std::string();
}

bool Processor::IsGroupTagDuplicated(std::string_view tag)
{
    return GroupStore(main_db_path_).IsTagTaken(tag);
}

void Processor::DeleteUser(std::int64_t id)
{
    if (!GroupStore(main_db_path_).RemoveAccount(id)) {
        error_log_->error("DeleteUser :: account not deleted (client_id: {0})", id);
        return;
    }
    // Runs only after the store succeeded, so a failed removal leaves the user in the list, in
    // step with the database.
    users_->DeleteUser(id);
}

}  // namespace Processor
