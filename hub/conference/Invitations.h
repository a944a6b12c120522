#pragma once
// Temporary conferences, invitations into a conference and the invitee's opt-out.
#include "seam/IProcessor.h"

namespace Processor {

class HubContext;
class MediaAnnouncements;
class AttendanceRecords;
class ConferenceMembership;
class ConferenceLists;
class PushNotificationSender;

class Invitations {
public:
    using Session = IProcessor::Session;

    // Who may invite is asked of `membership` at each invitation.
    Invitations(HubContext& ctx, MediaAnnouncements& media, AttendanceRecords& attendance,
                ConferenceMembership& membership, ConferenceLists& lists, PushNotificationSender& push);

    void CreateTempConference(Session session, const Proto::CREATE_TEMP_CONFERENCE::Command& cmd);
    void SendConnectToConference(Session session, const Proto::SEND_CONNECT_TO_CONFERENCE::Command& cmd);
    void DeclineConferenceInvite(Session session, const Proto::SCHEDULE_CONNECT::Command& cmd);

private:
    HubContext& ctx_;
    MediaAnnouncements& media_;
    AttendanceRecords& attendance_;
    ConferenceMembership& membership_;
    ConferenceLists& lists_;
    PushNotificationSender& push_;
};

}  // namespace Processor
