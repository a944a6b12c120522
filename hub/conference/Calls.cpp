// One-to-one calls: the hub finds the callee, rings its command sessions (or pushes to it when it
// has none) and brings the answer back to the calling session.
#include <cerrno>
#include <cstdlib>
#include <optional>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "seam/IWSSession.h"
#include "foundation/Db.h"
#include "state/ClientContainer.h"
#include "hub/conference/ConferenceRules.h"
#include "hub/context/HubContext.h"
#include "hub/conference/Calls.h"
#include "hub/stores/AccountStore.h"
#include "notify/PushNotificationSender.h"
#include "protocol/CmdCall.h"

namespace Processor {

namespace {

using RequestType = Proto::CALL_REQUEST::Type;
using ResponseType = Proto::CALL_RESPONSE::Type;

// The number a numeric callee text names; -1 (no one's number) when it does not fit one.
std::int64_t NumberOf(const std::string& text)
{
    errno = 0;
    // strtoll reports overflow only through errno and leaves it alone on success, so a value left
    // by an earlier call has to be cleared first.
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // Two ranges are guarded: text beyond long long sets errno, while text that fits long long may
    // still exceed a 32-bit number. "2147483647" comes back as itself, "2147483648" as -1.
    if (errno != 0 || value > INT32_MAX)
        return -1;
    return value;
}

std::string Response(std::int64_t id, std::uint32_t connection_id, std::string_view name, ResponseType type,
                     std::uint64_t time_limit)
{
    return Proto::CALL_RESPONSE::Command(id, connection_id, name, type, time_limit).Serialize();
}

}  // namespace

Calls::Calls(HubContext& ctx, PushNotificationSender& push) : ctx_(ctx), push_(push) {}

// Tries the connected clients first and the stored accounts second. A connected callee is rung on
// its command sessions, or pushed to when it has none. One that is not connected can only be
// reached by a push. Whenever nothing rings for an invocation, the calling session gets an
// Unreachable or CalledSelf answer.
void Calls::CallRequest(Session session, const Proto::CALL_REQUEST::Command& cmd)
{
    const Client me = ctx_.clients.GetClient(session);
    if (me.id == -1)
        return ctx_.Unauthorized("CallRequest");
    const std::string& callee_text = cmd.name;
    if (callee_text.empty()) {
        ctx_.error_log->info("CallRequest error, client ({0:d}, {1:d}) trying to call an empty responder", me.id,
                         me.connection_id);
        // Id 0 and connection 0 in an answer mean that no callee was determined; the callee text
        // is echoed as the caller sent it.
        session->write(Response(0, 0, callee_text, ResponseType::Unreachable, 0));
        return;
    }
    // Text taken as numeric is compared with numbers only, never with names, both here and in the
    // account lookup further down.
    const bool numeric = ConferenceRules::IsNumeric(callee_text);
    const std::int64_t number = numeric ? NumberOf(callee_text) : -1;

    std::optional<Client> callee;
    for (auto& record : ctx_.clients.GetClients()) {
        if (numeric ? record.number == number : record.name == callee_text) {
            callee = std::move(record);
            break;
        }
    }

    // Besides sending the push, this records the call as pending. Without that record CallResponse
    // would drop the answer of a callee who connects after seeing the push.
    auto push_call = [&](std::int64_t user_id) {
        push_.SendToClientAsync(ctx_.db.main, user_id, "Входящий звонок",
                                 me.name.empty() ? std::string("Вам звонят") : me.name + " звонит вам", "/", "call",
                                 nlohmann::json(nullptr));
        pending_calls_.Add(me.id, me.connection_id, user_id, PendingCalls::Clock::now());
    };

    if (callee) {
        // The comparison is by user id, so calling oneself is refused from any of the user's
        // sessions, before anything is recorded as pending or written to a session.
        if (callee->id == me.id) {
            ctx_.error_log->info("CallRequest error, client {0} trying autocall", me.id);
            session->write(Response(0, 0, callee_text, ResponseType::CalledSelf, 0));
            return;
        }
        std::uint64_t limit = ConferenceRules::CallTimeLimit(me.time_limit, callee->time_limit);
        const auto sessions = ctx_.clients.GetCommandSessions(callee->id);
        // Only an invocation ends here when there are no sessions. A cancel goes on, so that a
        // call recorded when the push was sent is still removed from the pending ones; the loop
        // over the sessions then has nothing to write.
        if (cmd.type == RequestType::Invocation && sessions.empty()) {
            ctx_.system_log->info("CallRequest client ({0:d}, {1:d}) responder {2:d} has no command sessions", me.id,
                              me.connection_id, callee->id);
            if (push_.HasSubscriptions(ctx_.db.main, callee->id)) {
                push_call(callee->id);
                // The limit field of this Unreachable answer is set to 1 once a push has gone out,
                // just as the not-connected path below does.
                limit = 1;
            }
            session->write(Response(callee->id, 0, callee_text, ResponseType::Unreachable, limit));
            return;
        }
        // The pending record changes before the sessions are written to, so an answer that arrives
        // at once already finds the call ringing.
        if (cmd.type == RequestType::Invocation)
            pending_calls_.Add(me.id, me.connection_id, callee->id, PendingCalls::Clock::now());
        else if (cmd.type == RequestType::Cancel)
            pending_calls_.Cancel(me.id, me.connection_id, callee->id);
        // Serialized once for all sessions; each write is handed its own copy of the text. It
        // carries the caller's id and connection id, which the answer needs to find its way back
        // to this very session.
        const std::string invitation = Proto::CALL_REQUEST::Command(
                                           me.name, me.id, static_cast<std::uint32_t>(me.connection_id), cmd.type, limit)
                                           .Serialize();
        for (auto& s : sessions) {
            s->write(std::string(invitation));
            ctx_.system_log->info("CallRequest client ({0:d}, {1:d}) invited ({2:d}, {3:d}) type {4:d}", me.id,
                              me.connection_id, callee->id, callee->connection_id, static_cast<std::int32_t>(cmd.type));
        }
        return;
    }

    ctx_.error_log->info("CallRequest error, client ({0:d}, {1:d}) trying to call to not connected responder {2}", me.id,
                     me.connection_id, callee_text);
    // Other request types have nobody to notify here and fall through to the plain Unreachable
    // answer.
    if (cmd.type == RequestType::Invocation) {
        AccountStore accounts(ctx_.db.main);
        const std::int64_t user_id = numeric ? accounts.IdByNumber(number) : accounts.IdByName(callee_text);
        // An id of 0 or less means that no account matched. The subscriptions are asked first, so
        // that no call is recorded as pending for a user whom no push could reach.
        if (user_id > 0 && push_.HasSubscriptions(ctx_.db.main, user_id)) {
            push_call(user_id);
            session->write(Response(user_id, 0, callee_text, ResponseType::Unreachable, 1));
            return;
        }
    }
    session->write(Response(0, 0, callee_text, ResponseType::Unreachable, 0));
}

// Takes the answer of a rung client back to the calling session, then silences the responder's
// other sessions. The second part runs whether or not the answer could be delivered.
void Calls::CallResponse(Session session, const Proto::CALL_RESPONSE::Command& cmd)
{
    const Client me = ctx_.clients.GetClient(session);
    if (me.id == -1)
        return ctx_.Unauthorized("CallResponse");
    // Calculated afresh from the limits of both sides rather than taken from the answering
    // client's command.
    const std::uint64_t limit = ConferenceRules::CallTimeLimit(me.time_limit, ctx_.clients.GetTimeLimit(cmd.id));
    const auto caller_connection = static_cast<std::int32_t>(cmd.connection_id);
    // Found by user id and connection id together: only the session that placed the call gets the
    // answer, not the caller's other sessions.
    const Session caller = ctx_.clients.GetSession(cmd.id, caller_connection);
    if (!caller) {
        ctx_.error_log->error("CallResponse Can't find client {0:d}", cmd.id);
    } else if (!pending_calls_.IsPending(cmd.id, caller_connection, me.id, PendingCalls::Clock::now())) {
        // A late or unasked answer ends here: the caller's connection, the caller and this
        // responder must all match a call still pending at this moment.
        ctx_.error_log->warn(
            "CallResponse :: no call of client ({0:d},{1:d}) to responder ({2:d},{3:d}) is ringing, answer dropped",
            cmd.id, cmd.connection_id, me.id, me.connection_id);
    } else {
        // The ids change their meaning on the way: in the received command they name the caller,
        // in the one sent on they name the responder. The responder's identity comes from its own
        // session's record.
        caller->write(Response(me.id, static_cast<std::uint32_t>(me.connection_id), me.name, cmd.type, limit));
        ctx_.system_log->info("CallResponse client ({0:d},{1:d}) responder ({2:d},{3:d}) result {4:d}", me.id,
                          me.connection_id, cmd.id, cmd.connection_id, static_cast<std::int32_t>(cmd.type));
    }
    // The answer was given on this session: the user's other sessions stop ringing.
    const std::string cancel = Proto::CALL_REQUEST::Command("", 0, 0, RequestType::Cancel, 0).Serialize();
    // The answering session is left out by its connection id, since a cancel would end the call it
    // has just answered.
    for (auto& s : ctx_.clients.GetCommandSessions(me.id))
        if (ctx_.clients.GetConnectionId(s) != me.connection_id)
            s->write(std::string(cancel));
}

}  // namespace Processor
