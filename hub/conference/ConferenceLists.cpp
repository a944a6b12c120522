// The clients' conference lists. One read of main.db gives every conference with its schedule and
// members; each conference's record is then written once in each of the three forms a user can
// see (as its founder, as a member, as an outsider), and a user's list is these texts joined.
//
// What one founder stores weighs on his members' lists, so his conferences take at most a share of
// a list ([Conference] ListBytesPerUser), counted by their founder's form, in id order: a
// conference whose whole record no longer fits goes without its avatar, description and members,
// and one that does not fit even so is left out of its founder's and its members' lists
// (outsiders get the record that announces a deletion). A list therefore holds at most a share
// per founder it is a member of, and a record without avatar, description and members for each
// other conference. Only the avatars of the conferences that may be listed whole are read.
#include "hub/conference/ConferenceLists.h"

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>

#include <spdlog/spdlog.h>

#include "hub/context/HubContext.h"
#include "hub/context/NoticeKeys.h"
#include "hub/conference/ConferenceSchedule.h"
#include "seam/IWSSession.h"
#include "state/ClientContainer.h"
#include "hub/stores/ConferenceListStore.h"
#include "protocol/CmdConferenceList.h"

namespace Processor {

namespace {

// One conference's record as each kind of user sees it. An outsider sees it marked deleted and
// without its members. One left out of its founder's share is listed to outsiders alone.
struct ListedTexts {
    std::int64_t founder_id = 0;
    std::string as_founder, as_member, as_outsider;
    bool left_out = false;
};

struct ListSnapshot {
    std::vector<ListedTexts> conferences;
    // By user: the indexes of the conferences listing the user as a member, ascending.
    std::unordered_map<std::int64_t, std::vector<std::size_t>> member_of;
};

// The reads of main.db that stopped: their rows are left out of the lists.
void LogFailures(const HubContext& ctx, const ConferenceListRows& rows)
{
    for (const auto& f : rows.failures)
        ctx.error_log->error("ConferencesList :: Conferences not read whole, rows left out (path: {}, read: {}, "
                             "error: {})",
                             ctx.db.main, f.read, f.error);
}

ListSnapshot TakeSnapshot(const HubContext& ctx, std::time_t now)
{
    ConferenceListRows rows = LoadConferenceListRows(ctx.db.main, true);
    LogFailures(ctx, rows);
    std::unordered_map<std::string, std::uint32_t> participants;
    for (const auto& c : ctx.conferences.GetActiveConferences())
        participants[c.tag] = static_cast<std::uint32_t>(c.participants.size());
    std::unordered_map<std::int64_t, bool> online;
    const auto is_online = [&](std::int64_t id) {
        auto [it, added] = online.try_emplace(id, false);
        if (added)
            it->second = ctx.clients.IsOnline(id);
        return it->second;
    };

    const auto share = static_cast<std::size_t>(ctx.config.conference.list_bytes_per_user);

    // The records without their avatars; the founder's form, the largest, is what a conference
    // takes of his share.
    struct Row {
        Proto::Conference c;
        std::size_t avatar_bytes = 0;
    };
    std::vector<Row> listed;
    listed.reserve(rows.conferences.size());
    ListSnapshot snapshot;
    for (ListedConference& row : rows.conferences) {
        if (!row.founder_exists)
            continue;
        Row r;
        Proto::Conference& c = r.c;
        r.avatar_bytes = row.avatar_bytes;
        c.id = row.id;
        c.tag = std::move(row.tag);
        c.name = std::move(row.name);
        c.descr = std::move(row.descr);
        c.type = static_cast<Proto::ConferenceType>(row.type);
        c.grants = row.grants;
        c.founder = std::move(row.founder_name);
        c.founder_id = row.founder_id;
        if (const auto it = participants.find(c.tag); it != participants.end())
            c.participants_count = it->second;
        if (const auto it = rows.schedules.find(row.id); it != rows.schedules.end()) {
            const ScheduleChoice choice = ChooseSchedule(it->second, now);
            c.schedule_time = static_cast<std::uint64_t>(choice.row.schedule_time);
            c.schedule_week_days = choice.row.weak_days;
            c.schedule_duration = static_cast<std::uint64_t>(choice.row.time_limit);
            c.schedule_soon_time = static_cast<std::uint64_t>(choice.next_start);
        }
        const std::size_t index = listed.size();
        if (const auto it = rows.members.find(row.id); it != rows.members.end()) {
            for (ListedMember& m : it->second) {
                Proto::Member member(m.client_id);
                member.grants = m.grants | (m.client_id == row.founder_id ? ParticipantFlags::presenter : 0u);
                member.login = std::move(m.login);
                member.name = std::move(m.name);
                member.state = is_online(m.client_id) ? Proto::MemberState::Online : Proto::MemberState::Offline;
                c.members.push_back(std::move(member));
                auto& of = snapshot.member_of[m.client_id];
                if (of.empty() || of.back() != index)
                    of.push_back(index);
            }
        }
        listed.push_back(std::move(r));
    }

    // Only the avatars of the conferences that may be listed whole are read: their size with the
    // avatar's bytes (no less than its text) fits in what is left of the founder's share.
    std::vector<std::int64_t> wanted;
    {
        std::unordered_map<std::int64_t, std::size_t> taken;  // by founder: bytes of the share listed
        std::string text;
        for (Row& r : listed) {
            std::size_t& used = taken[r.c.founder_id];
            r.c.connect_members = true;
            text.clear();
            r.c.SerializeTo(text);
            r.c.connect_members = false;
            const std::size_t left = share - std::min(share, used);
            if (text.size() + r.avatar_bytes <= left) {
                if (r.avatar_bytes != 0)
                    wanted.push_back(r.c.id);
                used += text.size() + r.avatar_bytes;
                continue;
            }
            // As it is listed when it does not fit whole.
            std::string descr = std::move(r.c.descr);
            std::vector<Proto::Member> members = std::move(r.c.members);
            r.c.descr.clear();
            r.c.members.clear();
            text.clear();
            r.c.connect_members = true;
            r.c.SerializeTo(text);
            r.c.connect_members = false;
            r.c.descr = std::move(descr);
            r.c.members = std::move(members);
            if (text.size() <= left)
                used += text.size();
        }
    }
    std::unordered_map<std::int64_t, std::string> avatars;
    if (!LoadConferenceAvatars(ctx.db.main, wanted, avatars))
        ctx.error_log->error("ConferencesList :: Avatars not read whole, left out (path: {}, error: reading "
                             "avatars stopped)",
                             ctx.db.main);

    std::unordered_map<std::int64_t, std::size_t> taken;  // by founder: bytes of the share listed
    snapshot.conferences.reserve(listed.size());
    for (Row& r : listed) {
        Proto::Conference& c = r.c;
        if (const auto it = avatars.find(c.id); it != avatars.end())
            c.avatar = std::move(it->second);
        ListedTexts texts;
        texts.founder_id = c.founder_id;
        std::size_t& used = taken[c.founder_id];
        c.connect_members = true;
        c.SerializeTo(texts.as_founder);
        // One whose avatar was not read is never listed whole.
        if (texts.as_founder.size() > share - used || (r.avatar_bytes != 0 && c.avatar.empty())) {
            c.avatar.clear();
            c.descr.clear();
            c.members.clear();
            texts.as_founder.clear();
            c.SerializeTo(texts.as_founder);
        }
        c.connect_members = false;
        if (texts.as_founder.size() > share - used) {
            texts.left_out = true;
            texts.as_founder.clear();
            Proto::Conference(c.id, true).SerializeTo(texts.as_outsider);
            snapshot.conferences.push_back(std::move(texts));
            continue;
        }
        used += texts.as_founder.size();
        c.SerializeTo(texts.as_member);
        // An outsider sees it deleted, without its members, avatar and description: what one
        // founder stores weighs on his members' lists alone.
        c.deleted = true;
        c.members.clear();
        c.avatar.clear();
        c.descr.clear();
        c.SerializeTo(texts.as_outsider);
        snapshot.conferences.push_back(std::move(texts));
    }
    return snapshot;
}

// Which text of each conference the user sees (none of one left out of his list).
void ChooseTexts(const ListSnapshot& snapshot, std::int64_t user_id, std::vector<const std::string*>& texts)
{
    static const std::vector<std::size_t> kNone;
    const auto it = snapshot.member_of.find(user_id);
    const std::vector<std::size_t>& member_of = it == snapshot.member_of.end() ? kNone : it->second;
    texts.clear();
    texts.reserve(snapshot.conferences.size());
    auto next_membership = member_of.begin();
    for (std::size_t i = 0; i < snapshot.conferences.size(); ++i) {
        const ListedTexts& c = snapshot.conferences[i];
        const bool member = next_membership != member_of.end() && *next_membership == i;
        if (member)
            ++next_membership;
        const bool insider = c.founder_id == user_id || member;
        if (insider && c.left_out)
            continue;
        texts.push_back(c.founder_id == user_id ? &c.as_founder : member ? &c.as_member : &c.as_outsider);
    }
}

// The list of the chosen texts, in one allocation.
std::string JoinTexts(const std::vector<const std::string*>& texts)
{
    std::size_t size = Proto::CONFERENCES_LIST::NAME.size() + 8;
    for (const std::string* t : texts)
        size += t->size() + 1;
    std::string out;
    out.reserve(size);
    out += "{\"";
    out += Proto::CONFERENCES_LIST::NAME;
    out += "\":[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i != 0)
            out += ',';
        out += *texts[i];
    }
    out += "]}";
    return out;
}

// The texts of one list view, hashed by the addresses of the conference texts chosen.
struct ViewHash {
    std::size_t operator()(const std::vector<const std::string*>& texts) const noexcept
    {
        std::size_t h = texts.size();
        for (const std::string* t : texts)
            h = h * 1099511628211u ^ std::hash<const void*>{}(t);
        return h;
    }
};

}  // namespace

ConferenceLists::ConferenceLists(HubContext& ctx, Hooks hooks, Clock now)
    : ctx_(ctx), hooks_(std::move(hooks)), now_(now ? std::move(now) : Clock([] { return std::time(nullptr); }))
{
}

void ConferenceLists::ConferencesList(const Session& session)
{
    if (ctx_.clients.GetId(session) == 0) {
        ctx_.Unauthorized("ConferencesList");
        return;
    }
    SendLists({session});
}

void ConferenceLists::RefreshConferenceLists()
{
    if (hooks_.sweep_stale_sessions)
        hooks_.sweep_stale_sessions();
    SendLists(ctx_.clients.GetCommandSessions());
}

void ConferenceLists::SendListsToAll()
{
    SendLists(ctx_.clients.GetCommandSessions());
}

void ConferenceLists::SendLists(const std::vector<SessionPtr>& sessions, bool initial)
{
    if (sessions.empty())
        return;
    // Rows that cannot be read are left out, and the list is sent all the same: a client waits
    // for it (at logon).
    const ListSnapshot snapshot = TakeSnapshot(ctx_, now_());
    // Users who see the same texts (every outsider, every plain member of the same conferences)
    // share one list, built once.
    std::unordered_map<std::vector<const std::string*>, std::shared_ptr<const std::string>, ViewHash> views;
    std::unordered_map<std::int64_t, std::shared_ptr<const std::string>> by_user;
    std::vector<const std::string*> texts;
    for (const auto& session : sessions) {
        const std::int64_t user_id = ctx_.clients.GetId(session);
        if (user_id == 0)
            continue;
        auto& list = by_user[user_id];
        if (!list) {
            ChooseTexts(snapshot, user_id, texts);
            auto& view = views[texts];
            if (!view)
                view = std::make_shared<const std::string>(JoinTexts(texts));
            list = view;
        }
        if (initial) {
            session->write_initial(std::string(*list));
            continue;
        }
        // A list still waiting to go out to the session is replaced by this newer one.
        session->write_notice(NoticeKeys::kConferenceList, list, NoticeKeys::ConferenceListTiming(list->size()));
    }
}

std::vector<ConferenceContainer::Conference> ConferenceLists::GetConferencesList() const
{
    const std::time_t now = now_();
    ConferenceListRows rows = LoadConferenceListRows(ctx_.db.main, false);
    LogFailures(ctx_, rows);
    std::vector<ConferenceContainer::Conference> out;
    out.reserve(rows.conferences.size());
    for (ListedConference& row : rows.conferences) {
        ConferenceContainer::Conference c;
        c.id = row.id;
        c.name = std::move(row.name);
        c.tag = std::move(row.tag);
        c.founder_name = std::move(row.founder_name);
        c.founder_id = -1;
        if (const auto it = rows.schedules.find(row.id); it != rows.schedules.end())
            for (const ConferenceScheduleRow& s : it->second)
                if (const std::int64_t start = StartLaterToday(s, now); start != 0) {
                    c.next_start = start;
                    break;
                }
        out.push_back(std::move(c));
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.next_start < b.next_start; });
    return out;
}

}  // namespace Processor
