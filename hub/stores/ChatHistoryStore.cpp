/*
 * Stores chat messages in the history database and reads them back on connections the caller
 * passes in. Write looks up the stored row by guid, lets the caller's plan choose an action, and
 * applies it together with the message's file shares in one transaction. Page walks a single chat
 * backwards through a cursor, while Delta gathers what is new or changed for a user over private
 * chats and conferences. Conference rows carry the founder of their conversation, with 0 where
 * none was noted, and the queries take those rows in only when the caller asks for unnoted ones.
 */
#include "hub/stores/ChatHistoryStore.h"

#include <chrono>
#include <ctime>

#include "foundation/Db.h"
#include "hub/stores/Rows.h"

namespace Processor {

namespace {

using Stores::Value;

// ReadMessage reads these columns by position, so a change in their order or number must be made
// there too. Page also sorts its merged result by dt and guid, which therefore have to stay in the
// list.
constexpr const char* kColumns =
    "guid, dt, type, author_id, sender_id, subscriber_id, conference_tag, text_value, data_preview, data_url, "
    "status, call_duration, call_result";

long long Now()
{
    return static_cast<long long>(std::time(nullptr));
}

// std::int64_t is long on some platforms and long long on others; the cast gives the value lists
// and binds one type everywhere.
long long I64(std::int64_t v)
{
    return static_cast<long long>(v);
}

// Takes enums and unsigned values as well; a scoped enum would not convert to a number without the
// cast.
long long Int(auto v)
{
    return static_cast<long long>(v);
}

Proto::Message ReadMessage(db::query& q)
{
    Proto::Message m;
    m.guid = q.get_string(0);
    m.dt = q.get_int64(1);
    m.type = static_cast<Proto::MessageType>(q.get_int32(2));
    m.author_id = q.get_int64(3);
    m.sender_id = q.get_int64(4);
    m.subscriber_id = q.get_int64(5);
    m.conference_tag = q.get_string(6);
    m.text = q.get_string(7);
    m.preview = q.get_string(8);
    m.url = q.get_string(9);
    m.status = static_cast<Proto::MessageStatus>(q.get_int32(10));
    m.call_duration = q.get_int32(11);
    m.call_result = static_cast<Proto::CallResult>(q.get_int32(12));
    return m;
}

// Hands each message to `visit` until it asks to stop; false when the read failed.
bool Visit(db::query& q, const ChatHistoryStore::Visitor& visit)
{
    // Each row gets a message of its own, so a visitor may change it or move from it without
    // touching the next.
    return Stores::ForEachRow(q, [&](db::query& r) {
        Proto::Message m = ReadMessage(r);
        return visit(m);
    });
}

// The chat condition and its values; `cursor` adds the page cursor. A private chat is read as
// two ordered runs (the two directions), which each use the index in order.
std::string Cursor(const ChatSelector& chat)
{
    // A before_dt of 0 asks for the first page. The guid breaks ties within one second: after a
    // page ending at dt 100, guid "m", the next takes rows below 100 and those at 100 with a guid
    // below "m", so messages of the same second are neither skipped nor repeated.
    if (chat.before_dt == 0)
        return {};
    return chat.before_guid.empty() ? " and dt < ?" : " and (dt < ? or (dt = ? and guid < ?))";
}

// Must bind exactly the placeholders Cursor wrote: none, one or three. Returns the next free
// index, so starting at 3 with a guid fills 3, 4 and 5 and returns 6.
int BindCursor(db::query& q, int at, const ChatSelector& chat)
{
    if (chat.before_dt == 0)
        return at;
    q.set(at++, Int(chat.before_dt));
    if (!chat.before_guid.empty()) {
        q.set(at++, Int(chat.before_dt));
        q.set(at++, chat.before_guid);
    }
    return at;
}

// Takes the result and message the connection holds at this moment, so call it before running
// anything else on the connection.
HistoryWrite Failed(db::connection& con, std::string stage)
{
    HistoryWrite out;
    out.stage = std::move(stage);
    out.result = con.get_result();
    const char* e = con.get_error_message();
    out.error = e ? e : "";
    return out;
}

}  // namespace

void ConfigureHistoryConnection(db::connection& con)
{
    // SQLite retries a locked database for up to this long before a statement fails as busy.
    con.set_busy_timeout(std::chrono::seconds(5));
}

// The lookup comes after the transaction has begun, so the plan's decision and the statement that
// follows rest on the same state of the row. The early returns below all leave before Commit, and
// `stage` names the point reached.
HistoryWrite ChatHistoryStore::Write(db::connection& con, const Proto::Message& m, Proto::MessageStatus status,
                                     HistoryPlan plan, std::int64_t founder_id, const std::vector<std::string>& shared)
{
    if (!con.is_ok())
        return Failed(con, "connect");
    Stores::Write w(con);
    if (!w.ok())
        return Failed(con, "begin");

    std::optional<StoredMessageHead> stored;
    {
        // The inner scope ends the lookup's query before the row is changed and the transaction
        // committed.
        db::query q(con);
        if (q.prepare("select author_id, sender_id, subscriber_id, conference_tag, id, status from messages where "
                      "guid = ?") != db::result::ok ||
            !Stores::Bind(q, {std::string_view(m.guid)}))
            return Failed(con, "lookup-prepare");
        if (Stores::ReadRow(q, [&](db::query& r) {
                // Text and founder are not selected here and are passed as empty and 0; a plan
                // must not draw conclusions from them. Find fills both.
                stored = StoredMessageHead{r.get_int64(0),  r.get_int64(1), r.get_int64(2),
                                           r.get_string(3), {},             0,
                                           r.get_int64(4),  static_cast<Proto::MessageStatus>(r.get_int32(5))};
            }) == Stores::Lookup::failed)
            return Failed(con, "lookup");
    }

    const long long now = Now();
    const long long st = static_cast<long long>(status);
    // A founder is noted just for conference messages: founder 7 with a tag gives 7, while an
    // empty tag or a founder below 1 gives 0, the value the unnoted lookups search for.
    const long long conversation = !m.conference_tag.empty() && founder_id >= 1 ? I64(founder_id) : 0;
    // The plan gets a null pointer when no row has this guid.
    const HistoryAction action = plan(m, status, stored ? &*stored : nullptr);
    std::int64_t message_id = stored ? stored->id : 0;
    // A refusal is a decision and not a database failure, so it sets `refused` and carries no
    // error text.
    if (action == HistoryAction::Refused || action == HistoryAction::Gone) {
        HistoryWrite out;
        out.refused = true;
        out.stage = action == HistoryAction::Gone ? "deleted" : "not-owner";
        return out;
    }
    if (action == HistoryAction::MissingTarget)
        return Failed(con, "missing-target");
    switch (action) {
    case HistoryAction::Delete:
        // The row itself stays, emptied, so its guid can still be looked up. The new modify_dt
        // lets Delta report the deletion to clients that already hold the message.
        w.Step("delete",
               "update messages set status = ?, modify_dt = ?, text_value = '', data_preview = '', data_url = '' "
               "where guid = ?",
               {st, now, std::string_view(m.guid)});
        break;
    case HistoryAction::Receipt:
        // The status can only rise: a stored 4 stays 4 when a 3 arrives late. modify_dt is left
        // alone, so a receipt by itself does not bring an older message back through Delta.
        w.Step("receipt", "update messages set status = case when status < ? then ? else status end where guid = ?",
               {st, st, std::string_view(m.guid)});
        break;
    case HistoryAction::Edit:
        // dt is kept, so an edited message holds its place in the chat, and Delta finds it through
        // modify_dt. Unlike a receipt, an edit sets the status outright, even to a lower one.
        w.Step("edit", "update messages set text_value = ?, status = ?, modify_dt = ? where guid = ?",
               {std::string_view(m.text), st, now, std::string_view(m.guid)});
        break;
    case HistoryAction::Update:
        // dt becomes the present time, which moves the message to the end of its chat and into
        // Delta's newly written rows; modify_dt needs no change for that. The status can only
        // rise, as with a receipt.
        w.Step("update",
               "update messages set dt = ?, type = ?, author_id = ?, sender_id = ?, subscriber_id = ?, "
               "conference_tag = ?, conference_founder = ?, text_value = ?, call_duration = ?, call_result = ?, "
               "data_preview = ?, data_url = ?, status = case when status < ? then ? else status end where guid = ?",
               {now, Int(m.type), I64(m.author_id), I64(m.sender_id), I64(m.subscriber_id),
                std::string_view(m.conference_tag), conversation, std::string_view(m.text), Int(m.call_duration),
                Int(m.call_result), std::string_view(m.preview), std::string_view(m.url), st, st,
                std::string_view(m.guid)});
        break;
    case HistoryAction::Insert: {
        // modify_dt starts at 0, meaning not changed since it was written, so Delta's search by
        // change time passes the row by. The new row id goes into message_id, which the share rows
        // below need.
        w.Insert("insert",
                 "insert into messages (guid, dt, type, author_id, sender_id, subscriber_id, conference_tag, "
                 "conference_founder, text_value, call_duration, call_result, data_preview, data_url, status, "
                 "modify_dt) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                 {std::string_view(m.guid), now, Int(m.type), I64(m.author_id), I64(m.sender_id),
                  I64(m.subscriber_id), std::string_view(m.conference_tag), conversation, std::string_view(m.text),
                  Int(m.call_duration), Int(m.call_result), std::string_view(m.preview), std::string_view(m.url), st,
                  0LL},
                 message_id);
        break;
    }
    case HistoryAction::Refused:
    case HistoryAction::Gone:
    case HistoryAction::MissingTarget:
        break;
    }
    // What the message shares goes with its text, a conference's or a one-to-one message's:
    // replaced by a new text, none once deleted.
    if (stored && (action == HistoryAction::Delete || action == HistoryAction::Edit || action == HistoryAction::Update))
        w.Step("shares", "delete from message_shares where message_id = ?", {I64(message_id)});
    // An edit from files a and b to b and c drops both old rows above and adds b and c here. A
    // delete adds none, and a receipt touches neither text nor shares.
    const bool texts = action == HistoryAction::Insert || action == HistoryAction::Edit ||
                       action == HistoryAction::Update;
    if (texts)
        for (const std::string& blob_id : shared)
            w.Step("share", "insert or ignore into message_shares (blob_id, message_id) values (?, ?)",
                   {std::string_view(blob_id), I64(message_id)});
    // The steps are not checked one by one; Commit reports a failure among them, and failed_step
    // tells which it was.
    if (!w.Commit()) {
        HistoryWrite out = Failed(con, w.failed_step());
        out.error = w.error();
        return out;
    }
    HistoryWrite out;
    out.ok = true;
    return out;
}

// A sender_id of 0 asks about messages from anyone under the tag. The row's content is not needed,
// so the callback is empty and the lookup result is the answer, which keeps a failed read apart
// from no match.
Stores::Lookup ChatHistoryStore::UnnotedMessageUnder(db::connection& con, std::string_view tag, std::int64_t sender_id)
{
    if (sender_id == 0)
        return Stores::ReadRow(con, "select 1 from messages where conference_tag = ? and conference_founder = 0 limit 1",
                               {tag}, [](db::query&) {});
    return Stores::ReadRow(
        con, "select 1 from messages where conference_tag = ? and conference_founder = 0 and sender_id = ? limit 1",
        {tag, I64(sender_id)}, [](db::query&) {});
}

Stores::Lookup ChatHistoryStore::LinksTo(db::connection& con, const ConferenceChat& chat, std::string_view blob_id)
{
    // The text is asked too: a writer that does not know the shares (an older release run again)
    // may have replaced it.
    return Stores::ReadRow(con,
                           "select 1 from message_shares s join messages m on m.id = s.message_id where s.blob_id = ? "
                           "and m.conference_tag = ? and m.conference_founder in (?, ?) and m.status <> 6 and "
                           "instr(m.text_value, s.blob_id) > 0 limit 1",
                           {blob_id, std::string_view(chat.tag), I64(chat.founder),
                            chat.unnoted ? 0LL : I64(chat.founder)},
                           [](db::query&) {});
}

Stores::Lookup ChatHistoryStore::PairLinksTo(db::connection& con, std::int64_t one, std::int64_t other,
                                             std::string_view blob_id)
{
    // Both directions of the pair are asked, so the order of `one` and `other` does not matter.
    // The empty tag keeps out conference messages between the same two ids.
    return Stores::ReadRow(con,
                           "select 1 from message_shares s join messages m on m.id = s.message_id where s.blob_id = ? "
                           "and m.conference_tag = '' and ((m.sender_id = ? and m.subscriber_id = ?) or "
                           "(m.sender_id = ? and m.subscriber_id = ?)) and m.status <> 6 and "
                           "instr(m.text_value, s.blob_id) > 0 limit 1",
                           {blob_id, I64(one), I64(other), I64(other), I64(one)}, [](db::query&) {});
}

bool ChatHistoryStore::NoteShares(db::connection& con, const std::vector<std::pair<std::int64_t, std::string>>& shares)
{
    Stores::Write w(con);
    // Shares are only added here, and a pair noted before is ignored, so the same list can be run
    // again.
    for (const auto& [message_id, blob_id] : shares)
        w.Step("share", "insert or ignore into message_shares (blob_id, message_id) values (?, ?)",
               {std::string_view(blob_id), I64(message_id)});
    return w.Commit();
}

std::optional<StoredMessageHead> ChatHistoryStore::Find(db::connection& con, std::string_view guid)
{
    std::optional<StoredMessageHead> head;
    // The columns are selected in another order than StoredMessageHead declares its fields, hence
    // the jumping indexes below. The result is empty both for an unknown guid and for a failed
    // read.
    Stores::ReadRow(con,
                    "select author_id, sender_id, conference_tag, text_value, subscriber_id, conference_founder, id, "
                    "status from messages where guid = ?",
                    {guid}, [&](db::query& q) {
                        head = StoredMessageHead{q.get_int64(0),  q.get_int64(1),
                                                 q.get_int64(4),  q.get_string(2),
                                                 q.get_string(3), q.get_int64(5),
                                                 q.get_int64(6),  static_cast<Proto::MessageStatus>(q.get_int32(7))};
                    });
    return head;
}

std::optional<std::int64_t> ChatHistoryStore::PrivateSender(db::connection& con, std::string_view guid)
{
    std::optional<std::int64_t> sender;
    Stores::ReadRow(con, "select sender_id, conference_tag from messages where guid = ?", {guid}, [&](db::query& q) {
        // A conference message leaves the result empty, just as an unknown guid does.
        if (q.get_string(1).empty())
            sender = q.get_int64(0);
    });
    return sender;
}

bool ChatHistoryStore::Exists(db::connection& con, std::string_view guid)
{
    return Stores::ReadRow(con, "select id from messages where guid = ?", {guid}, [](db::query&) {}) ==
           Stores::Lookup::found;
}

// Hands over at most `limit` messages, newest first, starting below the selector's cursor. If the
// statement cannot be prepared, the visitor is not called.
void ChatHistoryStore::Page(db::connection& con, const ChatSelector& chat, std::uint32_t limit, const Visitor& visit)
{
    const std::string cursor = Cursor(chat);
    const std::string cols = kColumns;
    db::query q(con);
    if (!chat.conference_tag.empty()) {
        if (q.prepare("select " + cols + " from messages where conference_tag = ? and conference_founder in (?, ?)" +
                      cursor + " order by dt desc, guid desc limit ?") != db::result::ok)
            return;
        q.set(0, chat.conference_tag);
        q.set(1, I64(chat.conference_founder));
        q.set(2, chat.unnoted ? 0LL : I64(chat.conference_founder));
        q.set(BindCursor(q, 3, chat), Int(limit));
    } else {
        // Each direction is cut to its own newest `limit` rows before merging: with a limit of 50
        // at most 100 rows are sorted and 50 kept, and the newest 50 of the chat must be among
        // them. The runs are wrapped in "select * from" because SQLite allows no order or limit on
        // a single part of a union.
        const std::string run = "select " + cols + " from messages where sender_id = ? and subscriber_id = ?" +
                                cursor + " order by dt desc, guid desc limit ?";
        if (q.prepare("select * from (" + run + ") union all select * from (" + run +
                      ") order by dt desc, guid desc limit ?") != db::result::ok)
            return;
        int at = 0;
        // The binding order follows the SQL text. With a full cursor each run takes six values
        // (from, to, dt, dt, guid, limit), so the runs fill 0 to 5 and 6 to 11 and the outer limit
        // is 12; on a first page it is 6.
        for (const auto& [from, to] : {std::pair{chat.me, chat.contact}, std::pair{chat.contact, chat.me}}) {
            q.set(at++, I64(from));
            q.set(at++, I64(to));
            at = BindCursor(q, at, chat);
            q.set(at++, Int(limit));
        }
        q.set(at, Int(limit));
    }
    Visit(q, visit);
}

void ChatHistoryStore::Delta(db::connection& con, std::int64_t me, const std::vector<ConferenceChat>& chats,
                             std::uint64_t from_dt, const Visitor& visit, bool oldest_first)
{
    const std::string order = oldest_first ? " asc" : " desc";
    // Each conference's conversation: its tag and its founder's messages (with the unnoted ones).
    const auto conversations = [&](std::string_view plus) {
        std::string out;
        for (size_t i = 0; i < chats.size(); ++i)
            out += std::string(i ? " or " : "") + "(" + std::string(plus) + "conference_tag = ? and " +
                   std::string(plus) + "conference_founder in (?, ?))";
        // Without conferences the condition is the constant 0, which adds nothing to the "or" and
        // needs no bound values.
        return chats.empty() ? std::string("0") : out;
    };
    // Tells whether the visitor still wants messages. Times are bound first because the statements
    // put their time conditions ahead of the user and the conferences.
    const auto run = [&](const std::string& sql, std::initializer_list<long long> times) {
        db::query q(con);
        if (q.prepare(sql) != db::result::ok)
            return true;
        int at = 0;
        for (long long t : times)
            q.set(at++, t);
        q.set(at++, I64(me));
        q.set(at++, I64(me));
        for (const auto& chat : chats) {
            q.set(at++, chat.tag);
            q.set(at++, I64(chat.founder));
            q.set(at++, chat.unnoted ? 0LL : I64(chat.founder));
        }
        bool more = true;
        Visit(q, [&](Proto::Message& m) { return more = visit(m); });
        return more;
    };
    const std::string select = std::string("select ") + kColumns + " from messages where ";
    if (from_dt == 0) {
        run(select + "(subscriber_id = ? or sender_id = ? or " + conversations("") + ") order by dt" + order +
                ", id" + order,
            {});
        return;
    }
    // Since a time: first the rows written after it (newest first, along the time index), then
    // the older rows changed after it, found by the change time. The "+" keeps the planner on
    // those indexes instead of the party indexes, which would read the user's whole history.
    const std::string who = "(+subscriber_id = ? or +sender_id = ? or " + conversations("+") + ")";
    // The two halves cannot overlap, since one takes dt above from_dt and the other dt up to it.
    // With from_dt 100, a message of 110 edited at 120 comes once, as written; one of 90 edited at
    // 120 comes as changed; one of 90 never edited comes in neither.
    const auto written = [&] { return run(select + "dt > ? and " + who + " order by dt" + order + ", id" + order, {Int(from_dt)}); };
    const auto changed = [&] {
        return run(select + "modify_dt > ? and +dt <= ? and " + who + " order by +dt" + order + ", +id" + order,
                   {Int(from_dt), Int(from_dt)});
    };
    // Changed rows all have the older dt, so they go first when reading oldest first and last
    // otherwise, which keeps the whole sequence in dt order. The second half is skipped once the
    // visitor has asked to stop.
    if (oldest_first ? changed() : written())
        oldest_first ? written() : changed();
}

// Counts the whole chat and ignores the selector's cursor. Rows of status 6 or type 14 are left
// out here but not in Page, so paging can yield more rows than this number. A failed read counts
// as 0.
std::uint64_t ChatHistoryStore::Count(db::connection& con, const ChatSelector& chat)
{
    db::query q(con);
    if (!chat.conference_tag.empty()) {
        if (q.prepare("select count(*) from messages where conference_tag = ? and conference_founder in (?, ?) and "
                      "status != 6 and type != 14") != db::result::ok)
            return 0;
        q.set(0, chat.conference_tag);
        q.set(1, I64(chat.conference_founder));
        q.set(2, chat.unnoted ? 0LL : I64(chat.conference_founder));
    } else {
        if (q.prepare("select count(*) from messages where ((sender_id = ? and subscriber_id = ?) or (sender_id = ? "
                      "and subscriber_id = ?)) and status != 6 and type != 14") != db::result::ok)
            return 0;
        q.set(0, I64(chat.me));
        q.set(1, I64(chat.contact));
        q.set(2, I64(chat.contact));
        q.set(3, I64(chat.me));
    }
    long long n = 0;
    Stores::ReadRow(q, [&](db::query& r) { n = r.get_int64(0); });
    return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

}  // namespace Processor
