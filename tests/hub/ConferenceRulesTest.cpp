// The flag-word rules of the conference runtime: devices at entry and on announcement, leaders,
// the leave and shut-down rule, member-action rights, joins by tag, calls and the identifier
// counters.
#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hub/conference/ConferenceRules.h"
#include "hub/conference/PendingCalls.h"

namespace {

namespace R = Processor::ConferenceRules;
using Proto::DeviceType;

// Written out as plain numbers, so the cases fail if the rules start testing other bits. Each is a
// single bit, so a case can combine them: read_only | speaker is 0x4800.
constexpr std::uint32_t presenter = 0x400, speaker = 0x800, moderator = 0x1000, read_only = 0x4000,
                        deny_mic = 0x10000, deny_cam = 0x20000;
// These belong to the conference's grants, a different word from the member flags above. The same
// number means different things in the two: 0x400 is presenter in the flags but the denial of
// self-joins in the grants, so the two arguments must not be swapped.
constexpr std::uint32_t g_deny_speak = 0x1, g_mic_if_no_speak = 0x2, g_cam_if_no_speak = 0x4, g_deny_mic = 0x80,
                        g_deny_cam = 0x100;

TEST(ConferenceRules, DevicesAtEntry)
{
    // Filled by position: camera, microphone, demonstration (the screen).
    const R::Devices all{true, true, true};
    // The rows set two strengths of denial apart. The conference-wide g_deny_cam and g_deny_mic
    // hit speakers too, while the member's own deny bits and the "only with speech" grants spare a
    // speaker. g_cam_if_no_speak takes the screen along with the camera, but g_deny_cam leaves the
    // screen alone. Read-only beats speaker.
    struct Case {
        const char* name;
        std::uint32_t flags, grants;
        R::Devices wanted, expected;
    } cases[] = {
        {"ordinary, nothing set", 0, 0, all, {true, true, true}},
        {"asks for nothing", 0, 0, {}, {false, false, false}},
        {"read-only loses everything", read_only | speaker, 0, all, {false, false, false}},
        {"deny_turn_camera: speakers too", speaker, g_deny_cam, all, {false, true, true}},
        {"deny_turn_microphone: speakers too", speaker, g_deny_mic, all, {true, false, true}},
        {"camera only with speech: speaker keeps", speaker, g_cam_if_no_speak, all, {true, true, true}},
        {"camera only with speech: others lose camera and screen", 0, g_cam_if_no_speak, all, {false, true, false}},
        {"microphone only with speech: others lose it", 0, g_mic_if_no_speak, all, {true, false, true}},
        {"deny_camera member", deny_cam, 0, all, {false, true, true}},
        {"deny_camera speaker keeps it", deny_cam | speaker, 0, all, {true, true, true}},
        {"deny_microphone member", deny_mic, 0, all, {true, false, true}},
    };
    for (const auto& c : cases) {
        const R::Devices got = R::AllowedAtEntry(c.flags, c.grants, c.wanted);
        EXPECT_EQ(got.camera, c.expected.camera) << c.name;
        EXPECT_EQ(got.microphone, c.expected.microphone) << c.name;
        EXPECT_EQ(got.demonstration, c.expected.demonstration) << c.name;
    }
}

// The flag word a participant holds, at his join and when a restored session takes its rights
// again: what was given him, the founder's presenter and speaker, everybody's speaker in a
// symmetric conference, and the consolidator bit from the account alone.
TEST(ConferenceRules, EntryFlags)
{
    // The right sits at one bit in the account word and at another in the flag word, so it has to
    // be translated, not copied over.
    constexpr std::uint32_t consolidator_grant = 0x20, consolidator_flag = 0x80000000u;
    // The account row also sets 0x1, which must not leak into the result. In the last row the
    // rights are 0x80004000 and the account is 0, so only 0x4000 comes back: a top bit kept from
    // earlier cannot stand in for the account's right.
    struct Case {
        const char* name;
        std::uint32_t rights;
        bool founder, symmetric;
        std::uint32_t account;
        std::uint32_t expected;
    } cases[] = {
        {"a member as given", moderator | read_only, false, false, 0, moderator | read_only},
        {"the founder presents and speaks", 0, true, false, 0, presenter | speaker},
        {"everybody speaks in a symmetric conference", deny_cam, false, true, 0, deny_cam | speaker},
        {"the account's consolidator right", 0, false, false, consolidator_grant | 0x1, consolidator_flag},
        {"a stored top bit without the right is dropped", consolidator_flag | read_only, false, false, 0,
         read_only},
    };
    for (const auto& c : cases)
        EXPECT_EQ(R::EntryFlags(c.rights, c.founder, c.symmetric, c.account), c.expected) << c.name;
}

// Announcing a device follows softer rules than entry. A read-only member may still announce a
// screen, which he would lose at entry, and g_deny_mic spares a speaker here though at entry it
// takes his microphone. Presenter, speaker and moderator each satisfy "only with speech".
TEST(ConferenceRules, DeviceAnnouncementRefusals)
{
    struct Case {
        const char* name;
        DeviceType type;
        std::uint32_t flags, grants;
        bool refused;
    } cases[] = {
        {"read-only camera", DeviceType::Camera, read_only | presenter, 0, true},
        {"read-only microphone", DeviceType::Microphone, read_only, 0, true},
        {"read-only screen is accepted", DeviceType::Demonstration, read_only, 0, false},
        {"microphone only with speech, ordinary", DeviceType::Microphone, 0, g_mic_if_no_speak, true},
        {"microphone only with speech, presenter", DeviceType::Microphone, presenter, g_mic_if_no_speak, false},
        {"microphone only with speech, speaker", DeviceType::Microphone, speaker, g_mic_if_no_speak, false},
        {"microphone only with speech, moderator", DeviceType::Microphone, moderator, g_mic_if_no_speak, false},
        {"deny_turn_microphone, ordinary", DeviceType::Microphone, 0, g_deny_mic, true},
        {"deny_turn_microphone, speaker", DeviceType::Microphone, speaker, g_deny_mic, false},
        {"deny_camera, ordinary", DeviceType::Camera, deny_cam, 0, true},
        {"deny_turn_camera, moderator", DeviceType::Camera, moderator, g_deny_cam, false},
        {"other types are never refused", DeviceType{8}, read_only, 0xFFFFFFFF, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(R::IsDeviceRefused(c.type, c.flags, c.grants), c.refused) << c.name;
}

TEST(ConferenceRules, LeadersAndTheFloor)
{
    // Equal ids make a leader without any flag. With different ids the presenter or moderator bit
    // is needed, and speaker does not count.
    EXPECT_TRUE(R::IsLeader(5, 5, 0));
    EXPECT_TRUE(R::IsLeader(6, 5, presenter));
    EXPECT_TRUE(R::IsLeader(6, 5, moderator));
    EXPECT_FALSE(R::IsLeader(6, 5, speaker | read_only));

    // The floor is open to everybody until g_deny_speak is set. After that the speaker bit is not
    // enough either, only presenter or moderator.
    EXPECT_TRUE(R::MayTakeFloor(0, 0));
    EXPECT_FALSE(R::MayTakeFloor(0, g_deny_speak));
    EXPECT_FALSE(R::MayTakeFloor(speaker, g_deny_speak));
    EXPECT_TRUE(R::MayTakeFloor(presenter, g_deny_speak));
    EXPECT_TRUE(R::MayTakeFloor(moderator, g_deny_speak));
}

TEST(ConferenceRules, LeaveAndShutdown)
{
    // leader_left and moderator_left mean that such a member is still there, not that he has gone;
    // remaining counts those present after the leave. A manager who leaves no leader or moderator
    // behind ends even a permanent conference with 3 people in it. A temporary one ends once at
    // most one person remains, unless a moderator is among them: 1 shuts it down, 2 do not.
    struct Case {
        const char* name;
        bool manager, leader_left, moderator_left, temp;
        std::size_t remaining;
        bool shutdown, retained;
    } cases[] = {
        {"founder leaves, only ordinary ones remain", true, false, false, false, 3, true, false},
        {"founder leaves, a moderator remains", true, false, true, false, 3, false, true},
        {"founder leaves, a presenter remains", true, true, false, false, 3, false, false},
        {"ordinary leaves a permanent conference", false, false, false, false, 1, false, false},
        {"ordinary leaves a permanent one, nobody left", false, false, false, false, 0, false, false},
        {"ordinary leaves a temporary one, one remains", false, false, false, true, 1, true, false},
        {"ordinary leaves a temporary one, two remain", false, false, false, true, 2, false, false},
        {"ordinary leaves a temporary one, a moderator remains", false, false, true, true, 1, false, false},
        {"last one leaves a temporary one", false, false, false, true, 0, true, false},
        {"manager leaves a temporary one, presenter and one more remain", true, true, false, true, 2, false, false},
    };
    for (const auto& c : cases) {
        // The two results are separate. With a presenter remaining both are false, and
        // retained_by_moderator is true only where the manager himself leaves, not when an
        // ordinary member leaves a moderator behind.
        const auto out = R::DecideLeave(c.manager, c.leader_left, c.moderator_left, c.temp, c.remaining);
        EXPECT_EQ(out.shutdown, c.shutdown) << c.name;
        EXPECT_EQ(out.retained_by_moderator, c.retained) << c.name;
    }
}

TEST(ConferenceRules, MemberActionRightsGoByActionWhateverTheResult)
{
    // The sweep from 0 to 20 also covers the gaps, so a rule written as a range would fail: 7 and
    // 12 are open to anyone, but 8 to 11 between them need a leader.
    const std::set<int> anyone = {6, 7, 12, 15, 16};
    for (int action = 0; action <= 20; ++action)
        EXPECT_EQ(R::ActionNeedsLeader(action), anyone.count(action) == 0) << action;
    // Runs past both ends of the relayed range 3 to 5, including a negative result.
    for (int result = -1; result <= 7; ++result)
        EXPECT_EQ(R::IsRelayedResult(result), result >= 3 && result <= 5) << result;
}

TEST(ConferenceRules, JoiningMembersByTag)
{
    // Kept local because only this test needs it.
    constexpr std::uint32_t g_deny_self_join = 0x400;
    // The denial of self-joins comes first and stops even a limited user who sees the founder.
    // sees_founder matters only for limited users: the first row is allowed without it, and its
    // unrelated grant bits do not get in the way.
    struct Case {
        const char* name;
        std::uint32_t grants;
        bool limited, sees_founder, allowed;
    } cases[] = {
        {"open conference, ordinary user", g_deny_speak | 0x10, false, false, true},
        {"self-joins denied", g_deny_self_join, false, true, false},
        {"self-joins denied, other bits too", g_deny_self_join | g_deny_cam, false, true, false},
        {"limited user who sees the founder", 0, true, true, true},
        {"limited user who does not see the founder", 0, true, false, false},
        {"limited user, self-joins denied", g_deny_self_join, true, true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(R::MayJoinByTag(c.grants, c.limited, c.sees_founder), c.allowed) << c.name;
}

TEST(ConferenceRules, CallsTimeLimitAndNumbers)
{
    // Zero stands for "not set" and not for a limit of no time, so it never wins over the other
    // value. When both are set the smaller applies: 90 and 60 give 60.
    EXPECT_EQ(R::CallTimeLimit(0, 0), 0u);
    EXPECT_EQ(R::CallTimeLimit(0, 60), 60u);
    EXPECT_EQ(R::CallTimeLimit(90, 0), 90u);
    EXPECT_EQ(R::CallTimeLimit(90, 60), 60u);
    // Only digits pass, so a sign is rejected. The empty string passes as well, so a caller that
    // needs an actual number must check for emptiness itself.
    EXPECT_TRUE(R::IsNumeric("0042"));
    EXPECT_TRUE(R::IsNumeric(""));
    EXPECT_FALSE(R::IsNumeric("42a"));
    EXPECT_FALSE(R::IsNumeric("-1"));
}

TEST(ConferenceRules, CountersStartOverAtTheirEnd)
{
    // DrawId returns the value before the step, so the first draw gives the starting value itself.
    std::atomic<std::uint32_t> counter{1000};
    EXPECT_EQ(R::DrawId(counter), 1000u);
    EXPECT_EQ(R::DrawId(counter), 1001u);
    // The last value that may be handed out; the draw after it goes back to 1000, not to 0.
    counter = 1999999999;
    EXPECT_EQ(R::DrawId(counter), 1999999999u);
    EXPECT_EQ(R::DrawId(counter), 1000u);
    EXPECT_EQ(R::DrawId(counter), 1001u);

    // Threads drawing across the wrap never see 2000000000 and never get a value twice.
    counter = 1999999000;
    // Four threads draw 1000 values each from 1999999000: the first 1000 draws use up the range to
    // 1999999999, the other 3000 give 1000 to 3999. The outer vector has its full size before any
    // thread starts, so the references to its elements stay valid.
    std::vector<std::vector<std::uint32_t>> drawn(4);
    std::vector<std::thread> threads;
    for (auto& mine : drawn)
        threads.emplace_back([&counter, &mine] {
            for (int i = 0; i < 1000; ++i)
                mine.push_back(R::DrawId(counter));
        });
    // The vectors are filled without a lock, one per thread, so they may be read only after every
    // thread has been joined.
    for (auto& t : threads)
        t.join();
    std::set<std::uint32_t> all;
    for (auto& mine : drawn)
        for (auto v : mine) {
            EXPECT_GE(v, 1000u);
            EXPECT_LT(v, 2000000000u);
            all.insert(v);
        }
    // A set keeps equal values once, so anything below 4 * 1000 means that some id was drawn
    // twice.
    EXPECT_EQ(all.size(), 4000u);
}

TEST(PendingCalls, AnAnswerNeedsARingingCall)
{
    using namespace std::chrono_literals;
    Processor::PendingCalls calls(60s);
    // Time is passed in by the test, so nothing has to sleep. The 1000 seconds keep t0 away from
    // the clock's zero point.
    const auto t0 = Processor::PendingCalls::Clock::time_point{} + 1000s;
    EXPECT_FALSE(calls.IsPending(1, 1, 2, t0));
    // A call is known by caller, the caller's session and callee together; a difference in one of
    // them makes it another call.
    calls.Add(1, 1, 2, t0);
    // The end is exclusive: after 59 of the 60 seconds the call still rings, at exactly 60 it no
    // longer does.
    EXPECT_TRUE(calls.IsPending(1, 1, 2, t0 + 59s));
    EXPECT_FALSE(calls.IsPending(1, 2, 2, t0));  // another session of the caller
    EXPECT_FALSE(calls.IsPending(1, 1, 3, t0));  // another callee
    EXPECT_FALSE(calls.IsPending(1, 1, 2, t0 + 60s));
    calls.Cancel(1, 1, 2);
    EXPECT_FALSE(calls.IsPending(1, 1, 2, t0));
    // Old calls are dropped when new ones ring.
    calls.Add(1, 1, 2, t0);
    // One second past the first call's lifetime, so adding this one removes the first and the size
    // is 1, not 2.
    calls.Add(3, 1, 2, t0 + 61s);
    EXPECT_EQ(calls.size(), 1u);
}

}  // namespace
