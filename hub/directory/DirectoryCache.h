#pragma once
// The directory kept in memory between lists: the group tree, every user in list order, the live
// memberships both ways, and each contact card once written. main.db notes every change of what a
// list shows, whoever writes it (its triggers: hub/stores/MainDbMigration.cpp), so one small read before
// each list tells whether the kept copy still stands. Users whose cards changed (profile, avatar,
// rights, last seen, deletion) are read again alone; users added, removed, renamed or renumbered
// are read alone too, with the list order of every id; users whose memberships changed have those
// read again, and a changed group has the group rows read again. Everything is read again only
// when the notes do not reach back to the kept copy (lost, or kept by an older main.db) or when
// most users changed.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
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
// only with presence and with whether it carries the avatar. A card lists the user's groups but
// no private group: a receiver sees those of his own among them only on a card made for him
// (Record). Not locked: its owner locks.
class ContactCards {
public:
    ContactCards(const std::vector<ContactRow>& rows, const DirectoryStore::Links& groups_by_user,
                 const GroupTree& tree);
    // The cards of `from`, for the same rows held elsewhere.
    ContactCards(const std::vector<ContactRow>& rows, const DirectoryStore::Links& groups_by_user,
                 const GroupTree& tree, const ContactCards& from);

    // The card of rows[i] for a receiver holding the avatar hashes `known`; the text stays put as
    // long as the cards do.
    const std::string& Card(std::size_t i, bool online, const Proto::AvatarHashes& known);
    // The card of rows[i] as a record, for `receiver` (0: anyone) holding `known`: the private
    // groups of the receiver's own among its groups are listed too.
    Proto::Member Record(std::size_t i, bool online, const Proto::AvatarHashes& known, std::int64_t receiver = 0);

    // Rows[i] changed: its cards are written again when next asked for.
    void Forget(std::size_t i);
    // The rows were put in a new order: row i was row from[i] before, or is new (kNew).
    static constexpr std::size_t kNew = static_cast<std::size_t>(-1);
    void Reorder(const std::vector<std::size_t>& from);
    // Row i takes the cards of row j of `from`, which shows the same.
    void Take(std::size_t i, ContactCards& from, std::size_t j);

private:
    // What is kept of one row.
    struct Slot {
        std::array<std::string, 4> cards;  // offline, online; each without, with avatar
        std::optional<std::string> hash;
        bool has_avatar = false;  // the avatar is not empty
    };

    bool ShowsAvatar(std::size_t i, const Proto::AvatarHashes& known);
    const std::string& Hash(std::size_t i);

    const std::vector<ContactRow>& rows_;
    const DirectoryStore::Links& groups_by_user_;
    const GroupTree& tree_;
    std::vector<Slot> slots_;  // by row
};

// What the lists are built from. `rows` and `cards` are read and written under `lock`; the rest
// changes only while no list holds the view.
struct DirectoryView {
    DirectoryView(DirectoryStore::Listing listing, bool by_number, const GroupTree::CycleReport& on_cycle);
    // A copy of `from`, to be changed while lists still hold `from`.
    DirectoryView(const DirectoryView& from);
    DirectoryView& operator=(const DirectoryView&) = delete;

    // Takes the changes read since the view was; false (nothing taken) when they do not fit it.
    bool Apply(DirectoryStore::Delta delta, const GroupTree::CycleReport& on_cycle);
    // Takes the cards of the users that `previous`, held by nothing else, shows the same.
    void TakeCards(DirectoryView& previous);
    // The users whose cards show `receiver` one of his own private groups: his personal contacts
    // (himself included).
    std::unordered_set<std::int64_t> PersonalContacts(std::int64_t receiver) const;

    std::optional<DirectoryStore::ChangeMark> mark;  // as first read; none: not to be kept
    bool by_number;
    GroupTree tree;
    std::vector<ContactRow> rows;
    DirectoryStore::Links groups_by_user;
    DirectoryStore::Links members_by_group;
    std::unordered_map<std::int64_t, std::size_t> row_of;  // by user id
    mutable std::mutex lock;
    mutable ContactCards cards;

private:
    DirectoryView(const DirectoryView& from, std::unique_lock<std::mutex> hold);
    bool Fits(const DirectoryStore::Delta& delta) const;
    void Regroup(const DirectoryStore::Delta& delta);
    // The rows are listed in `order` already.
    bool InOrder(const std::vector<std::int64_t>& order) const;
    void Reorder(std::vector<ContactRow> users, const std::vector<std::int64_t>& order);
    void IndexRows();
};

class DirectoryCache {
public:
    explicit DirectoryCache(const HubContext& ctx) : ctx_(ctx) {}

    // The directory as main.db holds it now, the kept one when nothing changed since it was read.
    std::shared_ptr<const DirectoryView> Current();

private:
    // The kept view brought up to `mark` from the notes of what changed since it was read.
    bool CatchUp(DirectoryStore& store, const DirectoryStore::ChangeMark& mark);
    // The notes in `mark` reach back to the kept view.
    bool Reaches(const DirectoryStore::ChangeMark& mark) const;
    GroupTree::CycleReport CycleReport() const;

    const HubContext& ctx_;
    std::mutex lock_;
    std::shared_ptr<DirectoryView> kept_;
    DirectoryStore::ChangeMark kept_mark_;
};

}  // namespace Processor
