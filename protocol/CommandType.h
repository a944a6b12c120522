#pragma once
// The client commands by number, and the classification of a client text by its command name.
#include <string_view>

namespace Proto {

// The command number of a client text; 0 when the text names no known command. The numbers
// never travel on the wire (they appear in logs as "command_type=").
enum class CommandType : int {
    Unknown = 0,
    UserUpdateRequest = 1,
    UserUpdateResponse = 2,
    SsoNegotiateRequest = 3,
    SsoNegotiateResponse = 4,
    ConnectRequest = 5,
    ConnectResponse = 6,
    Disconnect = 7,
    ChangeServer = 8,
    Ping = 9,
    SetMaxBitrate = 10,
    UpdateGrants = 11,
    ContactList = 12,
    SearchContact = 13,
    ContactsUpdate = 14,
    GroupList = 15,
    ConferencesList = 16,
    DeviceParams = 17,
    DeviceConnect = 18,
    DeviceDisconnect = 19,
    RendererConnect = 20,
    RendererDisconnect = 21,
    ResolutionChange = 22,
    MicrophoneActive = 23,
    CallRequest = 24,
    CallResponse = 25,
    ConferenceUpdateRequest = 26,
    ConferenceUpdateResponse = 27,
    CreateTempConference = 28,
    SendConnectToConference = 29,
    ConnectToConferenceRequest = 30,
    ConnectToConferenceResponse = 31,
    DisconnectFromConference = 32,
    GroupUpdateRequest = 33,
    GroupUpdateResponse = 34,
    ChangeContactState = 35,
    TurnSpeaker = 36,
    ChangeMemberState = 37,
    MemberAction = 38,
    WantSpeak = 39,
    ScheduleConnect = 40,
    DeliveryMessages = 41,
    LoadMessages = 42,
    DeliveryBlobs = 43,
    LoadBlobs = 44,
    RequestMediaAddresses = 45,
    MediaAddressesList = 46,
    WebRTCOffer = 47,
    WebRTCAnswer = 48,
    WebRTCIceCandidate = 49,
    WebRTCRoutesRequest = 50,
    PushSubscriptionUpdate = 51,
};

constexpr int kCommandCount = 51;

// The number of the command named by the first double-quoted string of text (ASCII letters
// compared without case); 0 when there is none or it names no command. Looks at nothing else.
CommandType GetCommandType(std::string_view text);

// The wire name of a command ("connect_request"); empty for Unknown and out-of-range values.
std::string_view GetCommandName(CommandType type);

constexpr int ToInt(CommandType type) { return static_cast<int>(type); }

}  // namespace Proto
