#pragma once
// Temporary conferences, invitations into a conference and the invitee's opt-out.
#include "seam/IProcessor.h"

namespace Processor {

class HubContext;
class MediaAnnouncements;
class AttendanceRecords;
class ConferenceLists;
class PushNotificationSender;

class Invitations {
public:
    using Session = IProcessor::Session;

    Invitations(HubContext& ctx, MediaAnnouncements& media, AttendanceRecords& attendance, ConferenceLists& lists,
                PushNotificationSender& push);

    void CreateTempConference(Session session, const Proto::CREATE_TEMP_CONFERENCE::Command& cmd);
    void SendConnectToConference(Session session, const Proto::SEND_CONNECT_TO_CONFERENCE::Command& cmd);
    void DeclineConferenceInvite(Session session, const Proto::SCHEDULE_CONNECT::Command& cmd);

private:
    HubContext& ctx_;
    MediaAnnouncements& media_;
    AttendanceRecords& attendance_;
    ConferenceLists& lists_;
    PushNotificationSender& push_;
};

}  // namespace Processor
