// Participants' flag words and the visibility rules for cameras, screens and microphones, as
// tables.
#include <gtest/gtest.h>

#include <functional>

#include "FakeSession.h"
#include "state/ConferenceContainer.h"

using Processor::ConferenceContainer;
using Processor::SessionPtr;
using hubtest::NewSession;
namespace F = Processor::ParticipantFlags;

namespace {

// The registry is addressed in two ways: rights are set by this numeric id and the client's id,
// while state and devices are set by the tag "c" and a session.
constexpr std::int64_t kConferenceId = 1;
constexpr std::int64_t kClientA = 100;
constexpr std::int64_t kClientB = 200;

// One conference "c" with client A on session a (and a second session a2 of the same client
// once joined) and client B on session b.
struct Room {
    ConferenceContainer r;
    SessionPtr a = NewSession();
    SessionPtr a2 = NewSession();
    SessionPtr b = NewSession();

    // Creates the conference and A's member entry, but no participant. A test has to call JoinA
    // before the participant calls have an entry to work on.
    explicit Room(std::int32_t type)
    {
        r.AddConference("c", kConferenceId, "C", "", Proto::ConferenceType{type}, 1, 0, false);
        r.AddMember("c", kClientA, 0, 0, false);
    }
    // The three last arguments are camera, microphone and screen. Calling this again with the same
    // session is a rejoin, which merges the new flags with the word already there.
    void JoinA(std::uint32_t flags) { r.AddClient("c", kClientA, a, flags, 0, true, true, true); }
    std::uint32_t WordA() const { return r.GetClientGrants("c", a); }
    // The member entry has a word of its own, apart from the participants' words. front() needs a
    // member to exist, and the constructor has added A first.
    std::uint32_t MemberWordA() const { return r.GetMembers("c").front().flags; }
};

}  // namespace

TEST(ParticipantFlags, FlagWordsAfterEachOperation)
{
    // Each row joins A with join_flags, runs act, and compares the entire word, so a bit wrongly
    // set or left behind fails the row as well as a missing one.
    const struct {
        const char* what;
        std::int32_t type;
        std::uint32_t join_flags;
        std::function<void(Room&)> act;
        std::uint32_t word;  // A's participant word afterwards
    } cases[] = {
        {"join plain", 0, 0x1400, [](Room&) {}, 0x1400},
        {"join type 1 adds speaker", 1, 0, [](Room&) {}, F::speaker},
        {"speaker off keeps the bit in type 1", 1, 0,
         [](Room& t) { t.r.SetClientSpeaker("c", t.a, false); }, F::speaker},
        {"speaker on", 0, 0, [](Room& t) { t.r.SetClientSpeaker("c", t.a, true); }, F::speaker},
        {"speaker off", 0, F::speaker, [](Room& t) { t.r.SetClientSpeaker("c", t.a, false); }, 0},
        {"presenter on", 0, 0, [](Room& t) { t.r.SetClientPresenter(kConferenceId, kClientA, true); }, F::presenter},
        {"moderator on", 0, 0, [](Room& t) { t.r.SetClientModerator(kConferenceId, kClientA, true); }, F::moderator},
        {"read-only off", 0, F::read_only | F::moderator,
         [](Room& t) { t.r.SetClientReadOnly(kConferenceId, kClientA, false); }, F::moderator},
        {"presenter by an unknown conference id", 0, 0,
         [](Room& t) { t.r.SetClientPresenter(99, kClientA, true); }, 0},
        {"raised hand", 0, 0, [](Room& t) { t.r.SetClientRaisedHand("c", t.a, true); }, F::raised_hand},
        {"reaction 3 replaces reaction 1", 0, 0,
         [](Room& t) {
             t.r.SetClientReactionStatus("c", t.a, Proto::MemberReactionStatus{1});
             // The rows for reactions 2, 3 and 5 expect 0x100000, 0x200000 and 0x800000, which is
             // 1 << (18 + reaction). The reactions exclude each other, so setting 3 has to clear
             // the bit of 1 first.
             t.r.SetClientReactionStatus("c", t.a, Proto::MemberReactionStatus{3});
         },
         0x200000},
        {"reaction 5", 0, 0, [](Room& t) { t.r.SetClientReactionStatus("c", t.a, Proto::MemberReactionStatus{5}); },
         0x800000},
        {"reaction 6 only clears", 0, 0,
         [](Room& t) {
             t.r.SetClientReactionStatus("c", t.a, Proto::MemberReactionStatus{2});
             // By the same formula 6 would be the next bit up, but it has none: the old reaction
             // is cleared and nothing is set in its place.
             t.r.SetClientReactionStatus("c", t.a, Proto::MemberReactionStatus{6});
         },
         0},
        {"reaction 0 clears but keeps the hand", 0, 0,
         [](Room& t) {
             t.r.SetClientRaisedHand("c", t.a, true);
             t.r.SetClientReactionStatus("c", t.a, Proto::MemberReactionStatus{4});
             // The hand is raised beforehand to show that clearing a reaction touches the reaction
             // bits alone.
             t.r.SetClientReactionStatus("c", t.a, Proto::MemberReactionStatus{0});
         },
         F::raised_hand},
        {"music mode", 0, 0x400, [](Room& t) { t.r.SetClientMusicMode("c", t.a, true); }, 0x400 | F::music_mode},
        {"grants keep the raised hand", 0, F::moderator,
         [](Room& t) {
             t.r.SetClientRaisedHand("c", t.a, true);
             // Offers every bit except the state bits and the speaker. What sticks is the part
             // inside grant_mask, so bits outside it are dropped, while the raised hand survives
             // because grants do not write state.
             t.r.SetClientGrants(kConferenceId, kClientA, 0xFFFFFFFF & ~F::state_mask & ~F::speaker);
         },
         (F::grant_mask & ~F::speaker) | F::raised_hand},
        {"grants drop state bits they carry", 0, 0,
         [](Room& t) { t.r.SetClientGrants(kConferenceId, kClientA, F::raised_hand | F::presenter); }, F::presenter},
        {"grants in type 1 keep the speaker", 1, 0,
         [](Room& t) { t.r.SetClientGrants(kConferenceId, kClientA, F::moderator); }, F::moderator | F::speaker},
        {"rejoin: presenter, moderator, read-only from the new flags; speaker and state kept", 0,
         F::presenter | F::moderator | F::read_only | F::speaker,
         [](Room& t) {
             t.r.SetClientRaisedHand("c", t.a, true);
             t.r.SetClientReactionStatus("c", t.a, Proto::MemberReactionStatus{2});
             t.r.SetClientMusicMode("c", t.a, true);
             // The new flags carry none of the rights of the first join, so presenter, moderator
             // and read-only disappear. Speaker, hand, reaction 2 (0x100000) and music mode are
             // carried over from the old entry.
             t.JoinA(0x8000);
         },
         0x8000 | F::speaker | F::raised_hand | 0x100000 | F::music_mode},
        {"rejoin: speaker from the new flags", 0, 0, [](Room& t) { t.JoinA(F::speaker); }, F::speaker},
    };
    for (const auto& c : cases) {
        // A new registry for each row, so no flags pass from one row to the next.
        Room t(c.type);
        t.JoinA(c.join_flags);
        c.act(t);
        EXPECT_EQ(t.WordA(), c.word) << c.what;
        // The member value packs the order into its upper 32 bits; the mask leaves the word, which
        // has to agree with GetClientGrants.
        EXPECT_EQ(t.r.GetMemberValues("c", t.a) & 0xFFFFFFFF, c.word) << c.what;
    }
}

// Walks one registry through a series of changes to show how far each one reaches: the member
// entry, all sessions of the client, or one session. The steps build on each other, so their order
// matters.
TEST(ParticipantFlags, MemberEntryWordAndEntriesOfOneClient)
{
    Room t(0);
    t.JoinA(0);
    // Order 0 is asked for but A's first session already has it, so this one gets the next after
    // the highest, 0 + 1 = 1. The check of GetMemberValues below depends on it.
    t.r.AddClient("c", kClientA, t.a2, 0, 0, false, false, false);
    t.r.AddClient("c", kClientB, t.b, 0, 0, false, false, false);

    // Per client: presenter reaches the member entry and both sessions of A, not B.
    t.r.SetClientPresenter(kConferenceId, kClientA, true);
    EXPECT_EQ(t.MemberWordA(), F::presenter);
    EXPECT_TRUE(t.r.IsClientPresenter("c", t.a));
    EXPECT_TRUE(t.r.IsClientPresenter("c", t.a2));
    EXPECT_FALSE(t.r.IsClientPresenter("c", t.b));

    // Per client through one session: raised hand and music mode reach both sessions.
    t.r.SetClientRaisedHand("c", t.a2, true);
    EXPECT_EQ(t.r.GetClientGrants("c", t.a) & F::raised_hand, F::raised_hand);
    EXPECT_EQ(t.r.GetClientGrants("c", t.a2) & F::raised_hand, F::raised_hand);
    // The word is compared as a whole: B has no flag at all, neither from the hand nor from the
    // presenter set before.
    EXPECT_EQ(t.r.GetClientGrants("c", t.b), 0u);

    // Per session: the speaker bit reaches only the named session.
    t.r.SetClientSpeaker("c", t.a, true);
    EXPECT_TRUE(t.r.IsClientSpeaker("c", t.a));
    EXPECT_FALSE(t.r.IsClientSpeaker("c", t.a2));

    // Grants: the member entry takes the rights alone, participants keep their state bits.
    t.r.SetClientGrants(kConferenceId, kClientA, F::moderator | F::raised_hand);
    EXPECT_EQ(t.MemberWordA(), F::moderator);
    // The raised hand seen here comes from the earlier SetClientRaisedHand and not from the
    // grants, which cannot set state bits.
    EXPECT_EQ(t.r.GetClientGrants("c", t.a2), F::moderator | F::raised_hand);

    // Order in the upper half, word in the lower.
    EXPECT_EQ(t.r.GetMemberValues("c", t.a2), (std::uint64_t{1} << 32) | (F::moderator | F::raised_hand));
    // An unknown session or tag answers 0, the same as a participant with no flags; callers cannot
    // tell the two apart by this value.
    EXPECT_EQ(t.r.GetMemberValues("c", NewSession()), 0u);
    EXPECT_EQ(t.r.GetClientGrants("other", t.a), 0u);

    // Device flags belong to the session.
    t.r.SetClientHasCamera("c", t.a2, true);
    t.r.SetClientHasMicrophone("c", t.a, false);
    t.r.SetClientHasDemonstration("c", t.b, true);
    EXPECT_TRUE(t.r.IsClientHasCamera("c", t.a2));
    // This camera has been on since JoinA, which passes true for all three devices, while a2
    // joined without any.
    EXPECT_TRUE(t.r.IsClientHasCamera("c", t.a));
    EXPECT_FALSE(t.r.IsClientHasMicrophone("c", t.a));
    EXPECT_TRUE(t.r.IsClientHasDemonstration("c", t.b));
    EXPECT_FALSE(t.r.IsClientHasCamera("c", NewSession()));
}

TEST(ParticipantFlags, CameraAndScreenVisibility)
{
    enum Who { kSelf, kOther, kOutsider };
    // The device must be there, even for its owner, and the viewer must be a participant.
    // Unrestricted, that is enough. Restricted, one of three things is needed: the author is a
    // speaker, the viewer is a presenter, or they are the same session. The roles do not work the
    // other way round: a presenting author or a speaking viewer changes nothing.
    const struct {
        const char* what;
        bool has_device;
        std::uint32_t author_flags;
        std::uint32_t viewer_flags;
        Who viewer;
        bool restrict;
        bool visible;
    } cases[] = {
        {"own device, restricted", true, 0, 0, kSelf, true, true},
        {"no device, own session", false, 0, 0, kSelf, false, false},
        {"no device, speaker author", false, F::speaker, F::presenter, kOther, false, false},
        {"unrestricted", true, 0, 0, kOther, false, true},
        {"restricted", true, 0, 0, kOther, true, false},
        {"restricted, author speaks", true, F::speaker, 0, kOther, true, true},
        {"restricted, viewer presents", true, 0, F::presenter, kOther, true, true},
        {"restricted, author presents", true, F::presenter, 0, kOther, true, false},
        {"restricted, viewer speaks", true, 0, F::speaker, kOther, true, false},
        {"viewer not a participant", true, F::speaker, 0, kOutsider, false, false},
    };
    for (const auto& c : cases) {
        // Every row runs for the camera and for the screen, since both follow the same rules.
        for (const bool screen : {false, true}) {
            ConferenceContainer r;
            r.AddConference("c", 1, "C", "", Proto::ConferenceType{0}, 1, 0, false);
            const SessionPtr author = NewSession();
            const SessionPtr other = NewSession();
            // Only the device under test gets has_device and the other is off. With screen and
            // has_device true, the camera is false, so a check that looked at the wrong device
            // would fail the row.
            r.AddClient("c", kClientA, author, c.author_flags, 0, !screen && c.has_device, true,
                        screen && c.has_device);
            r.AddClient("c", kClientB, other, c.viewer_flags, 0, true, true, true);
            // The outsider is a new session that never joined, so it has no entry in the
            // conference.
            const SessionPtr viewer = c.viewer == kSelf ? author : c.viewer == kOther ? other : NewSession();
            const bool visible = screen ? r.IsDemonstrationVisible("c", author, viewer, c.restrict)
                                        : r.IsCameraVisible("c", author, viewer, c.restrict);
            EXPECT_EQ(visible, c.visible) << c.what << (screen ? " (screen)" : " (camera)");
            // A handler's copy of the conference answers as the registry does.
            const ConferenceContainer::Room room = r.GetSessionRoom(other);
            EXPECT_EQ(screen ? room.IsDemonstrationVisible(author, viewer, c.restrict)
                             : room.IsCameraVisible(author, viewer, c.restrict),
                      c.visible)
                << c.what << " (copy)";
            // Asked without restriction, so that the unknown tag alone is the reason for the
            // refusal.
            EXPECT_FALSE(screen ? r.IsDemonstrationVisible("x", author, viewer, false)
                                : r.IsCameraVisible("x", author, viewer, false));
            EXPECT_FALSE(r.IsCameraVisible("c", NewSession(), other, false)) << "author not a participant";
        }
    }
}

TEST(ParticipantFlags, MicrophoneHearing)
{
    enum Who { kSelf, kOther, kOutsider };
    // Hearing follows the camera's rules with two additions. Type 3 lifts the restriction for
    // everybody, and a listener with hears_nobody hears no other participant, not even a speaker
    // or in type 3. One's own microphone is exempt from both the restriction and hears_nobody, but
    // it still has to exist.
    const struct {
        const char* what;
        std::int32_t type;
        bool has_microphone;
        std::uint32_t author_flags;
        std::uint32_t listener_flags;
        Who listener;
        bool restrict;
        bool hears;
    } cases[] = {
        {"unrestricted", 0, true, 0, 0, kOther, false, true},
        {"restricted", 0, true, 0, 0, kOther, true, false},
        {"restricted, author speaks", 0, true, F::speaker, 0, kOther, true, true},
        {"restricted, listener presents", 0, true, 0, F::presenter, kOther, true, true},
        {"restricted, type 3", 3, true, 0, 0, kOther, true, true},
        {"restricted, own microphone", 0, true, 0, 0, kSelf, true, true},
        {"no microphone", 0, false, F::speaker, 0, kOther, false, false},
        {"no microphone, own", 0, false, 0, 0, kSelf, false, false},
        {"listener hears nobody", 0, true, F::speaker, F::hears_nobody, kOther, false, false},
        {"listener hears nobody, type 3", 3, true, 0, F::hears_nobody, kOther, false, false},
        {"hears-nobody author hears itself", 0, true, F::hears_nobody, 0, kSelf, true, true},
        {"listener not a participant", 0, true, F::speaker, 0, kOutsider, false, false},
    };
    for (const auto& c : cases) {
        ConferenceContainer r;
        r.AddConference("c", 1, "C", "", Proto::ConferenceType{c.type}, 1, 0, false);
        const SessionPtr author = NewSession();
        const SessionPtr other = NewSession();
        // With kSelf the author and the listener are one session with one word, so the flags of
        // both columns are joined. Client B joins in any case, because the copy of the room is
        // fetched through its session.
        r.AddClient("c", kClientA, author, c.author_flags | (c.listener == kSelf ? c.listener_flags : 0), 0, true,
                    c.has_microphone, true);
        r.AddClient("c", kClientB, other, c.listener_flags, 0, true, true, true);
        const SessionPtr listener = c.listener == kSelf ? author : c.listener == kOther ? other : NewSession();
        EXPECT_EQ(r.IsMicrophoneHear("c", author, listener, c.restrict), c.hears) << c.what;
        EXPECT_EQ(r.GetSessionRoom(other).IsMicrophoneHear(author, listener, c.restrict), c.hears) << c.what << " (copy)";
        EXPECT_FALSE(r.IsMicrophoneHear("x", author, listener, false)) << c.what;
    }
    // An author that is not a participant is heard by nobody.
    ConferenceContainer r;
    // Type 3 without restriction is the most permissive setting, so the refusal below can come
    // only from the author's missing entry.
    r.AddConference("c", 1, "C", "", Proto::ConferenceType{3}, 1, 0, false);
    const SessionPtr listener = NewSession();
    r.AddClient("c", kClientB, listener, 0, 0, true, true, true);
    EXPECT_FALSE(r.IsMicrophoneHear("c", NewSession(), listener, false));
    const ConferenceContainer::Room room = r.GetSessionRoom(listener);
    // The copy carries the tag and the conference's data along with the participants, and an empty
    // tag is how a caller recognises a session that is in no conference.
    EXPECT_EQ(room.tag, "c");
    EXPECT_EQ(room.conference.id, 1);
    EXPECT_FALSE(room.IsMicrophoneHear(NewSession(), listener, false));
    EXPECT_TRUE(r.GetSessionRoom(NewSession()).tag.empty()) << "a session in no conference";
}

// First the choice of an order for a new participant, as a plain function on a list, then the swap
// of orders inside the registry.
TEST(ParticipantFlags, OrderOfNewParticipantsAndMovingToTheTop)
{
    using Entry = ConferenceContainer::Client;
    // Only the order is filled in, as it is the one field these cases vary.
    auto entries = [](std::initializer_list<std::uint32_t> orders) {
        std::vector<Entry> out;
        for (auto o : orders) {
            Entry e;
            e.order = o;
            out.push_back(e);
        }
        return out;
    };
    EXPECT_EQ(Processor::GetClientConferenceOrder({}, 0), 0u);
    EXPECT_EQ(Processor::GetClientConferenceOrder({}, 42), 42u);
    // 5 is free and is kept, although a higher order exists.
    EXPECT_EQ(Processor::GetClientConferenceOrder(entries({3, 9, 1}), 5), 5u);
    // 3 is taken, so the new order is one above the highest, 9 + 1 = 10, and not the next gap.
    EXPECT_EQ(Processor::GetClientConferenceOrder(entries({3, 9, 1}), 3), 10u);
    // Orders are compared as unsigned numbers. As a signed value 0x80000000 would be negative, 1
    // would pass for the highest, and the answer would be 2.
    EXPECT_EQ(Processor::GetClientConferenceOrder(entries({0x80000000u, 1}), 1), 0x80000001u);

    // The mover exchanges orders with the participant holding the smallest one, and the rest keep
    // theirs: with 5, 2, 9 the 9 and the 2 change places. Partners from 100000000 up are not
    // considered, so in the third row nothing moves. In the last row 99999999 is the one candidate
    // and changes places with 100000002; the mover's own order may lie above the limit.
    const struct {
        const char* what;
        std::vector<std::uint32_t> orders;  // joining order; the last one moves
        std::vector<std::uint32_t> after;
    } cases[] = {
        {"swaps with the smallest", {5, 2, 9}, {5, 9, 2}},
        {"already the smallest", {5, 6, 1}, {5, 6, 1}},
        {"large orders never take part", {100000000, 100000001, 100000005}, {100000000, 100000001, 100000005}},
        {"below the limit only", {100000000, 99999999, 100000002}, {100000000, 100000002, 99999999}},
    };
    for (const auto& c : cases) {
        ConferenceContainer r;
        r.AddConference("c", 1, "C", "", Proto::ConferenceType{0}, 1, 0, false);
        std::vector<SessionPtr> sessions;
        for (std::size_t i = 0; i < c.orders.size(); ++i) {
            sessions.push_back(NewSession());
            // The orders within a row all differ, so each is taken as given and none is replaced
            // by a higher one. The index serves as client id to make every session a separate
            // client.
            r.AddClient("c", static_cast<std::int64_t>(i), sessions.back(), 0, c.orders[i], false, false, false);
        }
        r.MoveClientToTop("c", sessions.back());
        // A session that never joined and an unknown tag must change nothing; a second swap would
        // show in the orders compared below.
        r.MoveClientToTop("c", NewSession());
        r.MoveClientToTop("x", sessions.back());
        std::vector<std::uint32_t> after;
        // The list comes in joining order and not sorted by order, which is why a swap shows as
        // two exchanged numbers.
        for (const auto& p : r.GetClients("c"))
            after.push_back(p.order);
        EXPECT_EQ(after, c.after) << c.what;
    }
}
