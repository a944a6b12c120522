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

}  // namespace Processor
