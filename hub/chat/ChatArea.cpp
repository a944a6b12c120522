/*
 * Takes the chat commands of client sessions, checks them against the session's user and passes
 * them on to message delivery, file sharing, push notifications, mutes and push subscriptions. A
 * message batch goes through the hourly byte budget, then Admit, which corrects the batch and
 * records per message what was shared and what the history already held, then delivery, and last
 * Push, which uses those records. A batch is accepted or refused as a whole. Unauthorized sessions
 * are logged and get no answer.
 */
#include "hub/chat/ChatArea.h"

#include <ctime>
#include <optional>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "foundation/Db.h"
#include "foundation/SettingKeys.h"
#include "hub/context/HubContext.h"
#include "hub/chat/BlobManager.h"
#include "hub/chat/ChatRules.h"
#include "hub/chat/TagHistory.h"
#include "hub/chat/IMManager.h"
#include "hub/chat/PushText.h"
#include "hub/content/StoredContentArea.h"
#include "seam/IWSSession.h"
#include "state/ClientContainer.h"
#include "state/ConferenceContainer.h"
#include "state/UserList.h"
#include "hub/stores/ChatHistoryStore.h"
#include "hub/stores/ChatMuteStore.h"
#include "hub/stores/PushSubscriptionStore.h"
#include "notify/PushNotificationSender.h"
#include "protocol/CmdBlobs.h"
#include "protocol/CmdChat.h"
#include "protocol/CmdPushSubscription.h"

namespace Processor {

using Proto::Message;
using Proto::MessageStatus;

namespace {

constexpr std::uint32_t kModerator = 0x1000;
// How much of a refused message's guid the log shows.
constexpr std::size_t kLoggedGuidBytes = 64;
// The error of a batch refused for writing a deleted message again.
constexpr std::string_view kMessageDeleted = "message_deleted";

// Reads the session id out of a transcript's JSON text without throwing. Text that is no JSON
// object, a missing member and a non-integer such as "12" in quotes all give 0, which Admit
// refuses.
std::int64_t SuppliedSessionId(std::string_view text)
{
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object())
        return 0;
    const auto it = j.find("conference_session_id");
    return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// Messages a push may be about: not typing, transcripts or reactions, and new (status up to 3).
bool Pushable(const Message& m)
{
    return !ChatRules::IsTyping(m) && !Proto::IsTranscriptMessage(m) && !Proto::IsReactionMessage(m) &&
           m.status <= MessageStatus::Delivered;
}

std::string Compact(const nlohmann::json& j)
{
    // Invalid UTF-8 is replaced, because the library's default is to throw on it, and these
    // replies can carry text from clients.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The bytes each text of a push subscription may hold: far beyond what browsers and device
// tokens use, and together a small row. A subscription with a longer text is not stored.
struct SubscriptionText {
    // A pointer to member lets one loop check the differently named texts of the command.
    std::string Proto::PUSH_SUBSCRIPTION_UPDATE::Command::*field;
    std::size_t max;
};
// A new text that goes into the stored row needs an entry here to be bounded.
constexpr SubscriptionText kSubscriptionTexts[] = {
    {&Proto::PUSH_SUBSCRIPTION_UPDATE::Command::endpoint, 4096},
    {&Proto::PUSH_SUBSCRIPTION_UPDATE::Command::provider, 64},
    {&Proto::PUSH_SUBSCRIPTION_UPDATE::Command::token, 4096},
    {&Proto::PUSH_SUBSCRIPTION_UPDATE::Command::p256dh, 256},
    {&Proto::PUSH_SUBSCRIPTION_UPDATE::Command::auth, 256},
    {&Proto::PUSH_SUBSCRIPTION_UPDATE::Command::permission, 64},
    {&Proto::PUSH_SUBSCRIPTION_UPDATE::Command::user_agent, 1024},
    {&Proto::PUSH_SUBSCRIPTION_UPDATE::Command::platform, 256},
    {&Proto::PUSH_SUBSCRIPTION_UPDATE::Command::subscription_json, 16384},
};

// Sizes are bytes and the bound itself still fits: a provider of 64 bytes passes, one of 65 does
// not.
bool SubscriptionTextsFit(const Proto::PUSH_SUBSCRIPTION_UPDATE::Command& r)
{
    for (const auto& t : kSubscriptionTexts)
        if ((r.*t.field).size() > t.max)
            return false;
    return true;
}

// A provider's device token is an opaque name the provider hands out: visible ASCII, no spaces.
bool IsDeviceToken(std::string_view token)
{
    // Bytes from 0x80 up are refused whether char is signed (negative, so below 0x21) or unsigned
    // (above 0x7E). An empty token passes.
    for (const char c : token)
        if (c < 0x21 || c > 0x7E)
            return false;
    return true;
}

}  // namespace

ChatArea::ChatArea(HubContext& ctx, IMManager& im, BlobManager& blobs, StoredContentArea& content,
                   PushNotificationSender& push, Hooks hooks)
    : ctx_(ctx), im_(im), blobs_(blobs), content_(content), push_(push), hooks_(std::move(hooks))
{
}

// Checks the messages in order and stops at the first that fails, which refuses the whole batch.
// On the way it writes the sender's ids and missing names into the batch and fills `admitted`,
// whose entries share the batch's indexes. The message rows themselves are written later, by the
// delivery.
bool ChatArea::Admit(const Session& session, const Client& me, Proto::DELIVERY_MESSAGES::Command& batch,
                     Admitted& admitted)
{
    // Opened at the first message that needs the history and then reused, so a batch of typing
    // events opens no database.
    std::unique_ptr<db::connection> history;
    const auto open_history = [&]() -> db::connection& {
        if (!history) {
            history = std::make_unique<db::connection>(db::dbms::sqlite, im_.history_db_path());
            ConfigureHistoryConnection(*history);
        }
        return *history;
    };
    // Sized up front so that index i fits the batch even for messages the loop skips; those keep
    // an empty share and false.
    admitted.shares.assign(batch.messages.size(), {});
    admitted.stored.assign(batch.messages.size(), false);
    for (size_t i = 0; i < batch.messages.size(); ++i) {
        Message& m = batch.messages[i];
        // An id of 0 means the client left it out. For user 7, author 0 with sender 7 passes,
        // while author 8 refuses the batch.
        if ((m.author_id != 0 && m.author_id != me.id) || (m.sender_id != 0 && m.sender_id != me.id)) {
            ctx_.error_log->error("Processor::DeliveryMessages :: Possible SPOOFING ATTACK (msg.author_id: {0}, "
                                  "msg.sender_id: {1}, but session's client id: {2}) [SECURITY ALERT!]",
                                  m.author_id, m.sender_id, me.id);
            return false;
        }
        // From here on both ids are the session's user, which the delete rule and the push's
        // author and mute lookups rely on.
        m.author_id = m.sender_id = me.id;
        // Measured before empty names are filled in, so a name added by the server cannot push a
        // message over the limit.
        if (TooLarge(m, me.id))
            return false;
        if (m.author_name.empty())
            m.author_name = me.name;
        if (m.sender_name.empty())
            m.sender_name = me.name;
        // Typing events skip the history checks and the byte budget, so one with any other status
        // is refused here.
        if (ChatRules::IsTyping(m) && m.status != MessageStatus::Typing) {
            ctx_.error_log->error("Processor::DeliveryMessages :: Invalid typing event (author_id: {0}, sender_id: "
                                  "{1}, session client id: {2}) [SECURITY ALERT!]",
                                  m.author_id, m.sender_id, me.id);
            return false;
        }
        // An empty tag means the message belongs to no conference and needs no membership.
        if (!m.conference_tag.empty() && !ctx_.conferences.IsConferenceMember(m.conference_tag, me.id)) {
            ctx_.error_log->error("Processor::DeliveryMessages :: Sending message NOT from conference's MEMBER. "
                                  "Possible SPOOFING ATTACK (msg.sender_id: {0}, conference.tag: {1}) [SECURITY "
                                  "ALERT!]",
                                  m.sender_id, m.conference_tag);
            return false;
        }
        // A transcript must name the session now active in its conference. Deleting one is exempt
        // and is judged by the delete rights below.
        if (Proto::IsTranscriptMessage(m) && m.status != MessageStatus::Deleted) {
            const std::int64_t supplied = SuppliedSessionId(m.text);
            const std::int64_t active = hooks_.active_session(m.conference_tag);
            // The test for less than 1 matters on its own: a missing id reads as 0 and would
            // otherwise match an active session of 0.
            if (supplied < 1 || supplied != active) {
                ctx_.error_log->error("Processor::DeliveryMessages :: Transcript conference session mismatch "
                                      "(conference: {0}, supplied_session_id: {1}, active_session_id: {2}, sender_id: "
                                      "{3})",
                                      m.conference_tag, supplied, active, m.sender_id);
                return false;
            }
        }
        // Nothing below applies to typing events: they have no history row to look up and share no
        // files.
        if (ChatRules::IsTyping(m))
            continue;
        // The row the message would be written over (none: a new message, or a lookup that
        // failed, which the write itself decides again).
        const auto stored = ChatHistoryStore::Find(open_history(), m.guid);
        // A row found under an empty guid does not count, so such a message is not taken for one
        // sent again.
        admitted.stored[i] = stored && !m.guid.empty();
        if (m.status == MessageStatus::Deleted) {
            // Deleting needs a row to judge the rights by, so an unknown guid is refused instead
            // of being stored as a deletion.
            if (!stored) {
                ctx_.error_log->error("Processor::DeliveryMessages :: Delete target not found (guid: {0}, sender_id: "
                                      "{1})",
                                      m.guid, m.sender_id);
                return false;
            }
            // Starts with the user's own id alone; the founder and moderator rights are added only
            // when the conversation proves to be the present conference's.
            ChatRules::DeleteRights who{me.id, -1, false};
            if (!stored->conference_tag.empty()) {
                // The leaders of the conference under the tag now lead its own conversation alone.
                const std::int64_t founder = ctx_.conferences.GetConferenceFounder(stored->conference_tag);
                // A tag can stand for different conferences over time. With founder 7 noted on the
                // row and founder 9 leading the tag now, the row is not theirs and no leader's
                // right applies. A row without a noted founder (0) counts only when ConversationOf
                // reports the conversation as unnoted.
                const bool ours = founder >= 1 && (stored->conference_founder == founder ||
                                                   (stored->conference_founder == 0 &&
                                                    ConversationOf(open_history(), stored->conference_tag, founder)
                                                        .unnoted));
                if (ours) {
                    who.founder = founder;
                    who.moderator = (hooks_.conference_grants(me.id, stored->conference_tag) & kModerator) != 0;
                }
            }
            // Gets the stored row together with the tag the request names, so the decision does
            // not rest on the request alone.
            if (!ChatRules::MayDelete(*stored, m.conference_tag, who)) {
                ctx_.error_log->error("Processor::DeliveryMessages :: Unauthorized message delete (guid: {0}, "
                                      "sender_id: {1}, conference: {2}) [SECURITY ALERT!]",
                                      m.guid, m.sender_id, m.conference_tag);
                return false;
            }
        }
        // Without a stored row there is nothing to compare with, so the plan is an insert. A
        // deletion that gets here has its row, since a missing one was refused above.
        const HistoryAction plan = stored ? ChatRules::PlanWrite(m, ChatRules::StatusToWrite(m, false), &*stored)
                                          : HistoryAction::Insert;
        // The one refusal in this method that the client is told about; the others are only
        // logged.
        if (plan == HistoryAction::Gone) {
            // What a deleted message said, and the files it shared, do not come back.
            ctx_.error_log->error("Processor::DeliveryMessages :: Deleted message written again refused (guid: {0}, "
                                  "sender_id: {1}, status: {2})",
                                  std::string_view(m.guid).substr(0, kLoggedGuidBytes), m.sender_id,
                                  static_cast<int>(m.status));
            session->write(batch.SerializeRefusal(kMessageDeleted));
            return false;
        }
        // A message the write will refuse (another's) shares nothing and grants nothing.
        if (plan != HistoryAction::Refused)
            admitted.shares[i] = content_.AttachToMessage(m, me.grants);
    }
    return true;
}

// A message of exactly the limit passes. The sender is a separate argument because Admit and
// DeliverChecked each supply their own id for the log.
bool ChatArea::TooLarge(const Message& m, std::int64_t sender_id) const
{
    const std::size_t bytes = ChatRules::MessageBytes(m);
    const std::size_t limit = ctx_.settings.chat_max_message_bytes;
    if (bytes <= limit)
        return false;
    // The guid may be what is too large: the log shows its start.
    ctx_.error_log->error("Processor::DeliveryMessages :: Message too large (guid: {0}, bytes: {1}, limit: {2}, "
                          "sender_id: {3})",
                          std::string_view(m.guid).substr(0, kLoggedGuidBytes), bytes, limit, sender_id);
    return true;
}

// Counts what a batch will cost the user's budget, with typing events free. It runs on the batch
// as received, so names that Admit has yet to fill in are added here.
std::uint64_t ChatArea::StoredBytes(const Client& me, const Proto::DELIVERY_MESSAGES::Command& batch)
{
    std::uint64_t bytes = 0;
    for (const Message& m : batch.messages) {
        if (ChatRules::IsTyping(m))
            continue;
        bytes += ChatRules::MessageBytes(m);
        // Each empty name will become the user's own: with a name of 4 bytes and both fields
        // empty, 8 bytes are added.
        bytes += (m.author_name.empty() ? me.name.size() : 0) + (m.sender_name.empty() ? me.name.size() : 0);
    }
    return bytes;
}

// Delivers a batch that does not pass through Admit, so only the message size is checked: no byte
// budget, no rights, no push. All sizes are checked before the delivery, so one message that is
// too large holds back the whole batch.
bool ChatArea::DeliverChecked(const Proto::DELIVERY_MESSAGES::Command& batch)
{
    for (const Message& m : batch.messages)
        if (TooLarge(m, m.sender_id))
            return false;
    im_.Delivery(batch);
    return true;
}

// The order matters: the budget is taken first, Admit checks and completes a copy of the batch,
// files of deleted messages go next, then the messages are delivered, and pushes come last.
void ChatArea::DeliveryMessages(const Session& session, const Proto::DELIVERY_MESSAGES::Command& command)
{
    const Client me = ctx_.clients.GetClient(session);
    if (me.id == -1) {
        ctx_.error_log->error("Processor::DeliveryMessages :: Request from unauthorized session [SECURITY ALERT!]");
        return;
    }
    // What one user stores is bounded over time: a batch past his budget is refused whole.
    const std::uint64_t per_hour = ctx_.settings.chat_bytes_per_user_per_hour;
    // Kept in a variable because a refusal must give back exactly what was taken.
    const std::uint64_t bytes = StoredBytes(me, command);
    // Taken before Admit, so a batch past the budget causes no history lookups.
    if (!allowance_.Take(me.id, bytes, per_hour)) {
        ctx_.error_log->error("Processor::DeliveryMessages :: Chat bytes per hour used up (sender_id: {0}, bytes: "
                              "{1}, limit: {2} bytes per hour)",
                              me.id, bytes, per_hour);
        return;
    }
    // Admit writes ids and names into the batch, and the command is const.
    Proto::DELIVERY_MESSAGES::Command batch = command;
    Admitted admitted;
    if (!Admit(session, me, batch, admitted)) {
        // Nothing of a refused batch is stored, so it must not use up the user's hour.
        allowance_.GiveBack(me.id, bytes, per_hour);
        return;
    }
    const auto& messages = batch.messages;
    // Typing events need no shares, file deletion or push. An empty batch takes this path too, as
    // all_of is true for it.
    if (std::all_of(messages.begin(), messages.end(), [](const Message& m) { return ChatRules::IsTyping(m); })) {
        im_.Delivery(batch);
        return;
    }
    // Must stay behind Admit, which has checked the right to each deletion by now.
    content_.DeleteForDeletedMessages(batch);
    // The messages the history already held (sent again) were found before the delivery writes
    // them: they are delivered again but pushed to nobody, whether or not pushes are on.
    im_.Delivery(batch, &admitted.shares);
    // Uses the findings made before the delivery; a lookup now would find the new messages as well
    // and suppress their pushes.
    Push(me, batch, admitted.stored);
}

// Notifies users without a command session about new messages: the direct recipient, and the
// members of the message's conference. The sender and those who muted the author or the conference
// are left out.
void ChatArea::Push(const Client& me, const Proto::DELIVERY_MESSAGES::Command& batch,
                    const std::vector<bool>& already_stored)
{
    // Read once for the batch. The loop runs even when pushes are off, so messages sent again are
    // still logged.
    const bool pushing = push_.Enabled();
    // Opened only when a push may go out.
    std::optional<db::connection> main_db;
    // Built on main_db, so it is declared after it and destroyed before it.
    std::optional<ChatMuteLookup> mutes;
    // A user with at least one command session counts as online and gets no push.
    const auto offline = [this](std::int64_t id) { return ctx_.clients.GetCommandSessions(id).empty(); };
    for (size_t i = 0; i < batch.messages.size(); ++i) {
        const Message& m = batch.messages[i];
        if (!Pushable(m))
            continue;
        if (already_stored[i]) {
            ctx_.system_log->info("DeliveryMessages skip push for existing message guid: {0}", m.guid);
            continue;
        }
        if (!pushing)
            continue;
        // The first message that needs a push opens the connection, and the rest of the batch
        // reuses it.
        if (!mutes) {
            main_db.emplace(db::dbms::sqlite, ctx_.db.main);
            mutes.emplace(*main_db);
        }
        // The names the server holds, never those the sender wrote: a notification names its real
        // author and conference.
        const std::string author = ctx_.users.GetName(m.author_id);
        const std::string conference =
            m.conference_tag.empty() ? std::string() : ctx_.conferences.GetConferenceName(m.conference_tag);
        // Contact mutes are looked up by the author's id as decimal text: author 42 is "42".
        const std::string author_key = std::to_string(m.author_id);
        const std::string title = PushTitle(author, conference);
        const std::string body = PushBody(m.text);
        const nlohmann::json extra = {{"author", author},
                                      {"author_name", author},
                                      {"conference", conference},
                                      {"conference_name", conference},
                                      {"message", body},
                                      {"message_id", m.guid},
                                      {"conference_tag", m.conference_tag}};
        const auto send = [&](std::int64_t to) {
            push_.SendToClientAsync(ctx_.db.main, to, title, body, "/", "message", extra);
        };
        // An id below 1 means there is no direct recipient. Only a mute of the author counts here,
        // as no conference is involved.
        if (m.subscriber_id >= 1 && m.subscriber_id != me.id && offline(m.subscriber_id) &&
            !mutes->Muted(m.subscriber_id, "contact", author_key))
            send(m.subscriber_id);
        if (m.conference_tag.empty())
            continue;
        // A member is skipped when either the conference or the author is muted.
        for (const auto& member : ctx_.conferences.GetMembers(m.conference_tag)) {
            const std::int64_t to = member.client_id;
            if (to == me.id || !offline(to) || mutes->Muted(to, "conference", m.conference_tag) ||
                mutes->Muted(to, "contact", author_key))
                continue;
            send(to);
        }
    }
}

void ChatArea::LoadMessages(const Session& session, const Proto::LOAD_MESSAGES::Command& request)
{
    // GetId marks an unknown session with 0, while the methods using GetClient test for -1; the
    // two checks are not interchangeable.
    if (ctx_.clients.GetId(session) == 0) {
        ctx_.error_log->error("Processor::LoadMessages :: Request from unauthorized session [SECURITY ALERT!]");
        return;
    }
    im_.LoadMessages(session, request);
}

void ChatArea::LoadBlobs(const Session& session, const Proto::LOAD_BLOBS::Command& request)
{
    if (ctx_.clients.GetId(session) == 0) {
        ctx_.error_log->error("Processor::LoadBlobs :: Request from unauthorized session [SECURITY ALERT!]");
        return;
    }
    blobs_.LoadBlobs(session, request);
}

// Sets or clears one mute of the session's user. Failures are answered to the asking session
// alone, a stored change to all the user's command sessions.
void ChatArea::UpdateChatMute(const Session& session, std::string_view text)
{
    const Client me = ctx_.clients.GetClient(session);
    if (me.id == -1) {
        ctx_.error_log->warn("Processor::UpdateChatMute :: request from unauthorized session");
        return;
    }
    // Unlike SuppliedSessionId, this parse throws on malformed text, and value() throws when a
    // member has an unexpected type; the exception goes to the caller.
    const nlohmann::json request = nlohmann::json::parse(text);
    const std::string type = request.value("target_type", std::string());
    const std::string key = request.value("target_key", std::string());
    const bool muted = request.value("muted", false);
    const std::string request_id = request.value("request_id", std::string());

    const ChatRules::MuteTarget target = ChatRules::NormaliseMuteTarget(type, key, me.id);
    // The key goes back in its normalised form but the type as the client sent it, and request_id
    // lets the client match the answer to its request.
    nlohmann::json reply = {{"chat_key", target.chat_key},
                            {"muted", muted},
                            {"request_id", request_id},
                            {"result", target.valid ? 1 : 0},
                            {"target_key", target.key},
                            {"target_type", type}};
    if (!target.valid) {
        reply["error"] = "invalid_target";
        session->write(Compact({{"chat_mute_update", reply}}));
        return;
    }
    db::connection main_db(db::dbms::sqlite, ctx_.db.main);
    if (!SetChatMute(main_db, me.id, target.type, target.key, muted, static_cast<std::int64_t>(std::time(nullptr)))) {
        // Not stored: said so, to the asking session only.
        ctx_.error_log->error("UpdateChatMute :: not stored (owner_id: {0}, target_type: {1}, target_key: {2})", me.id,
                              target.type, target.key);
        reply["result"] = 0;
        reply["error"] = "not_stored";
        session->write(Compact({{"chat_mute_update", reply}}));
        return;
    }
    const std::string out = Compact({{"chat_mute_update", reply}});
    // The user's other sessions get the same reply, so their view of the mute follows. Each write
    // receives its own copy of the text.
    for (const auto& s : ctx_.clients.GetCommandSessions(me.id))
        s->write(std::string(out));
    ctx_.system_log->info("UpdateChatMute :: updated (owner_id: {0}, target_type: {1}, target_key: {2}, muted: {3})",
                          me.id, target.type, target.key, muted ? "true" : "false");
}

// Turns the client's subscription into a row for its user. Lengths are checked first, then the
// address or device token, and the database is opened only for a subscription that passed.
void ChatArea::PushSubscriptionUpdate(const Session& session, const Proto::PUSH_SUBSCRIPTION_UPDATE::Command& r)
{
    const Client me = ctx_.clients.GetClient(session);
    if (me.id == -1) {
        ctx_.error_log->error("Processor::PushSubscriptionUpdate :: Request from unauthorized session [SECURITY "
                              "ALERT!]");
        return;
    }
    // The client gets the short error code, the log the fuller reason.
    const auto refuse = [&](const char* error, const char* why) {
        ctx_.error_log->error("PushSubscriptionUpdate :: {0} (login: {1}, id: {2:d})", why, me.login, me.id);
        session->write(Compact({{"push_subscription_update", {{"error", error}, {"result", 0}}}}));
    };
    if (!SubscriptionTextsFit(r))
        return refuse("field_too_long", "refused, a text is too long");
    PushSubscriptionRow row;
    row.client_id = me.id;
    // The endpoint serves as the row's key, so a subscription without one is filed under its
    // token: endpoint "" with token "abc" is stored under "abc".
    row.endpoint = !r.endpoint.empty() ? r.endpoint : r.token;
    // The checks below use row.provider, not r.provider, so a missing provider is held to the Web
    // Push rules.
    row.provider = r.provider.empty() ? "webpush" : r.provider;
    row.token = r.token;
    row.p256dh = r.p256dh;
    row.auth = r.auth;
    row.permission = r.permission;
    row.user_agent = r.user_agent;
    row.platform = r.platform;
    row.expiration_time = r.expiration_time;
    row.subscription_json = r.subscription_json;
    row.updated_at = static_cast<std::int64_t>(std::time(nullptr));

    // The server will call this address later: only a public https endpoint is kept, whether the
    // client gave it as the endpoint or, for a Web Push subscription, as the token that becomes its
    // key. A device token of another provider is never called, and is kept only as a token.
    const bool called = !r.endpoint.empty() || row.provider == "webpush";
    // An empty endpoint has no address to check and passes; the log line at the end reports it as
    // cleared or skipped.
    if (called && !row.endpoint.empty() && !hooks_.endpoint_allowed(row.endpoint))
        return refuse("endpoint_not_allowed", "endpoint refused, not a public https address");
    // For another provider the token is checked even when an endpoint was given as well. An empty
    // token passes.
    if (row.provider != "webpush" && !IsDeviceToken(r.token))
        return refuse("endpoint_not_allowed", "device token refused, not a token");
    db::connection main_db(db::dbms::sqlite, ctx_.db.main);
    if (!main_db.is_ok()) {
        ctx_.error_log->error("Processor::PushSubscriptionUpdate :: Can't connect to main database \"{0}\", error "
                              "code: {1:d}, message: {2}",
                              ctx_.db.main, main_db.get_result(), main_db.get_error_message());
        return;
    }
    // The command has no answer: a subscription that could not be stored is told in the log alone.
    std::string error;
    // The client's previous endpoint goes along with the new row, and the limit per user is read
    // from the settings at each call.
    if (!UpdatePushSubscription(main_db, row, r.previous_endpoint,
                                Common::Setting::Get(Common::Setting::kPushMaxSubscriptionsPerUser), error)) {
        ctx_.error_log->error("PushSubscriptionUpdate :: subscription not stored (login: {0}, id: {1:d}, provider: {2}, "
                              "error: {3})",
                              me.login, me.id, row.provider, error);
        return;
    }
    // Endpoint and token appear only as set or empty, so the log never holds their values.
    ctx_.system_log->info("PushSubscriptionUpdate :: {0} (login: {1}, id: {2:d}, provider: {3}, endpoint: {4}, token: "
                          "{5}, permission: {6}, supported: {7})",
                          row.endpoint.empty() ? "subscription cleared/skipped" : "subscription updated", me.login,
                          me.id, row.provider, r.endpoint.empty() ? "<empty>" : "<set>",
                          r.token.empty() ? "<empty>" : "<set>", r.permission, r.supported ? "true" : "false");
}

}  // namespace Processor
