#include "hub/directory/DirectoryCache.h"

#include <spdlog/spdlog.h>

#include "hub/HubContext.h"
#include "hub/admin/MailEndpoints.h"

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

ContactCards::ContactCards(const std::vector<ContactRow>& rows, const DirectoryStore::Links& groups_by_user)
    : rows_(rows), groups_by_user_(groups_by_user), cards_(rows.size()), hashes_(rows.size()), has_avatar_(rows.size())
{
    for (std::size_t i = 0; i < rows.size(); ++i)
        has_avatar_[i] = !rows[i].avatar.empty();
}

const std::string& ContactCards::Hash(std::size_t i)
{
    if (!hashes_[i])
        hashes_[i] = rows_[i].avatar.empty() ? std::string() : Sha256Hex(rows_[i].avatar);
    return *hashes_[i];
}

// The avatar goes with the card unless the receiver holds this very one; an empty avatar only
// to a receiver that holds one.
bool ContactCards::ShowsAvatar(std::size_t i, const Proto::AvatarHashes& known)
{
    if (known.empty())
        return has_avatar_[i] != 0;
    const auto it = known.find(rows_[i].id);
    return it == known.end() ? !rows_[i].avatar.empty() : it->second != Hash(i);
}

Proto::Member ContactCards::Record(std::size_t i, bool online, const Proto::AvatarHashes& known)
{
    const ContactRow& r = rows_[i];
    Proto::Member m = ContactCard(r, online);
    if (const auto it = groups_by_user_.find(r.id); it != groups_by_user_.end())
        for (const std::int64_t g : it->second)
            m.groups.emplace_back(g, false);
    if (ShowsAvatar(i, known)) {
        m.has_avatar = true;
        m.avatar = r.avatar;
        m.avatar_hash = Hash(i);
    }
    return m;
}

const std::string& ContactCards::Card(std::size_t i, bool online, const Proto::AvatarHashes& known)
{
    std::string& card = cards_[i][(online ? 2 : 0) + (ShowsAvatar(i, known) ? 1 : 0)];
    if (card.empty())
        Record(i, online, known).SerializeTo(card);
    return card;
}

void ContactCards::Forget(std::size_t i)
{
    for (std::string& card : cards_[i])
        card.clear();
    hashes_[i].reset();
    has_avatar_[i] = !rows_[i].avatar.empty();
}

DirectoryView::DirectoryView(DirectoryStore::Listing listing, bool by_number, const GroupTree::CycleReport& on_cycle)
    : mark(listing.mark),
      by_number(by_number),
      tree(std::move(listing.groups), on_cycle),
      rows(std::move(listing.users)),
      groups_by_user(std::move(listing.groups_by_user)),
      cards(rows, groups_by_user)
{
    for (const auto& [user, groups] : groups_by_user)
        for (const std::int64_t g : groups)
            members_by_group[g].push_back(user);
    row_of.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        row_of.emplace(rows[i].id, i);
}

bool DirectoryView::Replace(std::vector<ContactRow> users)
{
    for (const ContactRow& u : users)
        if (!row_of.count(u.id))
            return false;
    std::lock_guard hold(lock);
    for (ContactRow& u : users) {
        const std::size_t i = row_of.at(u.id);
        rows[i] = std::move(u);
        cards.Forget(i);
    }
    return true;
}

std::shared_ptr<const DirectoryView> DirectoryCache::Current()
{
    const bool by_number = ctx_.settings.contacts_sorted_by_number;
    std::lock_guard hold(lock_);
    DirectoryStore store(ctx_.db.main);
    if (kept_ && kept_->by_number == by_number) {
        const auto mark = store.Changes();
        if (mark && *mark == kept_mark_)
            return kept_;
        if (mark && CatchUp(store, *mark))
            return kept_;
    }
    auto view = std::make_shared<DirectoryView>(store.ReadListing(by_number, kept_ ? kept_->rows.size() : 0), by_number,
                                                [log = ctx_.error_log](const std::string& line) { log->warn(line); });
    kept_ = view->mark ? view : nullptr;
    if (kept_)
        kept_mark_ = *view->mark;
    return view;
}

bool DirectoryCache::CatchUp(DirectoryStore& store, const DirectoryStore::ChangeMark& mark)
{
    // Notes older than the kept view's newest must all be there: the oldest are dropped.
    if (mark.shape != kept_mark_.shape || mark.oldest > kept_mark_.newest + 1)
        return false;
    auto changed = store.ReadChangedUsers(kept_mark_.newest);
    if (!changed.mark || changed.mark->shape != kept_mark_.shape || changed.mark->oldest > kept_mark_.newest + 1 ||
        !kept_->Replace(std::move(changed.users)))
        return false;
    kept_mark_ = *changed.mark;
    return true;
}

}  // namespace Processor
