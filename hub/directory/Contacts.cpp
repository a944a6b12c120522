/*
 * Builds the group and contact lists that clients show and sends them, whole or as single cards,
 * when something changes. The list methods take a view from the directory cache and work from it:
 * a user's groups decide what he may see, shared records are serialised once, and an Envelope puts
 * the pieces together. UpdateContacts writes to the database before it takes the view it sends
 * from. The kept cards are shared between calls, so they are used under the view's lock.
 */
#include "hub/directory/Contacts.h"

#include <atomic>
#include <deque>
#include <map>
#include <unordered_set>

#include <spdlog/spdlog.h>

#include "foundation/Digest.h"
#include "hub/context/HubContext.h"
#include "hub/directory/DirectoryCache.h"
#include "hub/directory/GroupTree.h"
#include "seam/IWSSession.h"
#include "state/ClientContainer.h"
#include "state/UserList.h"
#include "hub/stores/DirectoryStore.h"
#include "protocol/CmdContacts.h"
#include "protocol/CmdGroups.h"

namespace Processor {

namespace {

using ContactSort = Proto::CONTACT_LIST::SortType;

GroupTree LoadTree(DirectoryStore& store, const HubContext& ctx)
{
    return GroupTree(store.Groups(), [log = ctx.error_log](const std::string& line) { log->warn(line); });
}

// Which of `rows` are online now, by row: for the cards of one or more lists.
using OnlineRows = std::vector<char>;
OnlineRows Online(const HubContext& ctx, const DirectoryView& d)
{
    OnlineRows online(d.rows.size(), 0);
    for (const std::int64_t id : ctx.clients.GetOnlineIds())
        if (const auto it = d.row_of.find(id); it != d.row_of.end())
            online[it->second] = 1;
    return online;
}
OnlineRows Online(const HubContext& ctx, const std::vector<ContactRow>& rows)
{
    const std::vector<std::int64_t> ids = ctx.clients.GetOnlineIds();
    // Search rows have no index from id to row as the view has, so the look-up runs the other way,
    // from each row into the set of online ids.
    const std::unordered_set<std::int64_t> live(ids.begin(), ids.end());
    OnlineRows online(rows.size(), 0);
    for (std::size_t i = 0; i < rows.size(); ++i)
        online[i] = live.count(rows[i].id) != 0;
    return online;
}

// The user's live groups as the registry files them: his own private group, not another user's.
std::vector<Proto::Group> UserGroups(const DirectoryView& d, std::int64_t user)
{
    std::vector<Proto::Group> groups;
    const auto it = d.groups_by_user.find(user);
    if (it == d.groups_by_user.end())
        return groups;
    for (const std::int64_t id : it->second) {
        const Proto::Group* row = d.tree.Find(id);
        if (!row || row->deleted || (GroupGrants::PrivateLike(row->grants) && row->owner_id != user))
            continue;
        groups.push_back(*row);
        groups.back().level = 0;
    }
    return groups;
}

// A list message written around records serialised beforehand: the text of the message without
// records, split at its empty list.
class Envelope {
public:
    // The last "[]" of the text is the one filled: {"a":[]} splits into {"a":[ and ]}. The message
    // must therefore have its record list empty, with no other empty list after it.
    explicit Envelope(const std::string& empty)
    {
        const auto at = empty.rfind("[]");
        head_ = empty.substr(0, at + 1);
        tail_ = empty.substr(at + 1);
    }

    template <class Pieces>
    std::string Write(const Pieces& pieces) const
    {
        // pieces.size() leaves room for the commas, one more than needed, so the text is built
        // without growing. No pieces at all give back the empty message.
        std::size_t size = head_.size() + tail_.size() + pieces.size();
        for (const std::string* p : pieces)
            size += p->size();
        std::string out;
        out.reserve(size);
        out += head_;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (i)
                out += ',';
            out += *pieces[i];
        }
        out += tail_;
        return out;
    }

private:
    std::string head_, tail_;
};

// The "contact_list" text around its members, for the current settings.
class ListText : public Envelope {
public:
    // Reads the sort and number settings once, so one object serves a whole round of sessions with
    // the same header, and a changed setting needs a new one.
    explicit ListText(const HubContext& ctx)
        : Envelope(Proto::CONTACT_LIST::Command(
                       ctx.settings.contacts_sorted_by_number ? ContactSort::ByNumber : ContactSort::ByName,
                       ctx.settings.show_number_in_contacts, {})
                       .Serialize())
    {
    }
};

// Group lists of one tree for many users: the full view is walked and serialised once, and each
// unrestricted user's list is its records without the private groups of others.
class GroupLists {
public:
    // Keeps only a reference to the tree, so the view that holds the tree has to outlive the
    // lists. pieces_ follows full_ index by index, which For relies on.
    explicit GroupLists(const GroupTree& tree)
        : tree_(tree), full_(FullView(tree)), envelope_(Proto::GROUP_LIST::Command().Serialize())
    {
        pieces_.resize(full_.size());
        for (std::size_t i = 0; i < full_.size(); ++i)
            full_[i].SerializeTo(pieces_[i], false);
    }

    std::string For(const std::vector<Proto::Group>& groups, std::int64_t user) const
    {
        // A limited user's list is built from his own groups and serialised for him alone, not
        // filtered from the shared records. A user without groups takes the shared way below.
        if (!groups.empty() && tree_.IsLimitedUser(groups))
            return Proto::GROUP_LIST::Command(BuildGroupList(tree_, groups, user)).Serialize();
        std::vector<const std::string*> shown;
        shown.reserve(full_.size());
        for (std::size_t i = 0; i < full_.size(); ++i)
            if (ShownTo(full_[i], user))
                shown.push_back(&pieces_[i]);
        return envelope_.Write(shown);
    }

private:
    const GroupTree& tree_;
    std::vector<Proto::Group> full_;
    std::vector<std::string> pieces_;
    Envelope envelope_;
};

// The contact list of one user made of `rows` (their cards in `cards`): a limited user sees only
// the users he may see; his own card carries his grants; the cards of his personal contacts (his
// own among them) list his private group, written for him alone.
std::string ContactList(const DirectoryView& d, const std::vector<ContactRow>& rows, ContactCards& cards,
                        const OnlineRows& online, const ListText& text, std::int64_t me,
                        const std::vector<Proto::Group>& my_groups, const Proto::AvatarHashes& known)
{
    const bool limited = d.tree.IsLimitedUser(my_groups);
    std::set<std::int64_t> visible;
    if (limited)
        visible = VisibleUsers(d.tree, my_groups, d.members_by_group);
    const std::unordered_set<std::int64_t> contacts = d.PersonalContacts(me);
    std::deque<std::string> own;  // stays put as it grows: the pieces point into it
    std::vector<const std::string*> pieces;
    pieces.reserve(limited ? visible.size() : rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ContactRow& r = rows[i];
        if (limited && !visible.count(r.id))
            continue;
        const bool is_online = online[i] != 0;
        // For everyone else the text kept in cards is used as it is: the piece points into it, so
        // it must stay unchanged until Write has copied it. Only the user himself and his personal
        // contacts need a record of their own.
        if (r.id != me && !contacts.count(r.id)) {
            pieces.push_back(&cards.Card(i, is_online, known));
            continue;
        }
        Proto::Member m = cards.Record(i, is_online, known, me);
        if (r.id == me)
            m.grants = r.grants;
        m.SerializeTo(own.emplace_back());
        pieces.push_back(&own.back());
    }
    return text.Write(pieces);
}

// The contact list of every user from the kept directory.
std::string ContactList(const DirectoryView& d, const OnlineRows& online, const ListText& text,
                        std::int64_t me, const std::vector<Proto::Group>& my_groups, const Proto::AvatarHashes& known)
{
    // Calls with the same view share d.cards, and the pieces point at its texts; the lock
    // therefore covers the writing of the list too.
    std::lock_guard lock(d.lock);
    return ContactList(d, d.rows, d.cards, online, text, me, my_groups, known);
}

}  // namespace

// Gives the member an avatar only when the receiver's known hash differs. On a match the member
// stays as it was, so the picture is not sent again; an empty picture has an empty text for its
// hash.
void ApplyAvatarDelta(Proto::Member& member, std::string avatar, const Proto::AvatarHashes& known)
{
    const std::string hash = avatar.empty() ? std::string() : Common::Sha256Hex(avatar);
    const auto it = known.find(member.id);
    if (it != known.end() && it->second == hash)
        return;
    // No picture now but a hash known to the receiver still sets has_avatar, with both texts
    // empty, so that he learns it is gone. No picture and no known hash leave it false.
    member.has_avatar = !avatar.empty() || it != known.end();
    member.avatar = std::move(avatar);
    member.avatar_hash = hash;
}

ContactDirectory::ContactDirectory(HubContext& ctx, GroupDirectory& groups, Security::Fail2Ban& bans)
    : ctx_(ctx), groups_(groups), bans_(bans), cache_(std::make_unique<DirectoryCache>(ctx))
{
}

ContactDirectory::~ContactDirectory() = default;

std::size_t ContactDirectory::ReadDirectory()
{
    return cache_->Current()->rows.size();
}

void ContactDirectory::GroupList(const Session& session)
{
    const Client me = ctx_.clients.GetClient(session);
    if (me.id <= 0)
        return ctx_.Unauthorized("GroupList");
    const auto view = cache_->Current();
    session->write(GroupLists(view->tree).For(me.groups, me.id));
}

void ContactDirectory::InitialLists(const Session& session, const Proto::AvatarHashes& known)
{
    const Client me = ctx_.clients.GetClient(session);
    if (me.id <= 0)
        return ctx_.Unauthorized("InitialLists");
    const auto view = cache_->Current();
    // The group list goes ahead of the contact list, and both come from the same view, so they
    // agree on the groups.
    session->write_initial(GroupLists(view->tree).For(me.groups, me.id));
    session->write_initial(ContactList(*view, Online(ctx_, *view), ListText(ctx_), me.id, me.groups, known));
}

void ContactDirectory::SearchContact(const Session& session, const Proto::SEARCH_CONTACT::Command& cmd)
{
    const Client me = ctx_.clients.GetClient(session);
    if (me.id <= 0)
        return ctx_.Unauthorized("SearchContact");
    const auto view = cache_->Current();
    const ListText text(ctx_);
    if (cmd.query == Proto::SEARCH_CONTACT::UPDATE_QUERY)
        return session->write(ContactList(*view, Online(ctx_, *view), text, me.id, me.groups, cmd.avatar_hashes));
    // A search reads the live users it finds; a limited user's only among those he may see.
    std::set<std::int64_t> visible;
    const bool limited = view->tree.IsLimitedUser(me.groups);
    if (limited)
        visible = VisibleUsers(view->tree, me.groups, view->members_by_group);
    const std::vector<ContactRow> rows = DirectoryStore(ctx_.db.main)
                                             .Contacts(cmd.query, false, ctx_.settings.contacts_sorted_by_number,
                                                       limited ? &visible : nullptr);
    // Cards and online marks are made for the found rows, because ContactList addresses both by
    // the index in the rows it is given; those of the view would belong to other users.
    ContactCards cards(rows, view->groups_by_user, view->tree);
    session->write(ContactList(*view, rows, cards, Online(ctx_, rows), text, me.id, me.groups, cmd.avatar_hashes));
}

ContactDirectory::Sight ContactDirectory::SightOf(const std::vector<Proto::Group>& groups, std::int64_t other)
{
    const auto view = cache_->Current();
    Sight sight;
    // Someone in no group counts as unlimited. For the unlimited, sees keeps the default it has in
    // Sight, and the set of visible users is not built.
    sight.limited = !groups.empty() && view->tree.IsLimitedUser(groups);
    if (sight.limited)
        sight.sees = VisibleUsers(view->tree, groups, view->members_by_group).count(other) != 0;
    return sight;
}

void ContactDirectory::RefreshContactLists(bool groups)
{
    const auto sessions = ctx_.clients.GetCommandSessions();
    if (sessions.empty())
        return;
    const auto view = cache_->Current();
    const auto online = Online(ctx_, *view);
    const ListText text(ctx_);
    const GroupLists group_lists(view->tree);
    for (const Session& session : sessions) {
        Client c = ctx_.clients.GetClient(session);
        if (c.id <= 0)
            continue;
        if (groups) {
            // The registry gets the new groups before the lists are written, since later calls
            // such as SearchContact judge a user by the groups filed there. Both lists of this
            // round use them too. With groups false the filed ones stand.
            c.groups = UserGroups(*view, c.id);
            ctx_.clients.Update(c.id, c.login, c.name, c.groups, c.number, c.time_limit);
            session->write(group_lists.For(c.groups, c.id));
        }
        session->write(ContactList(*view, online, text, c.id, c.groups, {}));
    }
}

void ContactDirectory::SendGroupLists(std::int64_t group)
{
    const auto sessions = ctx_.clients.GetCommandSessions();
    if (sessions.empty())
        return;
    const auto view = cache_->Current();
    const GroupTree& tree = view->tree;
    const GroupLists group_lists(tree);
    for (const Session& session : sessions) {
        const Client c = ctx_.clients.GetClient(session);
        if (c.id <= 0)
            continue;
        // Group 0 means every logged-on session. Otherwise a limited user is passed over unless he
        // sees the group.
        if (group == 0 || !tree.IsLimitedUser(c.groups) || tree.Sees(group, c.groups))
            session->write(group_lists.For(c.groups, c.id));
    }
}

void ContactDirectory::UpdateContacts(const Session& session, const Proto::CONTACTS_UPDATE::Command& cmd)
{
    using Action = Proto::CONTACTS_UPDATE::Action;
    const std::int64_t me = ctx_.clients.GetId(session);
    if (me == 0)
        return ctx_.Unauthorized("UpdateContacts");
    if (cmd.client_id < 1) {
        ctx_.error_log->warn("Processor::UpdateContacts() :: cmd.client_id < 1, userId: {0}", me);
        return;
    }
    if (cmd.action != Action::Add && cmd.action != Action::Remove)
        return;
    DirectoryStore store(ctx_.db.main);
    // A personal contact is a membership in the user's private group, so add and remove both come
    // down to that group's members.
    const std::int64_t contacts = store.PrivateGroupId(me);
    if (contacts < 1) {
        ctx_.error_log->warn("UpdateContacts :: user has no personal contacts group, nothing changed (client_id: {0})",
                             me);
        return;
    }
    Stores::WriteError error;
    if (cmd.action == Action::Add) {
        const auto contact = store.Contact(cmd.client_id);
        if (!contact || contact->deleted) {
            ctx_.error_log->warn("UpdateContacts :: no such user, contact not added (client_id: {0}, contact_id: {1})",
                                 me, cmd.client_id);
            return;
        }
        // A limited user adds only whom his groups already show him: a contact never widens his sight.
        if (!SightOf(ctx_.clients.GetGroups(session), cmd.client_id).sees) {
            ctx_.error_log->warn("UpdateContacts :: contact not seen by a limited user, not added (client_id: {0}, "
                                 "contact_id: {1})",
                                 me, cmd.client_id);
            return;
        }
        bool added = false;
        if (!store.AddMember(cmd.client_id, contacts, added, error))
            ctx_.error_log->error("UpdateContacts :: {0} failed, contact not added (client_id: {1}, error: {2})",
                                  error.step, me, error.message);
        // An add that reports nothing new ends here without a message, and so does a failed one
        // whose added is still false.
        if (!added)
            return;
        // Taken after the write, as a view from before it could not contain the contact. The whole
        // list goes out rather than one card, to each command session of the user.
        const auto view = cache_->Current();
        const auto online = Online(ctx_, *view);
        const ListText text(ctx_);
        for (const Session& s : ctx_.clients.GetCommandSessions(me))
            s->write(ContactList(*view, online, text, me, ctx_.clients.GetGroups(s), {}));
        return;
    }
    // Unlike the add, a removal asks neither for the contact's record nor for sight of him, so one
    // who is deleted or out of sight can still be taken off.
    if (!store.RemoveMember(cmd.client_id, contacts, error)) {
        ctx_.error_log->error("UpdateContacts :: {0} failed, contact not removed (client_id: {1}, error: {2})",
                              error.step, me, error.message);
        return;
    }
    // Starts as a bare id and stays so when no group holds the contact any more. One still in
    // group 5 goes out with his name, number and state, and with group 5 if ShownOnCard lets this
    // user see it.
    Proto::Member m(cmd.client_id);
    const auto view = cache_->Current();
    const auto groups = store.GroupsOf(cmd.client_id);
    for (const std::int64_t g : groups)
        if (ShownOnCard(view->tree, g, me))
            m.groups.emplace_back(g, false);
    // Still in a group (another user's private group counts, though it is not shown): still a
    // contact to show.
    if (!groups.empty()) {
        const Client contact = ctx_.users.GetClient(cmd.client_id);
        m.login = contact.login;
        m.name = contact.name;
        m.number = std::to_string(contact.number);
        m.state = ctx_.clients.IsOnline(cmd.client_id) ? Proto::MemberState::Online : Proto::MemberState::Offline;
    }
    const ListText text(ctx_);
    std::string card;
    m.SerializeTo(card);
    const std::string message = text.Write(std::vector<const std::string*>{&card});
    for (const Session& s : ctx_.clients.GetCommandSessions(me))
        s->write(std::string(message));
}

// Sends one user's new card to the sessions that may see him. Login, name, number and groups come
// from the caller, avatar and grants from the database. Receivers with no tie of their own share
// one text, while the user himself and those who hold him in their private group get a card made
// for them.
void ContactDirectory::SendContact(std::int64_t id, const std::vector<Proto::Group>& groups, bool online,
                                   std::string_view login, std::string_view name, std::string_view number)
{
    const auto sessions = ctx_.clients.GetCommandSessions();
    if (sessions.empty())
        return;
    DirectoryStore store(ctx_.db.main);
    // An id without a record gives an empty profile, so the card still goes out with the caller's
    // values.
    const ContactRow profile = store.Contact(id).value_or(ContactRow{});
    const auto holders = store.PrivateGroupsHolding(id);

    ContactRow row = profile;
    row.id = id;
    row.login = login;
    row.name = name;
    row.deleted = false;
    Proto::Member base = ContactCard(row, online);
    base.number = number;
    // No private group on the card (the caller's list may name one by its id alone) but, on his
    // copy, the receiver's own (below).
    std::unordered_set<std::int64_t> private_ids;
    for (const auto& [owner, g] : holders)
        private_ids.insert(g.id);
    for (const Proto::Group& g : groups)
        if (ShownTo(g, 0) && !private_ids.count(g.id))
            base.groups.push_back(g);
    ApplyAvatarDelta(base, profile.avatar, {});
    // With no known hashes ApplyAvatarDelta leaves has_avatar false for a user without a picture;
    // setting it makes the empty avatar count as given, so a removed one is passed on too.
    base.has_avatar = true;

    const ListText text(ctx_);
    const auto message = [&](const Proto::Member& m) {
        std::string card;
        m.SerializeTo(card);
        return text.Write(std::vector<const std::string*>{&card});
    };
    const std::string common = message(base);
    // A card reaches only those who see the user, by the sight of the contact list and the
    // search; receivers in the same groups see alike.
    std::map<std::vector<std::int64_t>, bool> seen_by;
    const auto sees = [&](const Session& s) {
        const std::vector<Proto::Group> receiver_groups = ctx_.clients.GetGroups(s);
        std::vector<std::int64_t> key;
        key.reserve(receiver_groups.size());
        for (const Proto::Group& g : receiver_groups)
            key.push_back(g.id);
        // The verdict is kept per list of group ids, in order: a hundred receivers filed under 3
        // and 8 cost one SightOf, while 8 and 3 would be worked out again with the same result.
        const auto [it, fresh] = seen_by.try_emplace(std::move(key), false);
        if (fresh)
            it->second = SightOf(receiver_groups, id).sees;
        return it->second;
    };
    for (const Session& s : sessions) {
        const std::int64_t receiver = ctx_.clients.GetId(s);
        if (receiver != id && !sees(s))
            continue;
        const auto held = holders.find(receiver);
        if (receiver != id && held == holders.end()) {
            s->write(std::string(common));
            continue;
        }
        // A copy, because the private group and the grants added next must not reach the other
        // receivers.
        Proto::Member m = base;
        if (held != holders.end())
            m.groups.push_back(held->second);
        if (receiver == id)
            m.grants = profile.grants;
        s->write(message(m));
    }
}

void ContactDirectory::AnnounceDeletedUser(std::int64_t id)
{
    // Goes to each command session without asking for sight, so a receiver may get an id his list
    // does not hold.
    const std::string message = Proto::CONTACT_LIST::Command({Proto::Member(id, true)}).Serialize();
    for (const Session& s : ctx_.clients.GetCommandSessions())
        s->write(std::string(message));
}

// Finds the key in the table and then works in a fixed order: live flag, database, lists. ListText
// reads the flag, so a refresh before it was set would go out in the old form. "ust" with "1" sets
// contacts_sorted_by_number, stores "users_sort_type" and resends the contact lists. An unknown
// key changes nothing.
void ContactDirectory::ChangeUserSetting(std::string_view key, std::string_view value)
{
    struct Setting {
        std::string_view key;
        std::string_view stored_as;
        std::atomic<bool> HubSettings::*flag;
        bool shapes_lists;
    };
    const Setting settings[] = {
        {"ust", "users_sort_type", &HubSettings::contacts_sorted_by_number, true},
        {"aroc", "allow_register_on_client", &HubSettings::allow_register_on_client, false},
        {"snocl", "show_number_on_contact_list", &HubSettings::show_number_in_contacts, true},
    };
    for (const Setting& s : settings) {
        if (s.key != key)
            continue;
        (ctx_.settings.*s.flag) = value == "1";
        Stores::WriteError error;
        if (!DirectoryStore(ctx_.db.main).SetEnterprise(s.stored_as, value, error))
            ctx_.error_log->error("ChangeUserSetting :: {0} failed, setting not stored (key: {1}, error: {2})",
                                  error.step, s.stored_as, error.message);
        if (s.shapes_lists)
            RefreshContactLists(false);
        return;
    }
}

// Appends to out without clearing it, and reads the groups from the database at each call instead
// of the kept view.
void ContactDirectory::GetAPIGroups(std::int64_t parent_id, std::vector<Proto::Group>& out) const
{
    DirectoryStore store(ctx_.db.main);
    for (Proto::Group& g : LoadTree(store, ctx_).Subtree(parent_id))
        if (!GroupGrants::PrivateLike(g.grants))
            out.push_back(std::move(g));
}

}  // namespace Processor
