// conferences_list, change_member_state and the conference update request and response.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/CmdConferenceList.h"
#include "tests/protocol/MsgTestSupport.h"

namespace {

using Json = nlohmann::json;
namespace CL = Proto::CONFERENCES_LIST;
namespace CMS = Proto::CHANGE_MEMBER_STATE;
namespace CUQ = Proto::CONFERENCE_UPDATE_REQUEST;
namespace CUR = Proto::CONFERENCE_UPDATE_RESPONSE;

// Item texts are built from each record's own Serialize, so this test pins the wrapper key, the
// brackets and the commas, while the field layout of Member and Conference is left to their own
// tests.
TEST(ConferenceLists, ListsOfZeroOneAndTwoItems)
{
    const Proto::Member online(7, Proto::MemberState::Online);
    const Proto::Member left(8, Proto::MemberState::InConference);
    const std::vector<std::string> texts = {
        CMS::Command().Serialize(),
        CMS::Command(online).Serialize(),
        CMS::Command(std::vector<Proto::Member>{online, left}).Serialize(),
        CL::Command().Serialize(),
        CL::Command({Proto::Conference(4, true)}).Serialize(),
        CL::Command({Proto::Conference(4, true), Proto::Conference(15)}).Serialize(),
    };
    // An empty list is still written as [], so the command key is present even when there are no
    // items.
    EXPECT_EQ(texts[0], R"({"change_member_state":[]})");
    EXPECT_EQ(texts[1], "{\"change_member_state\":[" + online.Serialize() + "]}");
    EXPECT_EQ(texts[2], "{\"change_member_state\":[" + online.Serialize() + "," + left.Serialize() + "]}");
    EXPECT_EQ(texts[3], R"({"conferences_list":[]})");
    EXPECT_EQ(texts[4], "{\"conferences_list\":[" + Proto::Conference(4, true).Serialize() + "]}");
    EXPECT_EQ(texts[5],
              "{\"conferences_list\":[" + Proto::Conference(4, true).Serialize() + "," + Proto::Conference(15).Serialize() + "]}");
    EXPECT_TRUE(msgtest::NotJson(texts).empty());

    // The two-member text is read back to show that order and content survive. The size is
    // asserted first because a shorter vector would make the indexing below undefined.
    CMS::Command back;
    ASSERT_TRUE(back.Parse(texts[2]));
    ASSERT_EQ(back.members.size(), 2u);
    EXPECT_EQ(back.members[0], online);
    EXPECT_EQ(back.members[1], left);
}

TEST(ConferenceLists, ReadingWalksTheValue)
{
    // A JSON object is accepted in place of an array and its values are taken in key order, not
    // text order: "a" comes before "z", so id 1 lands at index 0.
    CL::Command o;
    ASSERT_TRUE(o.Parse(R"({"conferences_list":{"z":{"id":2},"a":{"id":1}}})"));
    ASSERT_EQ(o.conferences.size(), 2u);
    EXPECT_EQ(o.conferences[0].id, 1);
    EXPECT_EQ(o.conferences[1].id, 2);

    // Iterating a null value yields no elements, so null reads as an empty list and Parse still
    // succeeds.
    CMS::Command n;
    ASSERT_TRUE(n.Parse(R"({"change_member_state":null})"));
    EXPECT_TRUE(n.members.empty());

    // Three failures that leave Parse as exceptions: the element 5 is not an object, a member has
    // no id, and the command key is another command's. The last two raise the standard
    // out_of_range, which is unrelated to the JSON library's exception of the same name.
    CMS::Command bad;
    EXPECT_THROW(bad.Parse(R"({"change_member_state":[{"id":1},5]})"), Json::type_error);
    EXPECT_THROW(bad.Parse(R"({"change_member_state":[{"state":1}]})"), std::out_of_range);
    EXPECT_THROW(bad.Parse(R"({"conferences_list":[]})"), std::out_of_range);
    // Malformed text takes another path: Parse returns false and logs one line instead of
    // throwing. The capture must exist before the call. rfind with position 0 tests for a prefix,
    // leaving the byte offset open.
    msgtest::ErrorLogCapture log;
    EXPECT_FALSE(bad.Parse(R"({"change_member_state":[})"));
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].rfind("critical proto::change_member_state :: error parse json (byte: ", 0), 0u);
}

TEST(ConferenceUpdate, ResponseGoldenTexts)
{
    // The id is left out when it was not given, yet an explicit 0 is written, so 0 counts as a
    // real id.
    EXPECT_EQ(CUR::Command().Serialize(), R"({"conference_update_response":{"result":0}})");
    EXPECT_EQ(CUR::Command(CUR::Result::TagInUse).Serialize(), R"({"conference_update_response":{"result":3}})");
    EXPECT_EQ(CUR::Command(0, CUR::Result::Done).Serialize(), R"({"conference_update_response":{"id":0,"result":1}})");
    EXPECT_EQ(CUR::Command(15, CUR::Result::Done).Serialize(), R"({"conference_update_response":{"id":15,"result":1}})");

    CUR::Command r;
    ASSERT_TRUE(r.Parse(R"({"conference_update_response":{"id":15,"result":4}})"));
    EXPECT_EQ(r.id, 15);
    EXPECT_EQ(r.result, CUR::Result::Refused);
    // Without an id the field keeps -1. The result accepts a boolean, with true becoming 1, which
    // is Done.
    CUR::Command noid;
    ASSERT_TRUE(noid.Parse(R"({"conference_update_response":{"result":true}})"));
    EXPECT_EQ(noid.id, -1);
    EXPECT_EQ(noid.result, CUR::Result::Done);
    // The result is required although the id is optional, and the id refuses a boolean where the
    // result takes one.
    CUR::Command missing;
    EXPECT_THROW(missing.Parse(R"({"conference_update_response":{"id":1}})"), std::out_of_range);
    EXPECT_THROW(missing.Parse(R"({"conference_update_response":{"id":true,"result":1}})"), Json::type_error);
}

TEST(ConferenceUpdate, RequestReadingAndWriting)
{
    const Proto::Conference conf(3, "t", "N", "", "", 1, Proto::ConferenceType::Symmetric, 0, 0,
                                 {Proto::Member(7, Proto::MemberState::Online)}, false, false, false);
    const std::string text = CUQ::Command(CUQ::Action::Edit, conf).Serialize();
    EXPECT_EQ(text, "{\"conference_update_request\":{\"action\":2,\"conference\":" + conf.Serialize() + "}}");
    // A default request leaves nothing out: action 0 and a complete default conference are both
    // written.
    EXPECT_EQ(CUQ::Command().Serialize(),
              "{\"conference_update_request\":{\"action\":0,\"conference\":" + Proto::Conference().Serialize() + "}}");
    EXPECT_TRUE(msgtest::NotJson({text, CUQ::Command().Serialize()}).empty());

    CUQ::Command back;
    ASSERT_TRUE(back.Parse(text));
    EXPECT_EQ(back.action, CUQ::Action::Edit);
    EXPECT_EQ(back.conference, conf);

    // A missing action is not an error; the field stays at None.
    CUQ::Command noaction;
    ASSERT_TRUE(noaction.Parse(R"({"conference_update_request":{"conference":{"id":9,"tag":"x"}}})"));
    EXPECT_EQ(noaction.action, CUQ::Action::None);
    EXPECT_EQ(noaction.conference.tag, "x");

    // Fractions are cut, not rounded: 4.8 becomes 4, which is Join.
    CUQ::Command b;
    ASSERT_TRUE(b.Parse(R"({"conference_update_request":{"action":4.8,"conference":{"id":1}}})"));
    EXPECT_EQ(b.action, CUQ::Action::Join);

    // The conference is required, must be an object and must carry an id. A quoted number is not
    // converted for the action.
    CUQ::Command c;
    EXPECT_THROW(c.Parse(R"({"conference_update_request":{"action":1}})"), std::out_of_range);
    EXPECT_THROW(c.Parse(R"({"conference_update_request":{"action":1,"conference":[]}})"), Json::type_error);
    EXPECT_THROW(c.Parse(R"({"conference_update_request":{"action":"1","conference":{"id":1}}})"), Json::type_error);
    EXPECT_THROW(c.Parse(R"({"conference_update_request":5})"), Json::type_error);
    EXPECT_THROW(c.Parse(R"({"conference_update_request":{"conference":{"tag":"no id"}}})"), std::out_of_range);
}

}  // namespace
