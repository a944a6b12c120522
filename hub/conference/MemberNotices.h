#pragma once
// A participant's entry (change_member_state of one member) told to the others of its conference:
// one copy of the conference decides what each viewer sees, and each way of seeing the entry is
// written once, shared by the viewers who see it so, as the participant's member state notice (a
// viewer keeps only the newest of them while they wait to go out to it). MemberStates tells a
// member's state from the registries; the runtime's classes and the administration share it.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "state/Client.h"
#include "state/ClientContainer.h"
#include "state/ConferenceContainer.h"
#include "protocol/Member.h"

namespace Processor {

// How a viewer sees an author's devices: whether it gets its camera, microphone and screen.
struct Seen {
    bool camera = false;
    bool microphone = false;
    bool demonstration = false;
    unsigned Index() const { return (camera ? 1u : 0u) | (microphone ? 2u : 0u) | (demonstration ? 4u : 0u); }
};

// By the room's rules, for entries of the room (null: not a participant).
Seen SeenBy(const ConferenceContainer::Room& room, const ConferenceContainer::Client* author,
            const ConferenceContainer::Client* viewer, bool restrict = true);

// Who a participant is in its entries (a view of the record it is made from).
struct EntryAuthor {
    // Implicit: a session's record, or what a session shows, names the author.
    EntryAuthor(const Client& c)
        : id(c.id), member_type(c.member_type), login(c.login), name(c.name), max_input_bitrate(c.max_input_bitrate)
    {
    }
    EntryAuthor(const ClientContainer::Shown& s)
        : id(s.id), member_type(s.member_type), login(s.login), name(s.name), max_input_bitrate(s.max_input_bitrate)
    {
    }
    std::int64_t id;
    Proto::MemberType member_type;
    std::string_view login;
    std::string_view name;
    std::uint32_t max_input_bitrate;
};

// A participant's entry as a viewer sees it; values holds the order in its upper and the flag word
// in its lower 32 bits.
Proto::Member ShownEntry(const EntryAuthor& author, std::uint64_t values, Seen seen);

// The author's entry in one copy of its conference, written to its viewers. The author's record,
// the room and the author's entry in it (null when it is no participant) outlive the notice.
class MemberStateNotice {
public:
    MemberStateNotice(const EntryAuthor& author, const ConferenceContainer::Room& room,
                      const ConferenceContainer::Client* author_entry, std::uint64_t values, bool restrict);
    // The entry as this participant of the room sees it, to the participant.
    void WriteTo(const ConferenceContainer::Client& viewer);
    // The same to every participant of the room, the author among them.
    void WriteToAll();

private:
    const EntryAuthor author_;
    const ConferenceContainer::Room& room_;
    const ConferenceContainer::Client* author_entry_;
    std::uint64_t values_;
    bool restrict_;
    std::shared_ptr<const std::string> texts_[8];  // by Seen::Index()
};

// A participant's state in its conference, read from the registries: announced to the others,
// or its own record.
class MemberStates {
public:
    MemberStates(ClientContainer& clients, ConferenceContainer& conferences);

    // Every participant of the conference is told the member session's state there, as that
    // participant may see it. Nothing for a session that is not logged on.
    void AnnounceMemberState(const SessionPtr& member, std::string_view tag);
    // Writes the author's entry, as each participant sees it, to every participant: from one copy
    // of the conference, as the author's member state notice.
    void AnnounceMember(const Client& author, std::string_view tag, bool restrict);
    // The session's own state record in the conference with these flags and order, seen by
    // itself without restriction; id -1 when the session is not logged on.
    Proto::Member OwnMemberState(const SessionPtr& session, std::string_view tag, std::uint32_t flags,
                                 std::uint32_t order) const;
    // One participant's entry as the viewer sees it; values holds the order in its upper and the
    // flag word in its lower 32 bits.
    Proto::Member MemberEntry(const Client& author, std::string_view tag, const SessionPtr& viewer,
                              std::uint64_t values, bool restrict) const;

private:
    ClientContainer& clients_;
    ConferenceContainer& conferences_;
};

}  // namespace Processor
