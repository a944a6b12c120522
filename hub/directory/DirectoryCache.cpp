/*
 * Serves lists of users and groups from a kept view of the database and brings that view up to
 * date before handing it out. Current compares the database's change counters with the mark of the
 * kept view, then returns that view, has CatchUp apply the changes to it, or builds a new one. A
 * view owns the rows, tree and membership maps, and its cards hold references to them, so these
 * containers are changed in place and always before the cards are told. The cache's lock guards
 * which view is kept; each view's own lock guards its rows and cards.
 */
#include "hub/directory/DirectoryCache.h"

#include <algorithm>
#include <unordered_set>

#include <spdlog/spdlog.h>

#include "foundation/Digest.h"
#include "hub/context/HubContext.h"

namespace Processor {

Proto::Member ContactCard(const ContactRow& r, bool online)
{
    Proto::Member m;
    m.id = r.id;
    m.state = online ? Proto::MemberState::Online : Proto::MemberState::Offline;
    m.login = r.login;
    m.name = r.name;
    m.number = std::to_string(r.number);
    m.deleted = r.deleted;
    m.position = r.position;
    m.phone = r.phone;
    m.email = r.email;
    m.bio = r.bio;
    m.birth_date = r.birth_date;
    m.gender = r.gender;
    m.digital_footprint = r.digital_footprint;
    m.last_seen = r.last_seen;
    return m;
}

ContactCards::ContactCards(const std::vector<ContactRow>& rows, const DirectoryStore::Links& groups_by_user,
                           const GroupTree& tree)
    : rows_(rows), groups_by_user_(groups_by_user), tree_(tree), slots_(rows.size())
{
    for (std::size_t i = 0; i < rows.size(); ++i)
        slots_[i].has_avatar = !rows[i].avatar.empty();
}

// The slots are copied but the references are bound to the new owner's rows, groups and tree. A
// plain copy would go on reading those of the old view.
ContactCards::ContactCards(const std::vector<ContactRow>& rows, const DirectoryStore::Links& groups_by_user,
                           const GroupTree& tree, const ContactCards& from)
    : rows_(rows), groups_by_user_(groups_by_user), tree_(tree), slots_(from.slots_)
{
}

// Computed on first use and kept until the slot is forgotten. An empty avatar gives an empty
// string, which counts as computed.
const std::string& ContactCards::Hash(std::size_t i)
{
    std::optional<std::string>& hash = slots_[i].hash;
    if (!hash)
        hash = rows_[i].avatar.empty() ? std::string() : Common::Sha256Hex(rows_[i].avatar);
    return *hash;
}

// The avatar goes with the card unless the receiver holds this very one; an empty avatar only
// to a receiver that holds one.
bool ContactCards::ShowsAvatar(std::size_t i, const Proto::AvatarHashes& known)
{
    if (known.empty())
        return slots_[i].has_avatar;
    // An empty avatar has an empty hash, so a receiver listed with a non-empty hash for this user
    // gets the card with an empty avatar, while one without an entry gets none.
    const auto it = known.find(rows_[i].id);
    return it == known.end() ? !rows_[i].avatar.empty() : it->second != Hash(i);
}

Proto::Member ContactCards::Record(std::size_t i, bool online, const Proto::AvatarHashes& known,
                                   std::int64_t receiver)
{
    const ContactRow& r = rows_[i];
    Proto::Member m = ContactCard(r, online);
    if (const auto it = groups_by_user_.find(r.id); it != groups_by_user_.end())
        for (const std::int64_t g : it->second)
            if (ShownOnCard(tree_, g, receiver))
                m.groups.emplace_back(g, false);
    if (ShowsAvatar(i, known)) {
        m.has_avatar = true;
        m.avatar = r.avatar;
        m.avatar_hash = Hash(i);
    }
    return m;
}

// The index is 0 or 1 offline and 2 or 3 online, the odd ones with avatar: online with avatar is 2
// + 1 = 3. An empty string means not written yet. The record is made for no particular receiver,
// so the text can be shared by all who need the same form.
const std::string& ContactCards::Card(std::size_t i, bool online, const Proto::AvatarHashes& known)
{
    std::string& card = slots_[i].cards[(online ? 2 : 0) + (ShowsAvatar(i, known) ? 1 : 0)];
    if (card.empty())
        Record(i, online, known).SerializeTo(card);
    return card;
}

// The row must hold its new content before this call, because the avatar flag is read from it. The
// hash goes too and is computed again when needed.
void ContactCards::Forget(std::size_t i)
{
    slots_[i] = Slot{};
    slots_[i].has_avatar = !rows_[i].avatar.empty();
}

// Expects the rows to be in their new order already, as the flag of a new row is read from them.
// Slots are moved, so an old index may appear only once in `from`.
void ContactCards::Reorder(const std::vector<std::size_t>& from)
{
    std::vector<Slot> slots(from.size());
    for (std::size_t i = 0; i < from.size(); ++i) {
        if (from[i] != kNew)
            slots[i] = std::move(slots_[from[i]]);
        else
            slots[i].has_avatar = !rows_[i].avatar.empty();
    }
    slots_ = std::move(slots);
}

// Moves the slot out, so row j of `from` must not be asked for cards afterwards.
void ContactCards::Take(std::size_t i, ContactCards& from, std::size_t j)
{
    slots_[i] = std::move(from.slots_[j]);
}

DirectoryView::DirectoryView(DirectoryStore::Listing listing, bool by_number, const GroupTree::CycleReport& on_cycle)
    : mark(listing.mark),
      by_number(by_number),
      tree(std::move(listing.groups), on_cycle),
      rows(std::move(listing.users)),
      groups_by_user(std::move(listing.groups_by_user)),
      cards(rows, groups_by_user, tree)
{
    for (const auto& [user, groups] : groups_by_user)
        for (const std::int64_t g : groups)
            members_by_group[g].push_back(user);
    IndexRows();
}

// The temporary lock lives until the delegated constructor has finished, so rows and cards are
// copied as one consistent state. The copy gets a fresh mutex of its own.
DirectoryView::DirectoryView(const DirectoryView& from) : DirectoryView(from, std::unique_lock(from.lock)) {}

DirectoryView::DirectoryView(const DirectoryView& from, std::unique_lock<std::mutex>)
    : mark(from.mark),
      by_number(from.by_number),
      tree(from.tree),
      rows(from.rows),
      groups_by_user(from.groups_by_user),
      members_by_group(from.members_by_group),
      row_of(from.row_of),
      cards(rows, groups_by_user, tree, from.cards)
{
}

void DirectoryView::IndexRows()
{
    row_of.clear();
    row_of.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        row_of.emplace(rows[i].id, i);
}

// Only private-like groups owned by the receiver count; one he merely belongs to adds nobody. The
// set merges users who share several of his groups.
std::unordered_set<std::int64_t> DirectoryView::PersonalContacts(std::int64_t receiver) const
{
    std::unordered_set<std::int64_t> contacts;
    const auto mine = groups_by_user.find(receiver);
    if (mine == groups_by_user.end())
        return contacts;
    for (const std::int64_t g : mine->second) {
        const Proto::Group* row = tree.Find(g);
        if (!row || !GroupGrants::PrivateLike(row->grants) || row->owner_id != receiver)
            continue;
        if (const auto members = members_by_group.find(g); members != members_by_group.end())
            contacts.insert(members->second.begin(), members->second.end());
    }
    return contacts;
}

void DirectoryView::TakeCards(DirectoryView& previous)
{
    // The cards leave out the private groups: a tree with other ones has other cards.
    if (previous.tree.PrivateGroups() != tree.PrivateGroups())
        return;
    static const std::vector<std::int64_t> kNone;
    const auto groups = [](const DirectoryView& d, std::int64_t user) -> const std::vector<std::int64_t>& {
        const auto it = d.groups_by_user.find(user);
        return it == d.groups_by_user.end() ? kNone : it->second;
    };
    // A card depends on the row and on the group list, so both must be equal. A user without an
    // entry compares equal to one with an empty list.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto it = previous.row_of.find(rows[i].id);
        if (it != previous.row_of.end() && previous.rows[it->second] == rows[i] &&
            groups(previous, rows[i].id) == groups(*this, rows[i].id))
            cards.Take(i, previous.cards, it->second);
    }
}

// Checked before anything is changed, so that the later lookups by id find their rows. With rows
// 1, 2, 3 and order 1, 4, 3, user 4 must be among those read. The size comparison rejects a user
// read twice.
bool DirectoryView::Fits(const DirectoryStore::Delta& delta) const
{
    if (!delta.order)
        return std::all_of(delta.users.begin(), delta.users.end(),
                           [this](const ContactRow& u) { return row_of.count(u.id) != 0; });
    std::unordered_set<std::int64_t> read;
    for (const ContactRow& u : delta.users)
        read.insert(u.id);
    return std::all_of(delta.order->begin(), delta.order->end(),
                       [&](std::int64_t id) { return read.count(id) != 0 || row_of.count(id) != 0; }) &&
           read.size() == delta.users.size();
}

bool DirectoryView::Apply(DirectoryStore::Delta delta, const GroupTree::CycleReport& on_cycle)
{
    if (!Fits(delta))
        return false;
    std::lock_guard hold(lock);
    bool other_private_groups = false;
    if (delta.groups) {
        // A copy taken before the tree is replaced, to compare with afterwards.
        const auto before = tree.PrivateGroups();
        tree = GroupTree(std::move(*delta.groups), on_cycle);
        other_private_groups = tree.PrivateGroups() != before;
    }
    Regroup(delta);
    if (delta.order && !InOrder(*delta.order)) {
        Reorder(std::move(delta.users), *delta.order);
    } else {
        for (ContactRow& u : delta.users) {
            const std::size_t i = row_of.at(u.id);
            rows[i] = std::move(u);
            cards.Forget(i);
        }
    }
    // A regrouped user may have no row, for instance when the new order dropped him; he has no
    // card to forget.
    for (const std::int64_t user : delta.regrouped)
        if (const auto it = row_of.find(user); it != row_of.end())
            cards.Forget(it->second);
    // The cards leave out the private groups: every card may change with them.
    if (other_private_groups)
        for (std::size_t i = 0; i < rows.size(); ++i)
            cards.Forget(i);
    return true;
}

void DirectoryView::Regroup(const DirectoryStore::Delta& delta)
{
    // The user leaves all his old groups before joining the new ones, so a group he stays in does
    // not list him twice. Going from groups 1, 2 to 2, 3, he is erased from 1 and 2, then added to
    // 2 and 3. Without an entry in the delta he ends up in no group.
    for (const std::int64_t user : delta.regrouped) {
        if (const auto it = groups_by_user.find(user); it != groups_by_user.end()) {
            for (const std::int64_t g : it->second)
                if (const auto members = members_by_group.find(g); members != members_by_group.end())
                    std::erase(members->second, user);
            groups_by_user.erase(it);
        }
        if (const auto it = delta.memberships.find(user); it != delta.memberships.end()) {
            for (const std::int64_t g : it->second)
                members_by_group[g].push_back(user);
            groups_by_user.emplace(user, it->second);
        }
    }
}

bool DirectoryView::InOrder(const std::vector<std::int64_t>& order) const
{
    // The sizes are compared first because std::equal reads as many rows as `order` has ids.
    return order.size() == rows.size() && std::equal(order.begin(), order.end(), rows.begin(),
                                                     [](std::int64_t id, const ContactRow& r) { return id == r.id; });
}

// Rows read again take their places in `order`; the others move there with their cards.
void DirectoryView::Reorder(std::vector<ContactRow> users, const std::vector<std::int64_t>& order)
{
    std::unordered_map<std::int64_t, ContactRow*> read;
    read.reserve(users.size());
    for (ContactRow& u : users)
        read.emplace(u.id, &u);
    std::vector<ContactRow> next;
    std::vector<std::size_t> from;
    next.reserve(order.size());
    from.reserve(order.size());
    for (const std::int64_t id : order) {
        if (const auto it = read.find(id); it != read.end()) {
            next.push_back(std::move(*it->second));
            from.push_back(ContactCards::kNew);
        } else {
            // The index still describes the old order here; it is rebuilt only after the rows and
            // cards have moved. Rows 1, 2, 3 with order 1, 4, 3 give `from` as 0, kNew, 2, and row
            // 2 is dropped.
            const std::size_t i = row_of.at(id);
            next.push_back(std::move(rows[i]));
            from.push_back(i);
        }
    }
    rows = std::move(next);
    cards.Reorder(from);
    IndexRows();
}

std::shared_ptr<const DirectoryView> DirectoryCache::Current()
{
    const bool by_number = ctx_.settings.contacts_sorted_by_number;
    DirectoryStore store(ctx_.db.main);
    // Mostly nothing changed: the counters are read before the lock, so that the logons of several
    // threads do not wait for each other's reads only to find the kept view.
    if (const auto seen = store.Changes()) {
        std::lock_guard hold(lock_);
        if (kept_ && kept_->by_number == by_number && *seen == kept_mark_)
            return kept_;
    }
    // The counters are read again under the lock, since another thread may have brought the view
    // up to date while this one waited.
    std::lock_guard hold(lock_);
    if (kept_ && kept_->by_number == by_number) {
        const auto mark = store.Changes();
        if (mark && *mark == kept_mark_)
            return kept_;
        if (mark && CatchUp(store, *mark))
            return kept_;
    }
    auto view = std::make_shared<DirectoryView>(store.ReadListing(by_number, kept_ ? kept_->rows.size() : 0), by_number,
                                                CycleReport());
    // Cards of users who show the same need not be written again.
    if (kept_ && kept_.use_count() == 1)
        view->TakeCards(*kept_);
    // A view read without a mark serves this call only, and the next call reads everything again.
    kept_ = view->mark ? view : nullptr;
    if (kept_)
        kept_mark_ = *view->mark;
    return view;
}

GroupTree::CycleReport DirectoryCache::CycleReport() const
{
    return [log = ctx_.error_log](const std::string& line) { log->warn(line); };
}

bool DirectoryCache::Reaches(const DirectoryStore::ChangeMark& mark) const
{
    // Notes older than the kept view's newest must all be there: the oldest are dropped.
    if (mark.oldest > kept_mark_.newest + 1)
        return false;
    // When the shapes differ, the second series of notes must exist in both marks, have grown, and
    // connect in the same way: after 5, it may start at 6 but not at 7.
    return mark.shape == kept_mark_.shape || (kept_mark_.logged && mark.logged &&
                                              mark.log_newest > kept_mark_.log_newest &&
                                              mark.log_oldest <= kept_mark_.log_newest + 1);
}

bool DirectoryCache::CatchUp(DirectoryStore& store, const DirectoryStore::ChangeMark& mark)
{
    if (!Reaches(mark))
        return false;
    // Past half the users, reading everything again costs less than placing each.
    auto delta = store.ReadDelta(kept_mark_, kept_->by_number, std::max<std::size_t>(64, kept_->rows.size() / 2));
    // The delta carries its own mark, which may be later than the one checked above, so its reach
    // is checked again.
    if (!delta.mark || !Reaches(*delta.mark))
        return false;
    // Copied out now because the delta is moved into Apply below.
    const DirectoryStore::ChangeMark read = *delta.mark;
    // Cards alone change in place under the view's lock; anything else in a copy while lists still
    // hold the kept view.
    const bool cards_only = !delta.order && delta.regrouped.empty() && !delta.groups;
    std::shared_ptr<DirectoryView> view =
        cards_only || kept_.use_count() == 1 ? kept_ : std::make_shared<DirectoryView>(*kept_);
    // On refusal the kept view and its mark stay as they were, and Current falls back to a full
    // read.
    if (!view->Apply(std::move(delta), CycleReport()))
        return false;
    kept_ = std::move(view);
    // The mark that came with the delta is kept, not the one passed in, so that the next
    // comparison starts from what was really read.
    kept_mark_ = read;
    return true;
}

}  // namespace Processor
