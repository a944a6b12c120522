/*
 * Turns one participant's state into change_member_state commands for its conference. MemberStates
 * looks the author up, takes one copy of the room and hands both to a MemberStateNotice, which
 * works out for each viewer which devices it sees and reuses a text already written for the same
 * view. The notice keeps references and views into that copy and the author's record, so both must
 * stay alive until it has finished writing.
 */
#include "hub/conference/MemberNotices.h"

#include "hub/context/NoticeKeys.h"
#include "seam/IWSSession.h"
#include "protocol/CmdConferenceList.h"

namespace Processor {

Seen SeenBy(const ConferenceContainer::Room& room, const ConferenceContainer::Client* author,
            const ConferenceContainer::Client* viewer, bool restrict)
{
    return {room.IsCameraVisible(author, viewer, restrict), room.IsMicrophoneHear(author, viewer, restrict),
            room.IsDemonstrationVisible(author, viewer, restrict)};
}

Proto::Member ShownEntry(const EntryAuthor& author, std::uint64_t values, Seen seen)
{
    // The order is passed before the flags: with values 0x300000005 the order is 3 and the flag
    // word 5. MemberEntry fills the same positions, so a change to one belongs in the other.
    return Proto::Member(author.id, author.member_type, Proto::MemberState::InConference, author.login, author.name,
                         "", {}, "", "", author.max_input_bitrate, static_cast<std::uint32_t>(values >> 32),
                         seen.camera, seen.microphone, seen.demonstration, static_cast<std::uint32_t>(values),
                         false);
}

MemberStateNotice::MemberStateNotice(const EntryAuthor& author, const ConferenceContainer::Room& room,
                                     const ConferenceContainer::Client* author_entry, std::uint64_t values,
                                     bool restrict)
    : author_(author), room_(room), author_entry_(author_entry), values_(values), restrict_(restrict)
{
}

void MemberStateNotice::WriteTo(const ConferenceContainer::Client& viewer)
{
    const Seen seen = SeenBy(room_, author_entry_, &viewer, restrict_);
    // A viewer who gets the camera and the screen but not the microphone has index 1 + 4 = 5; the
    // second such viewer finds the text already there and nothing is serialized again.
    auto& text = texts_[seen.Index()];
    if (!text)
        text = std::make_shared<const std::string>(
            Proto::CHANGE_MEMBER_STATE::Command(ShownEntry(author_, values_, seen)).Serialize());
    viewer.session->write_notice(NoticeKeys::MemberState(author_.id), text, NoticeKeys::kMemberStateTiming);
}

void MemberStateNotice::WriteToAll()
{
    for (const auto& p : room_.participants)
        WriteTo(p);
}

MemberStates::MemberStates(ClientContainer& clients, ConferenceContainer& conferences)
    : clients_(clients), conferences_(conferences)
{
}

void MemberStates::AnnounceMemberState(const SessionPtr& member, std::string_view tag)
{
    const Client me = clients_.GetClient(member);
    // An id of -1 is how the registry's record shows that the session is not logged on.
    if (me.id == -1)
        return;
    AnnounceMember(me, tag, true);
}

void MemberStates::AnnounceMember(const Client& author, std::string_view tag, bool restrict)
{
    // The room needs a name here: the notice refers to it, and Find points into it.
    const ConferenceContainer::Room room = conferences_.GetRoom(tag);
    MemberStateNotice(author, room, room.Find(author.session), room.MemberValues(author.session), restrict)
        .WriteToAll();
}

Proto::Member MemberStates::OwnMemberState(const SessionPtr& session, std::string_view tag, std::uint32_t flags,
                                           std::uint32_t order) const
{
    const Client me = clients_.GetClient(session);
    if (me.id == -1)
        return Proto::Member(-1);
    // The order is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // Order 2 with flags 1 gives 0x200000001.
    return MemberEntry(me, tag, session, static_cast<std::uint64_t>(order) << 32 | flags, false);
}

Proto::Member MemberStates::MemberEntry(const Client& author, std::string_view tag, const SessionPtr& viewer,
                                        std::uint64_t values, bool restrict) const
{
    // Visibility is asked of the registry by tag and session, one call per device kind, where
    // ShownEntry is given answers worked out from a room copy.
    return Proto::Member(author.id, author.member_type, Proto::MemberState::InConference, author.login, author.name,
                         "", {}, "", "", author.max_input_bitrate, static_cast<std::uint32_t>(values >> 32),
                         conferences_.IsCameraVisible(tag, author.session, viewer, restrict),
                         conferences_.IsMicrophoneHear(tag, author.session, viewer, restrict),
                         conferences_.IsDemonstrationVisible(tag, author.session, viewer, restrict),
                         static_cast<std::uint32_t>(values), false);
}

}  // namespace Processor
