// The client command table: which commands are parsed into which record and which hub operation
// each reaches. Every other command goes to the hub's diagnostic handler with the whole text.
#include "Server/Http/DispatchCommands.h"

#include "hub/seam/IProcessor.h"
#include "protocol/CmdBlobs.h"
#include "protocol/CmdCall.h"
#include "protocol/CmdChat.h"
#include "protocol/CmdConferenceJoin.h"
#include "protocol/CmdConferenceList.h"
#include "protocol/CmdConnectRequest.h"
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

// Parses the whole text into a fresh record and, when the parser accepts it, hands it on. A
// parser that refuses has logged why; the message is dropped.
template <class Record, class Op>
void parsed(std::string_view text, Op&& op)
{
    Record record;
    if (record.Parse(text))
        op(record);
}

}  // namespace

void dispatch_client_command(Hub& hub, const Session& session, std::string_view text, int type)
{
    using Proto::CommandType;
    switch (static_cast<CommandType>(type)) {
    case CommandType::UserUpdateRequest:
        return parsed<Proto::USER_UPDATE_REQUEST::Command>(text, [&](auto& r) { hub.UserUpdate(session, r); });
    case CommandType::SsoNegotiateRequest:
        return parsed<Proto::SSO_NEGOTIATE_REQUEST::Command>(text, [&](auto& r) { hub.SSONegotiate(session, r); });
    case CommandType::ConnectRequest:
        return parsed<Proto::CONNECT_REQUEST::Command>(text, [&](auto& r) { hub.Logon(session, r); });
    case CommandType::Disconnect:
        return hub.Logout(session, true);
    case CommandType::SetMaxBitrate:
        return parsed<Proto::SET_MAX_BITRATE::Command>(text, [&](auto& r) { hub.SetMaxBitrate(session, r); });
    case CommandType::SearchContact:
        return parsed<Proto::SEARCH_CONTACT::Command>(text, [&](auto& r) { hub.SearchContact(session, r); });
    case CommandType::ContactsUpdate:
        return parsed<Proto::CONTACTS_UPDATE::Command>(text, [&](auto& r) { hub.UpdateContacts(session, r); });
    case CommandType::GroupList:
        return hub.GroupList(session);
    case CommandType::ConferencesList:
        return hub.ConferencesList(session);
    case CommandType::DeviceParams:
        return parsed<Proto::DEVICE_PARAMS::Command>(text, [&](auto& r) { hub.GetNewDeviceParams(session, r); });
    case CommandType::DeviceConnect:
        return parsed<Proto::DEVICE_CONNECT::Command>(text, [&](auto& r) { hub.AddCaptureDevice(session, r); });
    case CommandType::DeviceDisconnect:
        return parsed<Proto::DEVICE_DISCONNECT::Command>(text, [&](auto& r) { hub.DeleteCaptureDevice(session, r); });
    case CommandType::RendererConnect:
        return parsed<Proto::RENDERER_CONNECT::Command>(text,
                                                        [&](auto& r) { hub.AddReceiverToTranslation(session, r); });
    case CommandType::RendererDisconnect:
        return parsed<Proto::RENDERER_DISCONNECT::Command>(
            text, [&](auto& r) { hub.DeleteReceiverFromTranslation(session, r); });
    case CommandType::ResolutionChange:
        return parsed<Proto::RESOLUTION_CHANGE::Command>(text, [&](auto& r) { hub.ChangeResolution(session, r); });
    case CommandType::MicrophoneActive:
        return parsed<Proto::MICROPHONE_ACTIVE::Command>(text, [&](auto& r) { hub.MicrophoneActive(session, r); });
    case CommandType::CallRequest:
        return parsed<Proto::CALL_REQUEST::Command>(text, [&](auto& r) { hub.CallRequest(session, r); });
    case CommandType::CallResponse:
        return parsed<Proto::CALL_RESPONSE::Command>(text, [&](auto& r) { hub.CallResponse(session, r); });
    case CommandType::ConferenceUpdateRequest:
        return parsed<Proto::CONFERENCE_UPDATE_REQUEST::Command>(text,
                                                                 [&](auto& r) { hub.UpdateConference(session, r); });
    case CommandType::CreateTempConference:
        return parsed<Proto::CREATE_TEMP_CONFERENCE::Command>(text,
                                                              [&](auto& r) { hub.CreateTempConference(session, r); });
    case CommandType::SendConnectToConference:
        return parsed<Proto::SEND_CONNECT_TO_CONFERENCE::Command>(
            text, [&](auto& r) { hub.SendConnectToConference(session, r); });
    case CommandType::ConnectToConferenceRequest:
        return parsed<Proto::CONNECT_TO_CONFERENCE_REQUEST::Command>(
            text, [&](auto& r) { hub.ConnectToConference(session, r); });
    case CommandType::DisconnectFromConference:
        return hub.DisconnectFromConference(session);
    case CommandType::GroupUpdateRequest:
        return parsed<Proto::GROUP_UPDATE_REQUEST::Command>(text, [&](auto& r) { hub.UpdateGroup(session, r); });
    case CommandType::TurnSpeaker:
        return hub.TurnSpeaker(session);
    case CommandType::MemberAction:
        return parsed<Proto::MEMBER_ACTION::Command>(text, [&](auto& r) { hub.MemberAction(session, r); });
    case CommandType::WantSpeak:
        return parsed<Proto::WANT_SPEAK::Command>(text, [&](auto& r) { hub.WantSpeak(session, r); });
    case CommandType::ScheduleConnect:
        // Only the invitee's "do not invite me again" reaches the hub.
        return parsed<Proto::SCHEDULE_CONNECT::Command>(text, [&](auto& r) {
            if (r.decline)
                hub.DeclineConferenceInvite(session, r);
        });
    case CommandType::DeliveryMessages:
        return parsed<Proto::DELIVERY_MESSAGES::Command>(text, [&](auto& r) { hub.DeliveryMessages(session, r); });
    case CommandType::LoadMessages:
        return parsed<Proto::LOAD_MESSAGES::Command>(text, [&](auto& r) { hub.LoadMessages(session, r); });
    case CommandType::LoadBlobs:
        return parsed<Proto::LOAD_BLOBS::Command>(text, [&](auto& r) { hub.LoadBlobs(session, r); });
    case CommandType::RequestMediaAddresses:
        return hub.RequestMediaAddresses(session);
    case CommandType::WebRTCOffer:
        return parsed<Proto::WEBRTC_OFFER::Command>(text, [&](auto& r) { hub.WebRTCOffer(session, r); });
    case CommandType::WebRTCIceCandidate:
        return parsed<Proto::WEBRTC_ICE_CANDIDATE::Command>(text,
                                                            [&](auto& r) { hub.WebRTCIceCandidate(session, r); });
    case CommandType::WebRTCRoutesRequest:
        return hub.WebRTCRoutes(session);
    case CommandType::PushSubscriptionUpdate:
        return parsed<Proto::PUSH_SUBSCRIPTION_UPDATE::Command>(
            text, [&](auto& r) { hub.PushSubscriptionUpdate(session, r); });
    default:
        hub.HandleClientDiagnosticCommand(session, text);
        return;
    }
}
