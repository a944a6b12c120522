#pragma once
// The directory kept in memory between lists: the group tree, every user in list order, the live
// memberships both ways, and each contact card once written. main.db notes every change of what a
// list shows, whoever writes it (its triggers: hub/MainDbMigration.cpp), so one small read before
// each list tells whether the kept copy still stands. Users whose cards changed (profile, avatar,
// rights, last seen, deletion) are read again alone; any other change (users added, removed,
// renamed or renumbered, groups, memberships) has the next list read everything again.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "hub/directory/GroupTree.h"
#include "hub/stores/DirectoryStore.h"
#include "protocol/AvatarHashes.h"
#include "protocol/Member.h"

namespace Processor {

class HubContext;

// A user's card without his groups and avatar.
Proto::Member ContactCard(const ContactRow& row, bool online);

// The contact cards of a list of user rows, each written at most once per form: a card varies
// only with presence and with whether it carries the avatar. Not locked: its owner locks.
class ContactCards {
public:
    ContactCards(const std::vector<ContactRow>& rows, const DirectoryStore::Links& groups_by_user);

    // The card of rows[i] for a receiver holding the avatar hashes `known`; the text stays put as
    // long as the cards do.
    const std::string& Card(std::size_t i, bool online, const Proto::AvatarHashes& known);
    // The card of rows[i] as a record, for a receiver holding `known`.
    Proto::Member Record(std::size_t i, bool online, const Proto::AvatarHashes& known);

    // Rows[i] changed: its cards are written again when next asked for.
    void Forget(std::size_t i);

private:
    bool ShowsAvatar(std::size_t i, const Proto::AvatarHashes& known);
    const std::string& Hash(std::size_t i);

    const std::vector<ContactRow>& rows_;
    const DirectoryStore::Links& groups_by_user_;
    std::vector<std::array<std::string, 4>> cards_;  // by row: offline, online; each without, with avatar
    std::vector<std::optional<std::string>> hashes_;
    std::vector<char> has_avatar_;  // by row: the avatar is not empty
};

// What the lists are built from. `rows` and `cards` are read and written under `lock`; the rest
// does not change.
struct DirectoryView {
    DirectoryView(DirectoryStore::Listing listing, bool by_number, const GroupTree::CycleReport& on_cycle);
    DirectoryView(const DirectoryView&) = delete;
    DirectoryView& operator=(const DirectoryView&) = delete;

    // Takes the users' new rows; false (nothing taken) when one of them is not listed.
    bool Replace(std::vector<ContactRow> users);

    std::optional<DirectoryStore::ChangeMark> mark;  // as read; none: not to be kept
    bool by_number;
    GroupTree tree;
    std::vector<ContactRow> rows;
    DirectoryStore::Links groups_by_user;
    DirectoryStore::Links members_by_group;
    std::unordered_map<std::int64_t, std::size_t> row_of;  // by user id
    mutable std::mutex lock;
    mutable ContactCards cards;
};

class DirectoryCache {
public:
    explicit DirectoryCache(const HubContext& ctx) : ctx_(ctx) {}

    // The directory as main.db holds it now, the kept one when nothing changed since it was read.
    std::shared_ptr<const DirectoryView> Current();

private:
    // The kept view brought up to `mark` when only users' cards changed since it was read.
    bool CatchUp(DirectoryStore& store, const DirectoryStore::ChangeMark& mark);

    const HubContext& ctx_;
    std::mutex lock_;
    std::shared_ptr<DirectoryView> kept_;
    DirectoryStore::ChangeMark kept_mark_;
};

}  // namespace Processor
