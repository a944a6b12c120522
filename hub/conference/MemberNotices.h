#pragma once
// A participant's entry (change_member_state of one member) told to the others of its conference:
// one copy of the conference decides what each viewer sees, and each way of seeing the entry is
// written once, shared by the viewers who see it so, as the participant's member state notice (a
// viewer keeps only the newest of them while they wait to go out to it).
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

}  // namespace Processor
