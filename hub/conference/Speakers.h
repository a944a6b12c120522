#pragma once
// Taking and giving up the floor, raised hands and requests to speak.
#include "seam/IProcessor.h"

namespace Processor {

class HubContext;
class MediaAnnouncements;
class MemberStates;

class Speakers {
public:
    using Session = IProcessor::Session;

    Speakers(HubContext& ctx, MediaAnnouncements& media, MemberStates& members);

    void TurnSpeaker(Session session);
    void WantSpeak(Session session, const Proto::WANT_SPEAK::Command& cmd);

private:
    HubContext& ctx_;
    MediaAnnouncements& media_;
    MemberStates& members_;
};

}  // namespace Processor
