// The client command table: which commands are parsed into which record and which hub operation
// each reaches. Every other command goes to the hub's diagnostic handler with the whole text.
#include "Server/Http/DispatchCommands.h"

#include "Server/Http/IProcessor.h"
#include "protocol/CmdChat.h"
#include "protocol/CmdConferenceList.h"
#include "protocol/CmdDevices.h"
#include "protocol/CmdMemberAction.h"
#include "protocol/CmdReceivers.h"
#include "protocol/CmdSpeaking.h"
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
    case CommandType::Disconnect:
        return hub.Logout(session, true);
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
    case CommandType::ConferenceUpdateRequest:
        return parsed<Proto::CONFERENCE_UPDATE_REQUEST::Command>(text,
                                                                 [&](auto& r) { hub.UpdateConference(session, r); });
    case CommandType::DisconnectFromConference:
        return hub.DisconnectFromConference(session);
    case CommandType::TurnSpeaker:
        return hub.TurnSpeaker(session);
    case CommandType::MemberAction:
        return parsed<Proto::MEMBER_ACTION::Command>(text, [&](auto& r) { hub.MemberAction(session, r); });
    case CommandType::WantSpeak:
        return parsed<Proto::WANT_SPEAK::Command>(text, [&](auto& r) { hub.WantSpeak(session, r); });
    case CommandType::DeliveryMessages:
        return parsed<Proto::DELIVERY_MESSAGES::Command>(text, [&](auto& r) { hub.DeliveryMessages(session, r); });
    case CommandType::LoadMessages:
        return parsed<Proto::LOAD_MESSAGES::Command>(text, [&](auto& r) { hub.LoadMessages(session, r); });
    case CommandType::RequestMediaAddresses:
        return hub.RequestMediaAddresses(session);
    case CommandType::WebRTCOffer:
        return parsed<Proto::WEBRTC_OFFER::Command>(text, [&](auto& r) { hub.WebRTCOffer(session, r); });
    case CommandType::WebRTCIceCandidate:
        return parsed<Proto::WEBRTC_ICE_CANDIDATE::Command>(text,
                                                            [&](auto& r) { hub.WebRTCIceCandidate(session, r); });
    case CommandType::WebRTCRoutesRequest:
        return hub.WebRTCRoutes(session);
    default:
        hub.HandleClientDiagnosticCommand(session, text);
        return;
    }
}
