// member_action: the target list, the omitted defaults and the rights word of a "set rights".
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/CmdMemberAction.h"
#include "tests/protocol/MsgTestSupport.h"

namespace {

using Json = nlohmann::json;
using Proto::MEMBER_ACTION::Action;
using Proto::MEMBER_ACTION::Command;
using Proto::MEMBER_ACTION::Result;

// EXPECT_TRUE is used because the fatal ASSERT macros cannot appear in a function that returns a
// value. After a failed parse the caller therefore still gets a command, and the test goes on.
Command Parsed(const std::string& text)
{
    Command c;
    EXPECT_TRUE(c.Parse(text)) << text;
    return c;
}

TEST(MemberAction, GoldenTexts)
{
    // The checks below go by index, so a new entry belongs at the end or the indexes have to move
    // with it.
    const std::vector<std::string> texts = {
        Command().Serialize(),
        Command(Result::Refused).Serialize(),
        Command(Action::TurnOffCamera, Result::None, -1, "").Serialize(),
        Command(Action::SetLayout, Result::None, 7, "Ann \"A\"").Serialize(),
        Command(std::vector<std::int64_t>{5, 4294967295}, Action::SetGrants, 0x80000400u).Serialize(),
        Command(12, Result{3}).Serialize(),
    };
    // id is written even when empty because it is required on reading; the other fields are left
    // out at their defaults.
    EXPECT_EQ(texts[0], R"({"member_action":{"id":[]}})");
    EXPECT_EQ(texts[1], R"({"member_action":{"id":[],"result":2}})");
    // An actor_id of -1 is written, so it is not the unset value here, while the empty name is
    // left out.
    EXPECT_EQ(texts[2], R"({"member_action":{"id":[],"action":1,"actor_id":-1}})");
    EXPECT_EQ(texts[3], R"({"member_action":{"id":[],"action":11,"actor_id":7,"actor_name":"Ann \"A\""}})");
    // The rights word is unsigned: 0x80000400 is 2147483648 + 1024 = 2147484672. An id of
    // 4294967295 stays positive because ids are held in 64 bits.
    EXPECT_EQ(texts[4], R"({"member_action":{"id":[5,4294967295],"action":10,"grants":2147484672}})");
    // A single target is still written as an array.
    EXPECT_EQ(texts[5], R"({"member_action":{"id":[12],"result":3}})");
    EXPECT_TRUE(msgtest::NotJson(texts).empty());

    Command gain(Action::SetMicrophoneGain, Result::None, 3, "M");
    // grants is set by hand because this constructor does not take it; for SetMicrophoneGain the
    // same field carries the gain.
    gain.grants = 200;
    EXPECT_EQ(gain.Serialize(), R"({"member_action":{"id":[],"action":18,"actor_id":3,"actor_name":"M","grants":200}})");
}

TEST(MemberAction, IdsAreWidenedFromThirtyTwoBits)
{
    struct Case {
        const char* ids;
        std::vector<std::int64_t> expected;
    };
    // An element is first cut to unsigned 32 bits and then widened: -1 becomes 4294967295, and
    // 5000000000 - 4294967296 leaves 705032704. A lone number counts as a list of one, null as an
    // empty list, and an object gives its values in key order, hence 1 before 2.
    const Case cases[] = {
        {"[-1]", {4294967295}},
        {"[5000000000]", {705032704}},
        {"[1,2.9,true]", {1, 2, 1}},
        {"7", {7}},
        {"null", {}},
        {"[]", {}},
        {R"({"b":2,"a":1})", {1, 2}},
    };
    for (const auto& c : cases) {
        auto cmd = Parsed(std::string(R"({"member_action":{"id":)") + c.ids + "}}");
        EXPECT_EQ(cmd.id, c.expected) << c.ids;
    }
}

TEST(MemberAction, FieldsAndFailures)
{
    auto c = Parsed(R"({"member_action":{"id":[3],"action":15,"result":4,"actor_id":-1.5,"actor_name":"x","grants":261}})");
    EXPECT_EQ(c.action, Action::SetReaction);
    EXPECT_EQ(c.result, Result{4});
    EXPECT_EQ(c.actor_id, -1);
    EXPECT_EQ(c.actor_name, "x");
    EXPECT_EQ(c.grants, 261u);
    // -1 sets all 32 bits of the rights word, and a boolean action is accepted.
    EXPECT_EQ(Parsed(R"({"member_action":{"id":[],"grants":-1,"action":true}})").grants, 4294967295u);

    Command m;
    // A missing id raises even when the action is there, and so does a missing member_action key.
    EXPECT_THROW(m.Parse(R"({"member_action":{"action":1}})"), std::out_of_range);
    EXPECT_THROW(m.Parse(R"({"other":{"id":[]}})"), std::out_of_range);
    // A null or array payload raises here, whereas the device commands read one as defaults. The
    // other texts have a wrong type in one field, null included.
    for (const char* text : {R"({"member_action":{"id":["1"]}})", R"({"member_action":{"id":[],"action":null}})",
                             R"({"member_action":{"id":[],"actor_id":true}})", R"({"member_action":{"id":[],"actor_name":1}})",
                             R"({"member_action":{"id":[],"grants":null}})", R"({"member_action":null})",
                             R"({"member_action":[1]})"}) {
        // A new command for each text keeps values read before an exception out of the next case.
        Command x;
        EXPECT_THROW(x.Parse(text), Json::type_error) << text;
    }
    msgtest::ErrorLogCapture log;
    // Broken syntax gives false and one log line instead of an exception.
    EXPECT_FALSE(m.Parse(R"({"member_action":{"id":[1,]}})"));
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].rfind("critical proto::member_action :: error parse json (byte: ", 0), 0u);
}

TEST(MemberAction, RuntimeRightsBitsAreNeverTakenFromARequest)
{
    namespace R = Proto::ConferenceRights;
    // Multiplying by 31, five one bits, covers five neighbouring reaction flags starting at
    // first_reaction.
    EXPECT_EQ(R::runtime_mask, R::raised_hand | (R::first_reaction * 31) | R::music_mode);

    // A request asking for every bit gets only the stored ones; the member's runtime bits stay.
    auto request = Parsed(R"({"member_action":{"id":[4],"action":10,"grants":4294967295}})");
    // The runtime bits are 0x01FC0000, seven in all: the raised hand, five reactions and music
    // mode. Removing them from 0xFFFFFFFF leaves 0xFE03FFFF.
    EXPECT_EQ(Proto::MEMBER_ACTION::ApplyRequestedGrants(0, request.grants), 0xFE03FFFFu);
    // The member starts with two runtime bits and one stored right. The request replaces the
    // stored part, so speaker goes and moderator comes, its music_mode is ignored, and the raised
    // hand and the reaction remain.
    const std::uint32_t current = R::raised_hand | (R::first_reaction << 2) | R::speaker;
    EXPECT_EQ(Proto::MEMBER_ACTION::ApplyRequestedGrants(current, R::moderator | R::music_mode),
              R::moderator | R::raised_hand | (R::first_reaction << 2));
    // Asking for nothing takes away the stored rights but cannot lower a raised hand.
    EXPECT_EQ(Proto::MEMBER_ACTION::ApplyRequestedGrants(current, 0), R::raised_hand | (R::first_reaction << 2));
}

}  // namespace
