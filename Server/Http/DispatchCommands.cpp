// The client command table: which commands are parsed into which record, which hub operation
// each reaches and where it runs. Every other command goes to the hub's diagnostic handler with
// the whole text, on the network thread.
#include "Server/Http/DispatchCommands.h"

#include <array>

#include "seam/IProcessor.h"
#include "seam/IWSSession.h"
#include "protocol/CmdBlobs.h"
#include "protocol/CmdCall.h"
#include "protocol/CmdChat.h"
#include "protocol/CmdConferenceJoin.h"
#include "protocol/CmdConferenceList.h"
#include "protocol/CmdConnectRequest.h"
#include "protocol/CmdConnectResponse.h"
#include "protocol/CmdContacts.h"
#include "protocol/CmdDevices.h"
#include "protocol/CmdGroups.h"
#include "protocol/CmdInvitations.h"
#include "protocol/CmdMemberAction.h"
#include "protocol/CmdPushSubscription.h"
#include "protocol/CmdReceivers.h"
#include "protocol/CmdSetMaxBitrate.h"
#include "protocol/CmdSpeaking.h"
#include "protocol/CmdSsoNegotiate.h"
#include "protocol/CmdUserUpdate.h"
#include "protocol/CmdWebRTC.h"
#include "protocol/CommandType.h"

namespace {

using Session = std::shared_ptr<IWSSession>;
using Hub = Processor::IProcessor;
using Proto::CommandType;
using handler = void (*)(Hub&, const Session&, std::string_view);

// Parses the whole text into a fresh record and, when the parser accepts it, hands it on. A
// parser that refuses has logged why; the message is dropped.
template <class Record, void (Hub::*Op)(Hub::Session, const Record&)>
void parsed(Hub& hub, const Session& session, std::string_view text)
{
    // The record lives until the operation returns and is passed by reference, so an operation
    // that goes on working later must keep a copy. Op is a template argument, which makes each
    // instantiation a plain function that fits the handler type and can stand in a constexpr
    // table.
    Record record;
    if (record.Parse(text))
        (hub.*Op)(session, record);
}

// Commands without a record.
template <void (Hub::*Op)(Hub::Session)>
void bare(Hub& hub, const Session& session, std::string_view)
{
    (hub.*Op)(session);
}

void logout(Hub& hub, const Session& session, std::string_view)
{
    // Has a handler of its own because Logout takes a second argument, which bare cannot pass.
    hub.Logout(session, true);
}

// Only the invitee's "do not invite me again" reaches the hub.
void schedule_connect(Hub& hub, const Session& session, std::string_view text)
{
    // A record that parses with decline unset is dropped without a reply or a log line here.
    Proto::SCHEDULE_CONNECT::Command record;
    if (record.Parse(text) && record.decline)
        hub.DeclineConferenceInvite(session, record);
}

// Ties a command to the place it should run and the function that runs it. The place is only
// reported, by client_command_place; dispatch_client_command does not enforce it and runs the
// handler on the calling thread.
struct command_row {
    CommandType type;
    work_place place;
    handler handle;
};

// Short names that keep the table's rows readable. Rows marked io run on the network thread, so an
// operation that may block belongs in one of the other two. The credentials rows are the logons
// and the user and group updates, which may have a password to check or hash.
constexpr auto io = work_place::io_thread;
constexpr auto pool = work_place::pool;
constexpr auto credentials = work_place::credentials;

// clang-format off
constexpr command_row kCommands[] = {
    {CommandType::UserUpdateRequest,      credentials, parsed<Proto::USER_UPDATE_REQUEST::Command, &Hub::UserUpdate>},
    {CommandType::SsoNegotiateRequest,    credentials, parsed<Proto::SSO_NEGOTIATE_REQUEST::Command, &Hub::SSONegotiate>},
    {CommandType::ConnectRequest,         credentials, parsed<Proto::CONNECT_REQUEST::Command, &Hub::Logon>},
    {CommandType::Disconnect,             pool, logout},
    {CommandType::SetMaxBitrate,          io,   parsed<Proto::SET_MAX_BITRATE::Command, &Hub::SetMaxBitrate>},
    {CommandType::SearchContact,          pool, parsed<Proto::SEARCH_CONTACT::Command, &Hub::SearchContact>},
    {CommandType::ContactsUpdate,         pool, parsed<Proto::CONTACTS_UPDATE::Command, &Hub::UpdateContacts>},
    {CommandType::GroupList,              pool, bare<&Hub::GroupList>},
    {CommandType::ConferencesList,        pool, bare<&Hub::ConferencesList>},
    {CommandType::DeviceParams,           io,   parsed<Proto::DEVICE_PARAMS::Command, &Hub::GetNewDeviceParams>},
    {CommandType::DeviceConnect,          io,   parsed<Proto::DEVICE_CONNECT::Command, &Hub::AddCaptureDevice>},
    {CommandType::DeviceDisconnect,       io,   parsed<Proto::DEVICE_DISCONNECT::Command, &Hub::DeleteCaptureDevice>},
    {CommandType::RendererConnect,        io,   parsed<Proto::RENDERER_CONNECT::Command, &Hub::AddReceiverToTranslation>},
    {CommandType::RendererDisconnect,     io,   parsed<Proto::RENDERER_DISCONNECT::Command, &Hub::DeleteReceiverFromTranslation>},
    {CommandType::ResolutionChange,       io,   parsed<Proto::RESOLUTION_CHANGE::Command, &Hub::ChangeResolution>},
    {CommandType::MicrophoneActive,       io,   parsed<Proto::MICROPHONE_ACTIVE::Command, &Hub::MicrophoneActive>},
    {CommandType::CallRequest,            pool, parsed<Proto::CALL_REQUEST::Command, &Hub::CallRequest>},
    {CommandType::CallResponse,           io,   parsed<Proto::CALL_RESPONSE::Command, &Hub::CallResponse>},
    {CommandType::ConferenceUpdateRequest, pool, parsed<Proto::CONFERENCE_UPDATE_REQUEST::Command, &Hub::UpdateConference>},
    {CommandType::CreateTempConference,   pool, parsed<Proto::CREATE_TEMP_CONFERENCE::Command, &Hub::CreateTempConference>},
    {CommandType::SendConnectToConference, pool, parsed<Proto::SEND_CONNECT_TO_CONFERENCE::Command, &Hub::SendConnectToConference>},
    {CommandType::ConnectToConferenceRequest, pool, parsed<Proto::CONNECT_TO_CONFERENCE_REQUEST::Command, &Hub::ConnectToConference>},
    {CommandType::DisconnectFromConference, io, bare<&Hub::DisconnectFromConference>},
    {CommandType::GroupUpdateRequest,     credentials, parsed<Proto::GROUP_UPDATE_REQUEST::Command, &Hub::UpdateGroup>},
    {CommandType::TurnSpeaker,            io,   bare<&Hub::TurnSpeaker>},
    {CommandType::MemberAction,           pool, parsed<Proto::MEMBER_ACTION::Command, &Hub::MemberAction>},
    {CommandType::WantSpeak,              io,   parsed<Proto::WANT_SPEAK::Command, &Hub::WantSpeak>},
    {CommandType::ScheduleConnect,        pool, schedule_connect},
    {CommandType::DeliveryMessages,       pool, parsed<Proto::DELIVERY_MESSAGES::Command, &Hub::DeliveryMessages>},
    {CommandType::LoadMessages,           pool, parsed<Proto::LOAD_MESSAGES::Command, &Hub::LoadMessages>},
    {CommandType::LoadBlobs,              pool, parsed<Proto::LOAD_BLOBS::Command, &Hub::LoadBlobs>},
    {CommandType::RequestMediaAddresses,  io,   bare<&Hub::RequestMediaAddresses>},
    {CommandType::WebRTCOffer,            io,   parsed<Proto::WEBRTC_OFFER::Command, &Hub::WebRTCOffer>},
    {CommandType::WebRTCIceCandidate,     io,   parsed<Proto::WEBRTC_ICE_CANDIDATE::Command, &Hub::WebRTCIceCandidate>},
    {CommandType::WebRTCRoutesRequest,    io,   bare<&Hub::WebRTCRoutes>},
    {CommandType::PushSubscriptionUpdate, pool, parsed<Proto::PUSH_SUBSCRIPTION_UPDATE::Command, &Hub::PushSubscriptionUpdate>},
};
// clang-format on

// The table's row of each command number, null for commands the table does not hold.
constexpr auto kIndex = [] {
    // Command numbers index the array directly, hence the extra element: 0 is no command and its
    // slot stays null, as does that of each number without a row.
    std::array<const command_row*, Proto::kCommandCount + 1> index{};
    // This runs at compile time, so a row whose number lies past kCommandCount fails the build.
    // Two rows of one type would not: the later one would silently win.
    for (const auto& row : kCommands)
        index[static_cast<size_t>(row.type)] = &row;
    return index;
}();

const command_row* find_row(int type)
{
    // The range is checked before the cast, since a negative number would turn into a huge index.
    // Callers may therefore pass any int and get null for 0, negative numbers and those above
    // kCommandCount.
    return type > 0 && type <= Proto::kCommandCount ? kIndex[static_cast<size_t>(type)] : nullptr;
}

// What a busy answer names as its error, where the reply has room for one.
constexpr std::string_view kBusy = "server_busy";

// The record of a refused command's text, for what its refusal names; a default one when the
// text does not parse.
template <class Record>
Record parsed_or_none(std::string_view text)
{
    // A failed parse may leave some fields filled, so the failure path returns a new record and
    // not this one. Exceptions are swallowed so that the refusal is still sent.
    Record record;
    try {
        if (record.Parse(text))
            return record;
    } catch (...) {
        // Named nothing the refusal could name.
    }
    return Record{};
}

}  // namespace

work_place client_command_place(int type)
{
    // A command without a row goes to the diagnostic handler, which runs on the network thread.
    const command_row* row = find_row(type);
    return row ? row->place : work_place::io_thread;
}

bool client_command_refusable(int type)
{
    // A dropped logoff would leave the session logged on, so Disconnect must run even when the
    // queue is full. Every other type may be refused, unknown ones included.
    return static_cast<CommandType>(type) != CommandType::Disconnect;
}

void dispatch_client_command(Hub& hub, const Session& session, std::string_view text, int type)
{
    // The type must be the one read from this text, because it picks the record that parses it.
    // What a parser or an operation throws passes through here; dispatch_ws_message catches and
    // logs it.
    if (const command_row* row = find_row(type))
        return row->handle(hub, session, text);
    hub.HandleClientDiagnosticCommand(session, text);
}

bool answer_refused_command(IWSSession& session, int type)
{
    // The result tells whether a reply was written, and log_refusal adds "(not answered)" when it
    // is false. A type without a case gets no reply, so a client that waits for one needs a case
    // here.
    switch (static_cast<CommandType>(type)) {
    case CommandType::ConnectRequest:
        session.write(Proto::CONNECT_RESPONSE::Command(Proto::CONNECT_RESPONSE::Result::ServerError).Serialize());
        return true;
    case CommandType::MemberAction:
        session.write(Proto::MEMBER_ACTION::Command(Proto::MEMBER_ACTION::Result::Refused).Serialize());
        return true;
    case CommandType::GroupUpdateRequest:
        session.write(
            Proto::GROUP_UPDATE_RESPONSE::Command(Proto::GROUP_UPDATE_RESPONSE::Result::Undefined).Serialize());
        return true;
    case CommandType::UserUpdateRequest:
        // This function is not given the command's text, so the reply carries a value-initialized
        // action and not the one that was asked for. answer_busy_command has the text and echoes
        // the real one.
        session.write(Proto::USER_UPDATE_RESPONSE::Command(Proto::USER_UPDATE_REQUEST::Action{},
                                                           Proto::USER_UPDATE_RESPONSE::Result::Undefined, 0, "refused")
                          .Serialize());
        return true;
    default:
        return false;
    }
}

bool answer_busy_command(IWSSession& session, int type, std::string_view text)
{
    // Where the reply has room, the text is parsed again so that the client can tell which request
    // was refused. The work is done on the thread that refuses the command, so only types whose
    // reply names something pay for it.
    switch (static_cast<CommandType>(type)) {
    case CommandType::ConnectRequest:
        session.write(Proto::CONNECT_RESPONSE::Command(Proto::CONNECT_RESPONSE::Result::Busy).Serialize());
        return true;
    case CommandType::DeliveryMessages:
        // The guids of a batch that does not parse are unknown: the refusal names none.
        session.write(parsed_or_none<Proto::DELIVERY_MESSAGES::Command>(text).SerializeRefusal(kBusy));
        return true;
    case CommandType::ConnectToConferenceRequest: {
        // The join's own error form, naming the conference it was for.
        Proto::CONNECT_TO_CONFERENCE_RESPONSE::Command refusal(Proto::CONNECT_TO_CONFERENCE_RESPONSE::Result::Busy);
        // Only the tag is taken from the request. If the text does not parse, the refusal is still
        // sent, with the tag of a default record.
        refusal.tag = parsed_or_none<Proto::CONNECT_TO_CONFERENCE_REQUEST::Command>(text).tag;
        session.write(refusal.Serialize());
        return true;
    }
    case CommandType::ConferenceUpdateRequest:
        // The conference's id lets the client match the answer to its request; a text that does
        // not parse gives the id of a default record. The result is Failed, with no word of the
        // server being busy.
        session.write(Proto::CONFERENCE_UPDATE_RESPONSE::Command(
                          parsed_or_none<Proto::CONFERENCE_UPDATE_REQUEST::Command>(text).conference.id,
                          Proto::CONFERENCE_UPDATE_RESPONSE::Result::Failed)
                          .Serialize());
        return true;
    case CommandType::GroupUpdateRequest:
        session.write(
            Proto::GROUP_UPDATE_RESPONSE::Command(Proto::GROUP_UPDATE_RESPONSE::Result::Undefined).Serialize());
        return true;
    case CommandType::UserUpdateRequest:
        // Echoes the action from the text, and names kBusy as the error where a command refused
        // for what it is says "refused".
        session.write(Proto::USER_UPDATE_RESPONSE::Command(
                          parsed_or_none<Proto::USER_UPDATE_REQUEST::Command>(text).action,
                          Proto::USER_UPDATE_RESPONSE::Result::Undefined, 0, kBusy)
                          .Serialize());
        return true;
    case CommandType::SsoNegotiateRequest:
        // This command has a reply only when the server is busy. answer_refused_command has no
        // case for it, so on that path it is logged as not answered.
        session.write(
            Proto::SSO_NEGOTIATE_RESPONSE::Command(Proto::SSO_NEGOTIATE_RESPONSE::SSOStatus::Failed, "", "", kBusy, 0)
                .Serialize());
        return true;
    default:
        // Types without a busy form get their plain refusal if they have one: MemberAction is
        // answered with Refused, while LoadBlobs gets no reply and returns false.
        return answer_refused_command(session, type);
    }
}
