/*
 * Keeps an in-memory registry of conferences, each owned by its tag entry in by_tag_ and reached
 * through raw pointers in by_id_, by_session_ and by_member_. A conference holds two lists:
 * participants, with one entry for a connected session, and members, with one entry for a client,
 * connected or not. The container's public methods take mutex_, shared to read and exclusive to
 * change, then work through private helpers that expect it to be held. Joining, leaving, filing
 * and removal update the lists and the indexes under one lock, so an indexed pointer leads to a
 * live conference. Readers receive copies, and Room answers visibility questions from such a copy
 * without locking.
 */
#include "state/ConferenceContainer.h"

#include <algorithm>
#include <mutex>

namespace Processor {

namespace F = ParticipantFlags;

namespace {

// Every participant of a type-1 conference is a speaker; in a type-3 conference every
// participant hears every microphone the restrictions allow.
constexpr std::int32_t kSpeakersOnlyType = 1;
constexpr std::int32_t kOpenAudioType = 3;
// Orders from here up never move to the top.
constexpr std::uint32_t kTopOrderLimit = 100000000;

// Compared as a plain number, because the types with special treatment are known here only by the
// numeric constants above.
bool IsType(const ConferenceContainer::Conference& c, std::int32_t type)
{
    return static_cast<std::int32_t>(c.type) == type;
}

// Matches by session address, so it picks one connection of a client that may be present with
// several. The pointer leads into the vector and may be invalidated by the next insertion or
// erase, so it must not outlive the lock or the list it came from.
ConferenceContainer::Client* FindEntry(std::vector<ConferenceContainer::Client>& entries, const IWSSession* session)
{
    for (auto& entry : entries)
        if (entry.session.get() == session)
            return &entry;
    return nullptr;
}

const ConferenceContainer::Client* FindEntry(const std::vector<ConferenceContainer::Client>& entries,
                                             const IWSSession* session)
{
    for (const auto& entry : entries)
        if (entry.session.get() == session)
            return &entry;
    return nullptr;
}

// Stops at the first entry of the client and gives end() when there is none. That is enough for
// members, where a client has one entry. In participants a client can have an entry per session,
// so code that must reach all of them loops over the list instead.
std::vector<ConferenceContainer::Client>::iterator FindClient(std::vector<ConferenceContainer::Client>& entries,
                                                              std::int64_t client_id)
{
    return std::find_if(entries.begin(), entries.end(),
                        [&](const ConferenceContainer::Client& e) { return e.client_id == client_id; });
}

// A mask of several bits works as well as a single one, and bits outside it keep their value.
void SetBit(std::uint32_t& word, std::uint32_t bit, bool on)
{
    word = on ? word | bit : word & ~bit;
}

// Visibility of the author's device to the viewer, both entries of one conference (null when
// not a participant): always to the author itself, from a speaking author or to a presenting
// viewer, otherwise only when the conference is not restricted.
bool IsSeen(const ConferenceContainer::Client* author, const ConferenceContainer::Client* viewer, bool restrict,
            bool ConferenceContainer::Client::*device)
{
    // The device flag is tested before the viewer's privileges, so a camera marked as off is not
    // seen even by its own author or by a presenter. The caller chooses the flag through the
    // member pointer, which lets cameras and demonstrations share one rule.
    if (!viewer || !author || !(author->*device))
        return false;
    // The comparison is between entry addresses, so "itself" means the same session: a second
    // session of the same client counts as another viewer. It also requires both pointers to come
    // from the same participants list.
    if (author == viewer || (author->flags & F::speaker) || (viewer->flags & F::presenter))
        return true;
    return !restrict;
}

// The audio counterpart of IsSeen, with two additions: a listener can be deaf to others, and
// open_audio lifts the restriction for everyone. Null entries, meaning sessions that are not
// participants, give false.
bool IsHeard(const ConferenceContainer::Client* author, const ConferenceContainer::Client* listener, bool restrict,
             bool open_audio)
{
    if (!listener)
        return false;
    const bool self = author == listener;
    // Tested before any privilege, so hears_nobody silences others even for a presenter and even
    // when the author is a speaker. Only the listener's own microphone gets past it.
    if (!self && (listener->flags & F::hears_nobody))
        return false;
    if (!author || !author->has_microphone)
        return false;
    // With restrict set, a plain author and a plain listener give false; making the author a
    // speaker, the listener a presenter, or passing open_audio turns the result to true.
    return !restrict || self || (listener->flags & F::presenter) || (author->flags & F::speaker) || open_audio;
}

// Takes out one occurrence of the pointer and leaves the rest of the bucket in order. A missing
// key or pointer is ignored.
template <class Key>
void Unlink(std::unordered_map<Key, std::vector<ConferenceContainer::Conference*>>& index, const Key& key,
            const ConferenceContainer::Conference* conference)
{
    const auto it = index.find(key);
    if (it == index.end())
        return;
    auto& bucket = it->second;
    const auto pos = std::find(bucket.begin(), bucket.end(), conference);
    if (pos != bucket.end())
        bucket.erase(pos);
    // Empty buckets are dropped, so a key found in an index has at least one conference. FindById
    // and the session lookups call front() without a check because of this.
    if (bucket.empty())
        index.erase(it);
}

}  // namespace

ConferenceContainer::Conference::Conference(std::int64_t id, std::int64_t founder_id, std::string_view name,
                                            std::string_view descr, Proto::ConferenceType type,
                                            std::uint32_t grants, bool temp)
    : id(id), founder_id(founder_id), name(name), descr(descr), type(type), grants(grants), temp(temp)
{
}

// Gives the requested order if no participant holds it, otherwise one more than the largest in
// use. With orders 1, 2 and 5, a request for 3 stays 3, while a request for 2 becomes 6. An empty
// list grants any request.
std::uint32_t GetClientConferenceOrder(const std::vector<ConferenceContainer::Client>& participants,
                                       std::uint32_t requested)
{
    std::uint32_t largest = 0;
    bool taken = false;
    for (const auto& entry : participants) {
        largest = std::max(largest, entry.order);
        taken = taken || entry.order == requested;
    }
    return taken ? largest + 1 : requested;
}

ConferenceContainer::ConferenceContainer() = default;
ConferenceContainer::~ConferenceContainer() = default;

// --- Index upkeep (exclusive lock held) ---

ConferenceContainer::Conference* ConferenceContainer::Find(std::string_view tag) const
{
    // Getters reach this under the shared lock as well, which is enough because the lookup changes
    // nothing. The pointer it returns is not const even from a const container, so callers holding
    // only the shared lock must not write through it.
    const auto it = by_tag_.find(tag);
    return it == by_tag_.end() ? nullptr : it->second.get();
}

// Several conferences can carry the same id under different tags, since AddConference does not
// check for that. The front of the bucket is the one filed earliest among those still present, and
// methods that take an id act on that one alone.
ConferenceContainer::Conference* ConferenceContainer::FindById(std::int64_t id) const
{
    const auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : it->second.front();
}

// Must be paired with a new participants entry for the same session. ReplaceClientSession follows
// the index back to the entry and relies on finding it there.
void ConferenceContainer::LinkSession(const IWSSession* session, Conference* conference)
{
    by_session_[session].push_back(conference);
}

void ConferenceContainer::UnlinkSession(const IWSSession* session, Conference* conference)
{
    Unlink(by_session_, session, conference);
}

void ConferenceContainer::LinkMember(std::int64_t client_id, Conference* conference)
{
    by_member_[client_id].push_back(conference);
}

void ConferenceContainer::UnlinkMember(std::int64_t client_id, Conference* conference)
{
    Unlink(by_member_, client_id, conference);
}

// Enters the conference under its id and under whatever participants and members it already holds.
// It expects a conference that is not indexed yet, because a second call would put duplicate
// pointers into the buckets.
void ConferenceContainer::Index(Conference* conference)
{
    by_id_[conference->id].push_back(conference);
    for (const auto& p : conference->participants)
        LinkSession(p.session.get(), conference);
    for (const auto& m : conference->members)
        LinkMember(m.client_id, conference);
}

// Mirrors Index by walking the same id and lists, so these must still describe what was linked.
// Code that empties a list beforehand has to unlink its entries itself, as DeleteClients does for
// participants.
void ConferenceContainer::Unindex(Conference* conference)
{
    Unlink(by_id_, conference->id, conference);
    for (const auto& p : conference->participants)
        UnlinkSession(p.session.get(), conference);
    for (const auto& m : conference->members)
        UnlinkMember(m.client_id, conference);
}

// Detaches the conference and hands its ownership to the caller instead of destroying it. Callers
// keep the result in a variable declared before their lock, so that the entries and the sessions
// they hold are let go after unlocking. An unknown tag gives null.
std::unique_ptr<ConferenceContainer::Conference> ConferenceContainer::Remove(std::string_view tag)
{
    const auto it = by_tag_.find(tag);
    if (it == by_tag_.end())
        return nullptr;
    // The indexes hold raw pointers, so they must be cleared while the object still exists and its
    // lists can be read.
    Unindex(it->second.get());
    auto removed = std::move(it->second);
    by_tag_.erase(it);
    return removed;
}

// A client that is already a member keeps its entry unchanged: the new flags, order and transient
// mark are ignored. Both AddMember overloads come through here, which keeps members at one entry
// per client.
void ConferenceContainer::AppendMember(Conference* conference, std::int64_t client_id, std::uint32_t flags,
                                       std::uint32_t order, bool transient)
{
    if (FindClient(conference->members, client_id) != conference->members.end())
        return;
    Client entry;
    entry.client_id = client_id;
    entry.flags = flags;
    entry.order = order;
    entry.transient = transient;
    conference->members.push_back(std::move(entry));
    LinkMember(client_id, conference);
}

// With only_transient set, a lasting member stays and only an entry marked transient is removed.
// Nothing happens if the client is not a member.
void ConferenceContainer::EraseFirstMember(Conference* conference, std::int64_t client_id, bool only_transient)
{
    const auto it = FindClient(conference->members, client_id);
    if (it == conference->members.end() || (only_transient && !it->transient))
        return;
    conference->members.erase(it);
    UnlinkMember(client_id, conference);
}

// --- Conferences ---

std::unique_ptr<ConferenceContainer::Conference> ConferenceContainer::File(std::unique_ptr<Conference> conference)
{
    // The old holder of the tag must go first, since emplace does not overwrite an existing key.
    // It leaves with its participants and members, none of which are carried over to the new
    // conference.
    auto replaced = Remove(conference->tag);
    // The raw pointer is taken before the move, as the unique_ptr is empty afterwards while the
    // object stays at the same address.
    Conference* filed = conference.get();
    by_tag_.emplace(filed->tag, std::move(conference));
    Index(filed);
    return replaced;
}

// Files unconditionally: an existing conference with this tag is replaced, and the id is not
// checked against other tags. The object is built before locking to keep allocation and string
// copies out of the exclusive section.
void ConferenceContainer::AddConference(std::string_view tag, std::int64_t id, std::string_view name,
                                        std::string_view descr, Proto::ConferenceType type, std::int64_t founder_id,
                                        std::uint32_t grants, bool temp)
{
    auto conference = std::make_unique<Conference>(id, founder_id, name, descr, type, grants, temp);
    conference->tag = tag;
    std::unique_ptr<Conference> replaced;  // destroyed after the lock is released
    std::unique_lock lock(mutex_);
    replaced = File(std::move(conference));
}

bool ConferenceContainer::TryAddConference(std::string_view tag, std::int64_t id, std::string_view name,
                                           std::string_view descr, Proto::ConferenceType type,
                                           std::int64_t founder_id, std::uint32_t grants, bool temp)
{
    auto conference = std::make_unique<Conference>(id, founder_id, name, descr, type, grants, temp);
    conference->tag = tag;
    std::unique_ptr<Conference> replaced;  // destroyed after the lock is released
    std::unique_lock lock(mutex_);
    // An id held under another tag refuses the call, while the same id under the same tag goes on
    // to replace that conference. The check and the filing share one lock, so two threads cannot
    // both claim an id through this method.
    if (const Conference* holder = FindById(id); holder && holder->tag != tag)
        return false;
    replaced = File(std::move(conference));
    return true;
}

// Changes the conference in place, so its participants, members and layout survive, unlike when it
// is filed again. An unknown id is ignored. If the new tag belongs to another conference, that one
// is removed.
void ConferenceContainer::UpdateConference(std::int64_t id, std::string_view tag, std::string_view name,
                                           std::string_view descr, Proto::ConferenceType type,
                                           std::int64_t founder_id, std::uint32_t grants, bool temp)
{
    std::unique_ptr<Conference> replaced;  // destroyed after the lock is released
    std::unique_lock lock(mutex_);
    Conference* conference = FindById(id);
    if (!conference)
        return;
    conference->name = name;
    conference->descr = descr;
    conference->type = type;
    conference->founder_id = founder_id;
    conference->grants = grants;
    conference->temp = temp;
    if (conference->tag == tag)
        return;
    // Extracting the node moves the conference to a new key without destroying or relocating it,
    // so the pointers in the other indexes stay valid. It has to happen while conference->tag
    // still holds the old key.
    auto node = by_tag_.extract(conference->tag);
    // The new tag must be free before the node goes back: insert would refuse a taken key, and the
    // conference would then be destroyed along with the node handle.
    replaced = Remove(tag);
    node.key() = tag;
    // The stored tag and the map key have to stay equal, because later lookups by id return this
    // field and the next rename extracts by it.
    conference->tag = tag;
    by_tag_.insert(std::move(node));
}

void ConferenceContainer::DeleteConference(std::string_view tag)
{
    // Declared ahead of the lock so that it is destroyed after it: locals go in reverse order, and
    // the conference's teardown then runs unlocked.
    std::unique_ptr<Conference> removed;
    std::unique_lock lock(mutex_);
    removed = Remove(tag);
}

std::int64_t ConferenceContainer::GetConferenceId(std::string_view tag) const
{
    std::shared_lock lock(mutex_);
    const Conference* c = Find(tag);
    // An unknown tag gives -1, as it does for the founder getters, whereas grants and layout fall
    // back to 0, which a real conference may also have.
    return c ? c->id : -1;
}

std::string ConferenceContainer::GetConferenceTag(std::int64_t id) const
{
    std::shared_lock lock(mutex_);
    const Conference* c = FindById(id);
    return c ? c->tag : std::string();
}

bool ConferenceContainer::IsTemporaryConference(std::int64_t id) const
{
    std::shared_lock lock(mutex_);
    const Conference* c = FindById(id);
    return c && c->temp;
}

// Walks all conferences, as there is no index by founder. Each comparison adds 0 or 1 to the
// count.
std::size_t ConferenceContainer::CountTemporaryFoundedBy(std::int64_t founder_id) const
{
    std::shared_lock lock(mutex_);
    std::size_t count = 0;
    for (const auto& [tag, c] : by_tag_)
        count += c->temp && c->founder_id == founder_id;
    return count;
}

std::string ConferenceContainer::GetConferenceName(std::int64_t id) const
{
    std::shared_lock lock(mutex_);
    const Conference* c = FindById(id);
    return c ? c->name : std::string();
}

std::string ConferenceContainer::GetConferenceName(std::string_view tag) const
{
    std::shared_lock lock(mutex_);
    const Conference* c = Find(tag);
    return c ? c->name : std::string();
}

ConferenceContainer::Summary ConferenceContainer::GetSummary(std::string_view tag) const
{
    std::shared_lock lock(mutex_);
    const Conference* c = Find(tag);
    if (!c)
        return {};
    return {c->id, c->founder_id, c->name, c->type, c->grants, c->temp, c->layout};
}

bool ConferenceContainer::GetConferenceTemp(std::string_view tag) const
{
    std::shared_lock lock(mutex_);
    const Conference* c = Find(tag);
    return c && c->temp;
}

std::uint32_t ConferenceContainer::GetConferenceGrants(std::string_view tag) const
{
    std::shared_lock lock(mutex_);
    const Conference* c = Find(tag);
    return c ? c->grants : 0;
}

Proto::ConferenceType ConferenceContainer::GetConfType(std::string_view tag) const
{
    std::shared_lock lock(mutex_);
    const Conference* c = Find(tag);
    // An unknown tag gives the enum value with number 0, so the result alone does not prove that
    // the conference exists.
    return c ? c->type : Proto::ConferenceType{};
}

void ConferenceContainer::SetConferenceLayout(std::string_view tag, std::uint32_t layout)
{
    std::unique_lock lock(mutex_);
    if (Conference* c = Find(tag))
        c->layout = layout;
}

std::uint32_t ConferenceContainer::GetConferenceLayout(std::string_view tag) const
{
    std::shared_lock lock(mutex_);
    const Conference* c = Find(tag);
    return c ? c->layout : 0;
}

std::int64_t ConferenceContainer::GetConferenceFounder(std::string_view tag) const
{
    std::shared_lock lock(mutex_);
    const Conference* c = Find(tag);
    return c ? c->founder_id : -1;
}

std::int64_t ConferenceContainer::GetConferenceFounder(std::int64_t id) const
{
    std::shared_lock lock(mutex_);
    const Conference* c = FindById(id);
    return c ? c->founder_id : -1;
}

bool ConferenceContainer::IsAnyPresenterConnected(std::string_view tag) const
{
    std::shared_lock lock(mutex_);
    const Conference* c = Find(tag);
    return c && std::any_of(c->participants.begin(), c->participants.end(),
                            [](const Client& p) { return (p.flags & F::presenter) != 0; });
}

// Active means having at least one participant; members alone do not count. Whole conferences are
// copied under the shared lock, lists included, so the cost grows with their size.
std::vector<ConferenceContainer::Conference> ConferenceContainer::GetActiveConferences() const
{
    std::vector<Conference> result;
    std::shared_lock lock(mutex_);
    for (const auto& [tag, conference] : by_tag_)
        if (!conference->participants.empty())
            result.push_back(*conference);
    return result;
}

// --- Members ---

void ConferenceContainer::AddMember(std::int64_t conference_id, std::int64_t client_id, std::uint32_t flags,
                                    std::uint32_t order, bool transient)
{
    std::unique_lock lock(mutex_);
    if (Conference* c = FindById(conference_id))
        AppendMember(c, client_id, flags, order, transient);
}

void ConferenceContainer::AddMember(std::string_view tag, std::int64_t client_id, std::uint32_t flags,
                                    std::uint32_t order, bool transient)
{
    std::unique_lock lock(mutex_);
    if (Conference* c = Find(tag))
        AppendMember(c, client_id, flags, order, transient);
}

// Removes only the stored membership. Participant entries of the client stay, so a connected
// client remains in the conference until DeleteClient.
void ConferenceContainer::DeleteMember(std::int64_t conference_id, std::int64_t client_id)
{
    SessionPtr released;
    std::unique_lock lock(mutex_);
    Conference* c = FindById(conference_id);
    if (!c)
        return;
    const auto it = FindClient(c->members, client_id);
    if (it == c->members.end())
        return;
    released = std::move(it->session);
    c->members.erase(it);
    UnlinkMember(client_id, c);
}

void ConferenceContainer::DeleteMember(std::int64_t client_id)
{
    std::vector<SessionPtr> released;
    std::unique_lock lock(mutex_);
    const auto found = by_member_.find(client_id);
    if (found == by_member_.end())
        return;
    // Works on a copy, because UnlinkMember shrinks the bucket and finally erases it, which would
    // invalidate a loop over the original. Sorting brings equal pointers together so that unique
    // leaves one visit per conference.
    Bucket conferences = found->second;
    std::sort(conferences.begin(), conferences.end());
    conferences.erase(std::unique(conferences.begin(), conferences.end()), conferences.end());
    for (Conference* c : conferences) {
        const auto it = FindClient(c->members, client_id);
        if (it == c->members.end())
            continue;
        released.push_back(std::move(it->session));
        c->members.erase(it);
        UnlinkMember(client_id, c);
    }
}

// Empties the member list but leaves the participants connected. The index entries go first, while
// the list still tells which clients to unlink, and the swap lets the entries be destroyed after
// the lock is released.
void ConferenceContainer::DeleteAllMembers(std::int64_t conference_id)
{
    std::vector<Client> released;
    std::unique_lock lock(mutex_);
    Conference* c = FindById(conference_id);
    if (!c)
        return;
    for (const auto& m : c->members)
        UnlinkMember(m.client_id, c);
    released.swap(c->members);
}

std::vector<ConferenceContainer::Client> ConferenceContainer::GetMembers(std::string_view tag) const
{
    std::shared_lock lock(mutex_);
    const Conference* c = Find(tag);
    return c ? c->members : std::vector<Client>();
}

// Covers memberships, including the transient ones made by joining, and lists a tag once. No
// memberships give an empty result.
std::vector<std::string> ConferenceContainer::GetMembersConferences(std::int64_t client_id) const
{
    std::vector<std::string> result;
    std::shared_lock lock(mutex_);
    const auto found = by_member_.find(client_id);
    if (found == by_member_.end())
        return result;
    for (const Conference* c : found->second)
        if (std::find(result.begin(), result.end(), c->tag) == result.end())
            result.push_back(c->tag);
    return result;
}

bool ConferenceContainer::IsConferenceMember(std::string_view tag, std::int64_t client_id) const
{
    std::shared_lock lock(mutex_);
    const Conference* c = Find(tag);
    return c && std::any_of(c->members.begin(), c->members.end(),
                            [&](const Client& m) { return m.client_id == client_id; });
}

// Returns a copy of the member entry, not of a participant entry, so it can lack the live state
// that only participants carry, such as a raised hand.
std::optional<ConferenceContainer::Client> ConferenceContainer::GetMember(std::string_view tag,
                                                                          std::int64_t client_id) const
{
    std::shared_lock lock(mutex_);
    Conference* c = Find(tag);
    if (!c)
        return std::nullopt;
    const auto m = FindClient(c->members, client_id);
    if (m == c->members.end())
        return std::nullopt;
    return *m;
}

// --- Participants joining and leaving ---

bool ConferenceContainer::TryAddClient(std::string_view tag, std::int64_t client_id, const SessionPtr& session,
                                       std::uint32_t flags, std::uint32_t order, bool has_camera,
                                       bool has_microphone, bool has_demonstration)
{
    std::unique_lock lock(mutex_);
    Conference* c = Find(tag);
    if (!c)
        return false;
    // In a type-1 conference the speaker bit is added whatever the caller passed, for a new entry
    // and a refreshed one alike.
    const std::uint32_t word = IsType(*c, kSpeakersOnlyType) ? flags | F::speaker : flags;
    if (Client* entry = FindEntry(c->participants, session.get())) {
        // A refreshed entry keeps the floor and the live state it had.
        entry->flags = word | (entry->flags & (F::state_mask | F::speaker));
        // Joining again with the same session refreshes flags and devices only. The entry keeps
        // its order and client_id, and the member list is left alone, so the session is not linked
        // twice.
        entry->has_camera = has_camera;
        entry->has_microphone = has_microphone;
        entry->has_demonstration = has_demonstration;
        return true;
    }
    Client entry;
    entry.client_id = client_id;
    entry.session = session;
    entry.flags = word;
    // The wanted order is settled against the current participants before the entry is added,
    // since the entry would otherwise collide with itself.
    entry.order = GetClientConferenceOrder(c->participants, order);
    entry.has_camera = has_camera;
    entry.has_microphone = has_microphone;
    entry.has_demonstration = has_demonstration;
    // This has to be a copy, because the same entry is reused below as the member record. The
    // transient mark is set afterwards and so reaches only the member's version.
    c->participants.push_back(entry);
    LinkSession(session.get(), c);
    // A client without a stored membership gets a transient one, which DeleteClient and
    // DeleteClients take away again. A client who is already a member keeps that entry with its
    // own flags and order.
    if (FindClient(c->members, client_id) == c->members.end()) {
        entry.transient = true;
        c->members.push_back(std::move(entry));
        LinkMember(client_id, c);
    }
    return true;
}

// For callers that do not need to know whether the conference existed; an unknown tag is silently
// ignored.
void ConferenceContainer::AddClient(std::string_view tag, std::int64_t client_id, const SessionPtr& session,
                                    std::uint32_t flags, std::uint32_t order, bool has_camera, bool has_microphone,
                                    bool has_demonstration)
{
    TryAddClient(tag, client_id, session, flags, order, has_camera, has_microphone, has_demonstration);
}

void ConferenceContainer::DeleteClient(std::string_view tag, const SessionPtr& session)
{
    // Released after the lock: the leaving entry, a transient member entry and maybe the
    // conference itself.
    Client left;
    Client member;
    std::unique_ptr<Conference> removed;
    std::unique_lock lock(mutex_);
    Conference* c = Find(tag);
    if (!c)
        return;
    auto& participants = c->participants;
    const auto it = std::find_if(participants.begin(), participants.end(),
                                 [&](const Client& p) { return p.session.get() == session.get(); });
    if (it != participants.end()) {
        const std::int64_t client_id = it->client_id;
        // Looks for a further session of the same client. With two sessions connected, the first
        // to leave keeps the transient membership alive and the second removes it.
        const bool another = std::any_of(participants.begin(), participants.end(), [&](const Client& p) {
            return p.client_id == client_id && p.session.get() != session.get();
        });
        if (!another) {
            const auto m = FindClient(c->members, client_id);
            if (m != c->members.end() && m->transient) {
                member = std::move(*m);
                c->members.erase(m);
                UnlinkMember(client_id, c);
            }
        }
        // The entry is moved out before the erase so that its session is released after unlocking.
        // The client's id was copied earlier, as the iterator is of no use once the entry is gone.
        left = std::move(*it);
        participants.erase(it);
        UnlinkSession(session.get(), c);
    }
    // Sits outside the block above, so an empty temporary conference is removed even when the
    // given session was not in it. After Remove, c no longer belongs to the registry and must not
    // be used.
    if (c->temp && participants.empty())
        removed = Remove(tag);
}

// Disconnects everyone at once and returns the former participants, so the caller can still reach
// their sessions. Lasting members stay, and a temporary conference is removed entirely, even if it
// had no participants.
std::vector<ConferenceContainer::Client> ConferenceContainer::DeleteClients(std::string_view tag)
{
    std::vector<Client> result;
    std::vector<Client> members;
    std::unique_ptr<Conference> removed;
    std::unique_lock lock(mutex_);
    Conference* c = Find(tag);
    if (!c)
        return result;
    // Swapping empties the list in one step, so a later Remove does not find these participants.
    // Their session links are therefore cleared one by one in the loop.
    result.swap(c->participants);
    for (const auto& p : result) {
        UnlinkSession(p.session.get(), c);
        // A client with several sessions comes up more than once here. The first pass removes the
        // transient membership, and later passes find nothing to remove.
        const auto m = FindClient(c->members, p.client_id);
        if (m != c->members.end() && m->transient) {
            members.push_back(std::move(*m));
            c->members.erase(m);
            UnlinkMember(p.client_id, c);
        }
    }
    if (c->temp)
        removed = Remove(tag);
    return result;
}

// Hands a participant's place to a new session, keeping order, flags and devices. One call changes
// one conference, the first in the old session's bucket, so a session present in two conferences
// needs two successful calls.
bool ConferenceContainer::ReplaceClientSession(const SessionPtr& old_session, const SessionPtr& new_session)
{
    SessionPtr released;
    std::unique_lock lock(mutex_);
    const auto found = by_session_.find(old_session.get());
    if (found == by_session_.end())
        return false;
    Conference* c = found->second.front();
    // Refused if the new session is already in that conference, because a session may have only
    // one entry there. Passing the same session twice is refused for the same reason.
    if (FindEntry(c->participants, new_session.get()))
        return false;
    // Used without a null check: by_session_ led here, and a session is linked to a conference
    // only while it has an entry in it.
    Client* entry = FindEntry(c->participants, old_session.get());
    released = std::move(entry->session);
    entry->session = new_session;
    UnlinkSession(old_session.get(), c);
    LinkSession(new_session.get(), c);
    return true;
}

// For a session in several conferences this gives the first in its bucket, the same one that
// GetSessionRoom and ReplaceClientSession choose. The plural method below lists them all.
std::string ConferenceContainer::GetConnectedClientConferenceTag(const SessionPtr& session) const
{
    std::shared_lock lock(mutex_);
    const auto found = by_session_.find(session.get());
    return found == by_session_.end() ? std::string() : found->second.front()->tag;
}

std::vector<std::string> ConferenceContainer::GetConnectedClientConferenceTags(const SessionPtr& session) const
{
    std::vector<std::string> result;
    std::shared_lock lock(mutex_);
    if (const auto found = by_session_.find(session.get()); found != by_session_.end())
        for (const Conference* c : found->second)
            result.push_back(c->tag);
    return result;
}

std::vector<ConferenceContainer::Client> ConferenceContainer::GetClients(std::string_view tag) const
{
    std::shared_lock lock(mutex_);
    const Conference* c = Find(tag);
    return c ? c->participants : std::vector<Client>();
}

// --- Flag word ---

void ConferenceContainer::SetBitForClient(std::int64_t conference_id, std::int64_t client_id, std::uint32_t bit,
                                          bool on)
{
    // Changes the stored membership and every connected session of the client together, so a
    // presenter, moderator or read-only mark does not differ between them. A client in only one of
    // the lists is updated just there.
    std::unique_lock lock(mutex_);
    Conference* c = FindById(conference_id);
    if (!c)
        return;
    if (const auto m = FindClient(c->members, client_id); m != c->members.end())
        SetBit(m->flags, bit, on);
    for (auto& p : c->participants)
        if (p.client_id == client_id)
            SetBit(p.flags, bit, on);
}

void ConferenceContainer::SetClientPresenter(std::int64_t conference_id, std::int64_t client_id, bool on)
{
    SetBitForClient(conference_id, client_id, F::presenter, on);
}

void ConferenceContainer::SetClientModerator(std::int64_t conference_id, std::int64_t client_id, bool on)
{
    SetBitForClient(conference_id, client_id, F::moderator, on);
}

void ConferenceContainer::SetClientReadOnly(std::int64_t conference_id, std::int64_t client_id, bool on)
{
    SetBitForClient(conference_id, client_id, F::read_only, on);
}

// Replaces the rights instead of adding to them. The member entry becomes exactly the masked
// grants, while participants also keep their live state bits.
void ConferenceContainer::SetClientGrants(std::int64_t conference_id, std::int64_t client_id, std::uint32_t grants)
{
    std::unique_lock lock(mutex_);
    Conference* c = FindById(conference_id);
    if (!c)
        return;
    const std::uint32_t rights = grants & F::grant_mask;
    if (const auto m = FindClient(c->members, client_id); m != c->members.end())
        m->flags = rights;
    // The word is rebuilt below, which could lose the speaker bit, so type-1 conferences get it
    // put back to keep all participants speaking.
    const std::uint32_t speaker = IsType(*c, kSpeakersOnlyType) ? F::speaker : 0;
    for (auto& p : c->participants)
        if (p.client_id == client_id)
            p.flags = rights | (p.flags & F::state_mask) | speaker;
}

// Applies a change to the entry of one session, leaving other sessions of the client as they are.
// The callback runs with mutex_ held exclusively, so it must not call a container method that
// locks.
template <class Fn>
void ConferenceContainer::ChangeEntry(std::string_view tag, const SessionPtr& session, Fn&& change)
{
    std::unique_lock lock(mutex_);
    Conference* c = Find(tag);
    if (!c)
        return;
    if (Client* entry = FindEntry(c->participants, session.get()))
        change(*c, *entry);
}

// Uses the session to learn the client, then changes the flag word of all that client's sessions
// in the conference. Raised hand, reaction and music mode therefore look the same on each of them,
// while the member entry is not touched.
template <class Fn>
void ConferenceContainer::ChangeClientEntries(std::string_view tag, const SessionPtr& session, Fn&& change)
{
    std::unique_lock lock(mutex_);
    Conference* c = Find(tag);
    if (!c)
        return;
    const Client* entry = FindEntry(c->participants, session.get());
    if (!entry)
        return;
    const std::int64_t client_id = entry->client_id;
    for (auto& p : c->participants)
        if (p.client_id == client_id)
            change(p.flags);
}

// Reads one entry under the shared lock and returns a value, so no pointer into the list escapes.
// A missing conference and a missing participant both give the caller's unknown value and cannot
// be told apart.
template <class T, class Fn>
T ConferenceContainer::ReadEntry(std::string_view tag, const SessionPtr& session, T unknown, Fn&& read) const
{
    std::shared_lock lock(mutex_);
    const Conference* c = Find(tag);
    if (!c)
        return unknown;
    const Client* entry = FindEntry(c->participants, session.get());
    return entry ? T(read(*entry)) : unknown;
}

void ConferenceContainer::SetClientSpeaker(std::string_view tag, const SessionPtr& session, bool on)
{
    ChangeEntry(tag, session, [&](const Conference& c, Client& entry) {
        // Switching the speaker off has no effect in a type-1 conference, where the bit stays set.
        SetBit(entry.flags, F::speaker, on || IsType(c, kSpeakersOnlyType));
    });
}

void ConferenceContainer::SetClientRaisedHand(std::string_view tag, const SessionPtr& session, bool on)
{
    ChangeClientEntries(tag, session, [&](std::uint32_t& word) { SetBit(word, F::raised_hand, on); });
}

void ConferenceContainer::SetClientReactionStatus(std::string_view tag, const SessionPtr& session,
                                                  Proto::MemberReactionStatus status)
{
    const auto s = static_cast<std::int32_t>(status);
    // Statuses 1 to 5 map to the bits directly above raised_hand: status 3 gives raised_hand
    // shifted left by 3. Any other number gives 0, which just clears the current reaction.
    const std::uint32_t bit = s >= 1 && s <= 5 ? F::raised_hand << s : 0;
    // The old reactions are cleared in the same assignment, so a new status replaces the previous
    // one instead of joining it.
    ChangeClientEntries(tag, session, [&](std::uint32_t& word) { word = (word & ~F::reactions) | bit; });
}

void ConferenceContainer::SetClientMusicMode(std::string_view tag, const SessionPtr& session, bool on)
{
    ChangeClientEntries(tag, session, [&](std::uint32_t& word) { SetBit(word, F::music_mode, on); });
}

bool ConferenceContainer::IsClientPresenter(std::string_view tag, const SessionPtr& session) const
{
    return ReadEntry(tag, session, false, [](const Client& e) { return (e.flags & F::presenter) != 0; });
}

bool ConferenceContainer::IsClientSpeaker(std::string_view tag, const SessionPtr& session) const
{
    return ReadEntry(tag, session, false, [](const Client& e) { return (e.flags & F::speaker) != 0; });
}

std::uint32_t ConferenceContainer::GetClientGrants(std::string_view tag, const SessionPtr& session) const
{
    return ReadEntry(tag, session, std::uint32_t{0}, [](const Client& e) { return e.flags; });
}

std::uint64_t ConferenceContainer::GetMemberValues(std::string_view tag, const SessionPtr& session) const
{
    // Packs the order into the upper 32 bits and the flags into the lower 32. Order 2 with flags 5
    // gives 8589934597, that is 2 * 4294967296 + 5. The order is widened before the shift, since
    // shifting a 32-bit value by 32 is undefined.
    return ReadEntry(tag, session, std::uint64_t{0},
                     [](const Client& e) { return std::uint64_t{e.order} << 32 | e.flags; });
}

// --- Device flags ---

void ConferenceContainer::SetClientHasCamera(std::string_view tag, const SessionPtr& session, bool on)
{
    // Device flags belong to one session, so they go through ChangeEntry and do not spread to the
    // client's other sessions.
    ChangeEntry(tag, session, [&](const Conference&, Client& e) { e.has_camera = on; });
}

void ConferenceContainer::SetClientHasMicrophone(std::string_view tag, const SessionPtr& session, bool on)
{
    ChangeEntry(tag, session, [&](const Conference&, Client& e) { e.has_microphone = on; });
}

void ConferenceContainer::SetClientHasDemonstration(std::string_view tag, const SessionPtr& session, bool on)
{
    ChangeEntry(tag, session, [&](const Conference&, Client& e) { e.has_demonstration = on; });
}

bool ConferenceContainer::IsClientHasCamera(std::string_view tag, const SessionPtr& session) const
{
    return ReadEntry(tag, session, false, [](const Client& e) { return e.has_camera; });
}

bool ConferenceContainer::IsClientHasMicrophone(std::string_view tag, const SessionPtr& session) const
{
    return ReadEntry(tag, session, false, [](const Client& e) { return e.has_microphone; });
}

bool ConferenceContainer::IsClientHasDemonstration(std::string_view tag, const SessionPtr& session) const
{
    return ReadEntry(tag, session, false, [](const Client& e) { return e.has_demonstration; });
}

// --- Visibility: decided under the shared lock, nothing leaves the registry meanwhile ---

bool ConferenceContainer::IsVisible(std::string_view tag, const SessionPtr& author, const SessionPtr& viewer,
                                    bool restrict, bool Client::*device) const
{
    std::shared_lock lock(mutex_);
    const Conference* c = Find(tag);
    if (!c)
        return false;
    // Both entries are looked up in the same list under one lock, which the address comparison in
    // IsSeen needs. A session that is not a participant becomes null and gives false.
    return IsSeen(FindEntry(c->participants, author.get()), FindEntry(c->participants, viewer.get()), restrict,
                  device);
}

bool ConferenceContainer::IsCameraVisible(std::string_view tag, const SessionPtr& author, const SessionPtr& viewer,
                                          bool restrict) const
{
    return IsVisible(tag, author, viewer, restrict, &Client::has_camera);
}

bool ConferenceContainer::IsDemonstrationVisible(std::string_view tag, const SessionPtr& author,
                                                 const SessionPtr& viewer, bool restrict) const
{
    return IsVisible(tag, author, viewer, restrict, &Client::has_demonstration);
}

bool ConferenceContainer::IsMicrophoneHear(std::string_view tag, const SessionPtr& author,
                                           const SessionPtr& listener, bool restrict) const
{
    std::shared_lock lock(mutex_);
    const Conference* c = Find(tag);
    if (!c)
        return false;
    return IsHeard(FindEntry(c->participants, author.get()), FindEntry(c->participants, listener.get()), restrict,
                   IsType(*c, kOpenAudioType));
}

// --- Snapshot of one conference ---

ConferenceContainer::Room ConferenceContainer::GetSessionRoom(const SessionPtr& session) const
{
    // A session in no conference gets a default Room. The tag, settings and participants are
    // copied under one lock and so describe the same moment; later changes in the registry do not
    // show in the copy.
    Room room;
    std::shared_lock lock(mutex_);
    const auto found = by_session_.find(session.get());
    if (found == by_session_.end())
        return room;
    const Conference* c = found->second.front();
    room.tag = c->tag;
    room.conference = {c->id, c->founder_id, c->name, c->type, c->grants, c->temp, c->layout};
    room.participants = c->participants;
    return room;
}

ConferenceContainer::Room ConferenceContainer::GetRoom(std::string_view tag) const
{
    Room room;
    std::shared_lock lock(mutex_);
    const Conference* c = Find(tag);
    if (!c)
        return room;
    room.tag = c->tag;
    room.conference = {c->id, c->founder_id, c->name, c->type, c->grants, c->temp, c->layout};
    room.participants = c->participants;
    return room;
}

// Takes entries directly to spare repeated searches when many pairs are checked. Both pointers
// must come from this Room's participants: a copied entry has another address and would no longer
// count as the author itself.
bool ConferenceContainer::Room::IsCameraVisible(const Client* author, const Client* viewer, bool restrict) const
{
    return IsSeen(author, viewer, restrict, &Client::has_camera);
}

bool ConferenceContainer::Room::IsDemonstrationVisible(const Client* author, const Client* viewer, bool restrict) const
{
    return IsSeen(author, viewer, restrict, &Client::has_demonstration);
}

bool ConferenceContainer::Room::IsMicrophoneHear(const Client* author, const Client* listener, bool restrict) const
{
    return IsHeard(author, listener, restrict, static_cast<std::int32_t>(conference.type) == kOpenAudioType);
}

const ConferenceContainer::Client* ConferenceContainer::Room::Find(const SessionPtr& session) const
{
    return FindEntry(participants, session.get());
}

// Uses the same packing as GetMemberValues, and gives 0 for a session that is not in the room.
std::uint64_t ConferenceContainer::Room::MemberValues(const SessionPtr& session) const
{
    const Client* e = Find(session);
    return e ? std::uint64_t{e->order} << 32 | e->flags : 0;
}

bool ConferenceContainer::Room::IsCameraVisible(const SessionPtr& author, const SessionPtr& viewer,
                                                bool restrict) const
{
    return IsSeen(Find(author), Find(viewer), restrict, &Client::has_camera);
}

bool ConferenceContainer::Room::IsDemonstrationVisible(const SessionPtr& author, const SessionPtr& viewer,
                                                       bool restrict) const
{
    return IsSeen(Find(author), Find(viewer), restrict, &Client::has_demonstration);
}

bool ConferenceContainer::Room::IsMicrophoneHear(const SessionPtr& author, const SessionPtr& listener,
                                                 bool restrict) const
{
    return IsHeard(Find(author), Find(listener), restrict,
                   static_cast<std::int32_t>(conference.type) == kOpenAudioType);
}

// Applies the restricted rules for every device type, so plain participants need a speaking author
// or a presenting viewer, apart from the open audio case. Device types not listed here are
// reported as not visible.
bool ConferenceContainer::Room::IsDeviceVisible(Proto::DeviceType type, const SessionPtr& author,
                                                const SessionPtr& viewer) const
{
    switch (type) {
    case Proto::DeviceType::Camera:
        return IsCameraVisible(author, viewer, true);
    case Proto::DeviceType::Microphone:
        return IsMicrophoneHear(author, viewer, true);
    case Proto::DeviceType::Demonstration:
        return IsDemonstrationVisible(author, viewer, true);
    default:
        return false;
    }
}

// --- Order ---

void ConferenceContainer::MoveClientToTop(std::string_view tag, const SessionPtr& session)
{
    std::unique_lock lock(mutex_);
    Conference* c = Find(tag);
    if (!c)
        return;
    Client* entry = FindEntry(c->participants, session.get());
    if (!entry)
        return;
    // The current top is the participant with the lowest order below kTopOrderLimit. If no order
    // is below the limit, top stays null and nothing moves.
    Client* top = nullptr;
    for (auto& p : c->participants)
        if (p.order < kTopOrderLimit && (!top || p.order < top->order))
            top = &p;
    // Swapping the two orders leaves all the others alone and creates no duplicates. With orders
    // 3, 1 and 7, moving the last participant gives 3, 7 and 1. The vector itself is not
    // rearranged, and member entries keep their own order.
    if (top && top != entry)
        std::swap(top->order, entry->order);
}

}  // namespace Processor
