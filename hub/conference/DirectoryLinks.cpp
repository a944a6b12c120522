// What the directory's changes ask of the runtime: a member's state announced, a participant
// released, a session's conference list sent.
#include "hub/context/HubContext.h"
#include "hub/conference/ConferenceRuntime.h"
#include "state/ClientContainer.h"
#include "state/ConferenceContainer.h"
#include "protocol/Member.h"

namespace Processor {

// Passes requests about one session on to the directory, the call statistics, the media and the
// member announcements. The two member methods first resolve the session to its client and take id
// -1 as nobody: one then announces nothing, the other returns a member built from -1.
void ConferenceRuntime::SendConferenceList(const Session& session)
{
    directory_.send_conference_list(session);
}

void ConferenceRuntime::ReleaseParticipant(const Session& session)
{
    FinishCallStats(session);
    media_.DetachConferenceMedia(session);
}

void ConferenceRuntime::AnnounceMemberState(const Session& member, std::string_view tag)
{
    const Client me = ctx_.clients.GetClient(member);
    if (me.id == -1)
        return;
    AnnounceMember(me, tag, true);
}

Proto::Member ConferenceRuntime::OwnMemberState(const Session& session, std::string_view tag, std::uint32_t flags,
                                                std::uint32_t order) const
{
    const Client me = ctx_.clients.GetClient(session);
    if (me.id == -1)
        return Proto::Member(-1);
    // Order in the upper 32 bits, flags in the lower: order 2 with flags 0x2000 gives 0x200002000.
    return MemberEntry(me, tag, session, static_cast<std::uint64_t>(order) << 32 | flags, false);
}

}  // namespace Processor
