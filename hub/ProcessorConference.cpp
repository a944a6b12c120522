// Conference runtime: joining, devices, receivers, calls, invitations, speakers, member actions,
// media addresses, WebRTC signalling and media over WebSocket.
// Operations whose subsystem is not built yet refuse with a logged "not implemented".
#include "hub/Processor.h"

#include <spdlog/spdlog.h>

namespace Processor {

void Processor::SetMaxBitrate(Session /*session*/, const Proto::SET_MAX_BITRATE::Command& /*cmd*/)
{
    NotImplemented("SetMaxBitrate");
}

void Processor::ConnectToConference(Session /*session*/, const Proto::CONNECT_TO_CONFERENCE_REQUEST::Command& /*cmd*/)
{
    NotImplemented("ConnectToConference");
}

void Processor::DisconnectFromConference(Session /*session*/)
{
    NotImplemented("DisconnectFromConference");
}

void Processor::GetNewDeviceParams(Session /*session*/, const Proto::DEVICE_PARAMS::Command& /*cmd*/)
{
    NotImplemented("GetNewDeviceParams");
}

void Processor::AddCaptureDevice(Session /*session*/, const Proto::DEVICE_CONNECT::Command& /*cmd*/)
{
    NotImplemented("AddCaptureDevice");
}

void Processor::DeleteCaptureDevice(Session /*session*/, const Proto::DEVICE_DISCONNECT::Command& /*cmd*/)
{
    NotImplemented("DeleteCaptureDevice");
}

void Processor::AddReceiverToTranslation(Session /*session*/, const Proto::RENDERER_CONNECT::Command& /*cmd*/)
{
    NotImplemented("AddReceiverToTranslation");
}

void Processor::DeleteReceiverFromTranslation(Session /*session*/, const Proto::RENDERER_DISCONNECT::Command& /*cmd*/)
{
    NotImplemented("DeleteReceiverFromTranslation");
}

void Processor::ChangeResolution(Session /*session*/, const Proto::RESOLUTION_CHANGE::Command& /*cmd*/)
{
    NotImplemented("ChangeResolution");
}

void Processor::MicrophoneActive(Session /*session*/, const Proto::MICROPHONE_ACTIVE::Command& /*cmd*/)
{
    NotImplemented("MicrophoneActive");
}

void Processor::CallRequest(Session /*session*/, const Proto::CALL_REQUEST::Command& /*cmd*/)
{
    NotImplemented("CallRequest");
}

void Processor::CallResponse(Session /*session*/, const Proto::CALL_RESPONSE::Command& /*cmd*/)
{
    NotImplemented("CallResponse");
}

void Processor::CreateTempConference(Session /*session*/, const Proto::CREATE_TEMP_CONFERENCE::Command& /*cmd*/)
{
    NotImplemented("CreateTempConference");
}

void Processor::SendConnectToConference(Session /*session*/, const Proto::SEND_CONNECT_TO_CONFERENCE::Command& /*cmd*/)
{
    NotImplemented("SendConnectToConference");
}

void Processor::TurnSpeaker(Session /*session*/)
{
    NotImplemented("TurnSpeaker");
}

void Processor::WantSpeak(Session /*session*/, const Proto::WANT_SPEAK::Command& /*cmd*/)
{
    NotImplemented("WantSpeak");
}

void Processor::DeclineConferenceInvite(Session /*session*/, const Proto::SCHEDULE_CONNECT::Command& /*cmd*/)
{
    NotImplemented("DeclineConferenceInvite");
}

void Processor::RequestMediaAddresses(Session /*session*/)
{
    NotImplemented("RequestMediaAddresses");
}

void Processor::WebRTCOffer(Session /*session*/, const Proto::WEBRTC_OFFER::Command& /*cmd*/)
{
    NotImplemented("WebRTCOffer");
}

void Processor::WebRTCIceCandidate(Session /*session*/, const Proto::WEBRTC_ICE_CANDIDATE::Command& /*cmd*/)
{
    NotImplemented("WebRTCIceCandidate");
}

void Processor::WebRTCRoutes(Session /*session*/)
{
    NotImplemented("WebRTCRoutes");
}

void Processor::MemberAction(Session /*session*/, const Proto::MEMBER_ACTION::Command& /*cmd*/)
{
    NotImplemented("MemberAction");
}

void Processor::NotifyWSMClientsWebRTCRoutesAvailable(std::string /*node_id*/, std::string /*role*/,
                                                      std::vector<std::string> /*capabilities*/)
{
    NotImplemented("NotifyWSMClientsWebRTCRoutesAvailable");
}

}  // namespace Processor
