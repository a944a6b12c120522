#pragma once
// The registry of every known conference: its stored attributes, its members (the users who
// belong to it) and its participants (the sessions in it right now), each entry with a word of
// rights and state flags.
//
// One reader-writer lock guards everything; every result is a copy taken under it, and nothing
// outside the registry runs while it is held (sessions and records released by a change are
// destroyed after the lock is gone). Conferences are indexed by tag, id, participant session and
// member client id, so no lookup walks all conferences; entries inside one conference are scanned.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "state/Client.h"
#include "protocol/CmdMemberAction.h"
#include "protocol/Conference.h"
#include "protocol/MediaTypes.h"

namespace Processor {

// Bits of a participant's or member's flag word. The state bits (raised hand, reaction, music
// mode) belong to the live participant; all other bits are rights.
namespace ParticipantFlags {
inline constexpr std::uint32_t presenter = 0x400;
inline constexpr std::uint32_t speaker = 0x800;  // always set in type-1 conferences
inline constexpr std::uint32_t moderator = 0x1000;
inline constexpr std::uint32_t read_only = 0x4000;
inline constexpr std::uint32_t hears_nobody = 0x8000;  // hears no other participant's microphone
inline constexpr std::uint32_t deny_microphone = 0x10000;
inline constexpr std::uint32_t deny_camera = 0x20000;
inline constexpr std::uint32_t raised_hand = 0x40000;
inline constexpr std::uint32_t reaction_1 = 0x80000;  // reaction s (1 to 5) sets bit 18 + s
inline constexpr std::uint32_t reactions = 0xF80000;
inline constexpr std::uint32_t music_mode = 0x1000000;
inline constexpr std::uint32_t state_mask = 0x1FC0000;
inline constexpr std::uint32_t grant_mask = 0xFE03FFFF;
}  // namespace ParticipantFlags

class ConferenceContainer {
public:
    // One participant (a session now in the conference) or member (a user who belongs to it).
    struct Client {
        std::int64_t client_id = 0;
        SessionPtr session;  // empty in member entries made by AddMember
        std::uint32_t flags = 0;
        std::uint32_t order = 0;  // place in the conference's order of participants
        bool has_camera = false;
        bool has_microphone = false;
        bool has_demonstration = false;
        bool transient = false;  // member entry removed when the client's last participant leaves
    };

    struct Conference {
        Conference() = default;
        Conference(std::int64_t id, std::int64_t founder_id, std::string_view name, std::string_view descr,
                   Proto::ConferenceType type, std::uint32_t grants, bool temp);

        std::int64_t id = 0;
        std::int64_t founder_id = 0;
        std::string name;
        std::string descr;
        Proto::ConferenceType type{};
        std::uint32_t grants = 0;  // the conference's own rights bits, kept as given
        bool temp = false;         // removed when left without participants
        std::vector<Client> participants;  // in joining order
        std::vector<Client> members;
        std::uint32_t layout = 0;
        std::string tag;          // the key it is filed under
        std::string founder_name;  // filled by conference lists in their own copies
        std::int64_t next_start = 2000000000;  // likewise
    };

    ConferenceContainer();
    ~ConferenceContainer();
    ConferenceContainer(const ConferenceContainer&) = delete;
    ConferenceContainer& operator=(const ConferenceContainer&) = delete;

    // --- Conferences (operations by id act on the first conference met with that id) ---

    // Files a new conference; one already filed under the tag is replaced with everything in it.
    void AddConference(std::string_view tag, std::int64_t id, std::string_view name, std::string_view descr,
                       Proto::ConferenceType type, std::int64_t founder_id, std::uint32_t grants, bool temp);
    // The same, unless a conference filed under another tag holds the id: false then, and nothing
    // changed. No two conferences filed this way share an id.
    bool TryAddConference(std::string_view tag, std::int64_t id, std::string_view name, std::string_view descr,
                          Proto::ConferenceType type, std::int64_t founder_id, std::uint32_t grants, bool temp);
    // Sets the attributes; a new tag moves the conference with its participants, members and
    // layout, replacing a conference filed under that tag. Unknown id: nothing.
    void UpdateConference(std::int64_t id, std::string_view tag, std::string_view name, std::string_view descr,
                          Proto::ConferenceType type, std::int64_t founder_id, std::uint32_t grants, bool temp);
    void DeleteConference(std::string_view tag);
    // What a handler reads of one conference, copied under one lock: everything but its
    // participants and members. Id -1 when no conference is filed under the tag.
    struct Summary {
        std::int64_t id = -1;
        std::int64_t founder_id = -1;
        std::string name;
        Proto::ConferenceType type{};
        std::uint32_t grants = 0;
        bool temp = false;
        std::uint32_t layout = 0;
    };
    Summary GetSummary(std::string_view tag) const;

    // One conference as a handler reads it, copied under one lock: its summary and its
    // participants. The visibility rules answer on the copy exactly as the registry's own do.
    struct Room {
        std::string tag;     // empty when the session was in no conference
        Summary conference;  // id -1 likewise
        std::vector<Client> participants;

        const Client* Find(const SessionPtr& session) const;
        // Order in the upper 32 bits, flag word in the lower; 0 when not a participant.
        std::uint64_t MemberValues(const SessionPtr& session) const;
        bool IsCameraVisible(const SessionPtr& author, const SessionPtr& viewer, bool restrict) const;
        bool IsDemonstrationVisible(const SessionPtr& author, const SessionPtr& viewer, bool restrict) const;
        bool IsMicrophoneHear(const SessionPtr& author, const SessionPtr& listener, bool restrict) const;
        // The rule of the device's type; false for other types.
        bool IsDeviceVisible(Proto::DeviceType type, const SessionPtr& author, const SessionPtr& viewer) const;
        // The same rules for entries of this room (null: not a participant), without a search.
        bool IsCameraVisible(const Client* author, const Client* viewer, bool restrict) const;
        bool IsDemonstrationVisible(const Client* author, const Client* viewer, bool restrict) const;
        bool IsMicrophoneHear(const Client* author, const Client* listener, bool restrict) const;
    };
    // The first conference the session is a participant of.
    Room GetSessionRoom(const SessionPtr& session) const;
    // The conference filed under the tag (tag empty when there is none).
    Room GetRoom(std::string_view tag) const;
    std::int64_t GetConferenceId(std::string_view tag) const;      // -1
    std::string GetConferenceTag(std::int64_t id) const;           // ""
    // Whether the conference with that id is a temporary one (false for an unknown id): what
    // changes a stored conference's rows leaves it alone.
    bool IsTemporaryConference(std::int64_t id) const;
    // How many temporary conferences filed now the user founded.
    std::size_t CountTemporaryFoundedBy(std::int64_t founder_id) const;
    std::string GetConferenceName(std::int64_t id) const;          // ""
    std::string GetConferenceName(std::string_view tag) const;     // ""
    bool GetConferenceTemp(std::string_view tag) const;            // false
    std::uint32_t GetConferenceGrants(std::string_view tag) const;  // 0
    Proto::ConferenceType GetConfType(std::string_view tag) const;  // 0
    void SetConferenceLayout(std::string_view tag, std::uint32_t layout);
    std::uint32_t GetConferenceLayout(std::string_view tag) const;  // 0
    std::int64_t GetConferenceFounder(std::string_view tag) const;  // -1
    std::int64_t GetConferenceFounder(std::int64_t id) const;       // -1
    bool IsAnyPresenterConnected(std::string_view tag) const;
    // Every conference with at least one participant.
    std::vector<Conference> GetActiveConferences() const;

    // --- Members ---

    // Appends a member entry without a session unless the client already has one.
    void AddMember(std::int64_t conference_id, std::int64_t client_id, std::uint32_t flags, std::uint32_t order,
                   bool transient);
    void AddMember(std::string_view tag, std::int64_t client_id, std::uint32_t flags, std::uint32_t order,
                   bool transient);
    void DeleteMember(std::int64_t conference_id, std::int64_t client_id);  // the first entry
    void DeleteMember(std::int64_t client_id);  // the first entry in every conference
    void DeleteAllMembers(std::int64_t conference_id);
    std::vector<Client> GetMembers(std::string_view tag) const;
    std::vector<std::string> GetMembersConferences(std::int64_t client_id) const;  // each tag once
    bool IsConferenceMember(std::string_view tag, std::int64_t client_id) const;
    // The client's first member entry; none when he has no entry or no conference has the tag.
    std::optional<Client> GetMember(std::string_view tag, std::int64_t client_id) const;

    // --- Participants joining and leaving ---

    // Adds the session, or refreshes its entry when it is already in (keeping its order, speaker
    // bit and state bits). A client that is no member gets a transient member entry. False only
    // for an unknown tag.
    bool TryAddClient(std::string_view tag, std::int64_t client_id, const SessionPtr& session, std::uint32_t flags,
                      std::uint32_t order, bool has_camera, bool has_microphone, bool has_demonstration);
    void AddClient(std::string_view tag, std::int64_t client_id, const SessionPtr& session, std::uint32_t flags,
                   std::uint32_t order, bool has_camera, bool has_microphone, bool has_demonstration);
    // Removes the session's entry (and the client's transient member entry with its last one); a
    // temporary conference left without participants is removed.
    void DeleteClient(std::string_view tag, const SessionPtr& session);
    // Removes every participant, returned in joining order; a temporary conference goes too.
    std::vector<Client> DeleteClients(std::string_view tag);
    // In the first conference holding old_session: hands its entry to new_session unless that
    // one is in the same conference already. Member entries keep their session.
    bool ReplaceClientSession(const SessionPtr& old_session, const SessionPtr& new_session);
    std::string GetConnectedClientConferenceTag(const SessionPtr& session) const;
    std::vector<std::string> GetConnectedClientConferenceTags(const SessionPtr& session) const;
    std::vector<Client> GetClients(std::string_view tag) const;

    // --- Flag word ---

    // On the client's first member entry and all its participant entries, in the first
    // conference with that id.
    void SetClientPresenter(std::int64_t conference_id, std::int64_t client_id, bool on);
    void SetClientModerator(std::int64_t conference_id, std::int64_t client_id, bool on);
    void SetClientReadOnly(std::int64_t conference_id, std::int64_t client_id, bool on);
    // Replaces the rights bits; participants keep their state bits (and the speaker bit in
    // type-1 conferences), the member entry keeps none.
    void SetClientGrants(std::int64_t conference_id, std::int64_t client_id, std::uint32_t grants);
    // The session's own entry only.
    void SetClientSpeaker(std::string_view tag, const SessionPtr& session, bool on);
    // Every participant entry of the session's client.
    void SetClientRaisedHand(std::string_view tag, const SessionPtr& session, bool on);
    void SetClientReactionStatus(std::string_view tag, const SessionPtr& session, Proto::MemberReactionStatus status);
    void SetClientMusicMode(std::string_view tag, const SessionPtr& session, bool on);
    bool IsClientPresenter(std::string_view tag, const SessionPtr& session) const;
    bool IsClientSpeaker(std::string_view tag, const SessionPtr& session) const;
    std::uint32_t GetClientGrants(std::string_view tag, const SessionPtr& session) const;  // 0
    // Order in the upper 32 bits, flag word in the lower; 0 when not a participant.
    std::uint64_t GetMemberValues(std::string_view tag, const SessionPtr& session) const;

    // --- Device flags of the session's entry ---

    void SetClientHasCamera(std::string_view tag, const SessionPtr& session, bool on);
    void SetClientHasMicrophone(std::string_view tag, const SessionPtr& session, bool on);
    void SetClientHasDemonstration(std::string_view tag, const SessionPtr& session, bool on);
    bool IsClientHasCamera(std::string_view tag, const SessionPtr& session) const;
    bool IsClientHasMicrophone(std::string_view tag, const SessionPtr& session) const;
    bool IsClientHasDemonstration(std::string_view tag, const SessionPtr& session) const;

    // --- Visibility ---

    // Whether the viewer receives the author's camera (screen demonstration): both must be
    // participants and the author must have the device; then always for the author itself, a
    // speaking author or a presenting viewer, otherwise only when restrict is false.
    bool IsCameraVisible(std::string_view tag, const SessionPtr& author, const SessionPtr& viewer,
                         bool restrict) const;
    bool IsDemonstrationVisible(std::string_view tag, const SessionPtr& author, const SessionPtr& viewer,
                                bool restrict) const;
    // Whether the listener hears the author's microphone.
    bool IsMicrophoneHear(std::string_view tag, const SessionPtr& author, const SessionPtr& listener,
                          bool restrict) const;

    // --- Order ---

    // The session's entry and the entry holding the smallest order below 100000000 swap orders.
    void MoveClientToTop(std::string_view tag, const SessionPtr& session);

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    using Bucket = std::vector<Conference*>;

    Conference* Find(std::string_view tag) const;
    Conference* FindById(std::int64_t id) const;
    void Index(Conference* conference);
    void Unindex(Conference* conference);
    std::unique_ptr<Conference> Remove(std::string_view tag);
    // Files the conference under its tag; what was filed there is handed back.
    std::unique_ptr<Conference> File(std::unique_ptr<Conference> conference);
    void LinkSession(const IWSSession* session, Conference* conference);
    void UnlinkSession(const IWSSession* session, Conference* conference);
    void LinkMember(std::int64_t client_id, Conference* conference);
    void UnlinkMember(std::int64_t client_id, Conference* conference);
    void AppendMember(Conference* conference, std::int64_t client_id, std::uint32_t flags, std::uint32_t order,
                      bool transient);
    void EraseFirstMember(Conference* conference, std::int64_t client_id, bool only_transient);
    void SetBitForClient(std::int64_t conference_id, std::int64_t client_id, std::uint32_t bit, bool on);
    template <class F>
    void ChangeClientEntries(std::string_view tag, const SessionPtr& session, F&& change);
    template <class F>
    void ChangeEntry(std::string_view tag, const SessionPtr& session, F&& change);
    template <class T, class F>
    T ReadEntry(std::string_view tag, const SessionPtr& session, T unknown, F&& read) const;
    bool IsVisible(std::string_view tag, const SessionPtr& author, const SessionPtr& viewer, bool restrict,
                   bool Client::*device) const;

    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, std::unique_ptr<Conference>, TextHash, std::equal_to<>> by_tag_;
    std::unordered_map<std::int64_t, Bucket> by_id_;            // in filing order
    std::unordered_map<const IWSSession*, Bucket> by_session_;  // conferences the session is in
    std::unordered_map<std::int64_t, Bucket> by_member_;        // one entry per member entry
};

// The order a new participant gets: the requested one when no entry holds it, otherwise the
// largest order present plus 1.
std::uint32_t GetClientConferenceOrder(const std::vector<ConferenceContainer::Client>& participants,
                                       std::uint32_t requested);

}  // namespace Processor
