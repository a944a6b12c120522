// Conference join and leave, invitations, calls and blobs.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ProtoTestSupport.h"
#include "protocol/Blob.h"
#include "protocol/CmdBlobs.h"
#include "protocol/CmdCall.h"
#include "protocol/CmdConferenceJoin.h"
#include "protocol/CmdInvitations.h"

using namespace prototest;
using namespace Proto;

TEST(ConferenceJoin, GoldenTexts)
{
    using CONNECT_TO_CONFERENCE_RESPONSE::Result;
    std::vector<std::string> texts;
    // The tag is written, while an empty join token and flags that are off are left out. In the
    // next text each flag that is on becomes the number 1, not true.
    Golden(CONNECT_TO_CONFERENCE_REQUEST::Command("a\"b"), R"({"connect_to_conference_request":{"tag":"a\"b"}})", texts);
    Golden(CONNECT_TO_CONFERENCE_REQUEST::Command("t", true, true, true, true, "jt"),
           R"({"connect_to_conference_request":{"tag":"t","join_token":"jt","connect_members":1,"has_camera":1,"has_microphone":1,"has_demonstration":1}})",
           texts);
    Golden(CONNECT_TO_CONFERENCE_RESPONSE::Command(Result::NotAllowed),
           R"({"connect_to_conference_response":{"result":3}})", texts);
    // The arguments run result, id, grants, founder_id, but grants is written before id. Here
    // grants is 0 and both times are 0, so all three are missing from the text.
    Golden(CONNECT_TO_CONFERENCE_RESPONSE::Command(Result::Success, 7, 0, 12, "tag", "Name", true, 0, 0),
           R"({"connect_to_conference_response":{"result":1,"id":7,"founder_id":12,"tag":"tag","name":"Name","temp":1}})",
           texts);
    // The opposite case: grants and both times appear, while the empty tag, the empty name and the
    // false temp flag are left out.
    Golden(CONNECT_TO_CONFERENCE_RESPONSE::Command(Result::Success, 7, 16, 12, "", "", false, 1700000000, 1700003600),
           R"({"connect_to_conference_response":{"result":1,"grants":16,"id":7,"founder_id":12,"started_at":1700000000,"ends_at":1700003600}})",
           texts);
    EXPECT_EQ(NotJson(texts), std::vector<std::string>{});
}

TEST(ConferenceJoin, RequestReading)
{
    // A flag may arrive as true or as 1. The two flags that are not sent stay off.
    auto c = Parsed<CONNECT_TO_CONFERENCE_REQUEST::Command>(
        R"({"connect_to_conference_request":{"tag":"room","has_camera":true,"has_microphone":1}})");
    EXPECT_EQ(c, CONNECT_TO_CONFERENCE_REQUEST::Command("room", false, true, true, false, ""));
    // Being non-zero is not enough to switch a flag on: 0.5 is cut to 0, and 256 has a zero low
    // byte, so both read as off.
    c = Parsed<CONNECT_TO_CONFERENCE_REQUEST::Command>(
        R"({"connect_to_conference_request":{"has_camera":256,"has_microphone":0.5}})");
    EXPECT_FALSE(c.has_camera);
    EXPECT_FALSE(c.has_microphone);
    // A payload that is not an object leaves all fields at their defaults and still succeeds.
    EXPECT_EQ(Parsed<CONNECT_TO_CONFERENCE_REQUEST::Command>(R"({"connect_to_conference_request":[]})"),
              CONNECT_TO_CONFERENCE_REQUEST::Command());
    CONNECT_TO_CONFERENCE_REQUEST::Command bad;
    EXPECT_THROW(bad.Parse(R"({"connect_to_conference_request":{"has_camera":"yes"}})"), Json::type_error);
    EXPECT_THROW(bad.Parse(R"({"connect_to_conference_request":{"tag":5}})"), Json::type_error);
}

TEST(ConferenceJoin, DisconnectIsTheBareName)
{
    const DISCONNECT_FROM_CONFERENCE::Command d;
    EXPECT_EQ(d.Serialize(), R"({"disconnect_from_conference"})");
    EXPECT_FALSE(NotJson({d.Serialize()}).empty());  // deliberately not JSON

    TakeErrorLog();
    DISCONNECT_FROM_CONFERENCE::Command c;
    // The record cannot read its own output, because the bare name in braces is malformed JSON. A
    // receiver has to recognise this command by its first quoted string instead.
    EXPECT_FALSE(c.Parse(d.Serialize()));
    EXPECT_NE(TakeErrorLog().find("proto::disconnect_from_conference :: error parse json"), std::string::npos);
    // The key alone decides; its value may be null.
    EXPECT_TRUE(c.Parse(R"({"disconnect_from_conference":null})"));
    // Valid JSON without the name, or with an array at the top level, gives false without
    // throwing. The empty log at the end shows that it is not reported either.
    EXPECT_FALSE(c.Parse(R"({"other":1})"));
    EXPECT_FALSE(c.Parse(R"(["disconnect_from_conference"])"));
    EXPECT_EQ(TakeErrorLog(), "");
}

TEST(Invitations, GoldenTextsAndReading)
{
    std::vector<std::string> texts;
    // The tag is written even when empty, unlike the optional members elsewhere in these commands.
    Golden(CREATE_TEMP_CONFERENCE::Command(), R"({"create_temp_conference":{"tag":""}})", texts);
    Golden(CREATE_TEMP_CONFERENCE::Command("call-1-2"), R"({"create_temp_conference":{"tag":"call-1-2"}})", texts);
    // ALL_SESSIONS is 4294967295, all 32 bits set. A flags value of 0 is left out.
    Golden(SEND_CONNECT_TO_CONFERENCE::Command("t", -1, SEND_CONNECT_TO_CONFERENCE::ALL_SESSIONS, 0),
           R"({"send_connect_to_conference":{"tag":"t","connecter_id":-1,"connecter_connection_id":4294967295}})", texts);
    Golden(SEND_CONNECT_TO_CONFERENCE::Command("t", 5, 3, 2),
           R"({"send_connect_to_conference":{"tag":"t","connecter_id":5,"connecter_connection_id":3,"flags":2}})", texts);
    // The empty name and the zero time limit in these texts are real members and must be written;
    // only decline is optional.
    Golden(SCHEDULE_CONNECT::Command("t", "Weekly", 0), R"({"schedule_connect":{"tag":"t","name":"Weekly","time_limit":0}})",
           texts);
    SCHEDULE_CONNECT::Command decline("t", "", 60);
    // Not a constructor argument, so it is set afterwards. It is written as true, not as 1.
    decline.decline = true;
    Golden(decline, R"({"schedule_connect":{"tag":"t","name":"","time_limit":60,"decline":true}})", texts);
    EXPECT_EQ(NotJson(texts), std::vector<std::string>{});

    // A sender may use -1 for all sessions: converted to an unsigned 32-bit value it wraps to
    // 4294967295.
    EXPECT_EQ(Parsed<SEND_CONNECT_TO_CONFERENCE::Command>(R"({"send_connect_to_conference":{"connecter_connection_id":-1}})")
                  .connecter_connection_id,
              SEND_CONNECT_TO_CONFERENCE::ALL_SESSIONS);
    EXPECT_TRUE(Parsed<SCHEDULE_CONNECT::Command>(R"({"schedule_connect":{"tag":"t","decline":true}})").decline);
    SCHEDULE_CONNECT::Command bad;
    // decline takes only a real boolean, so 1 is refused, whereas the join flags accept both
    // forms.
    EXPECT_THROW(bad.Parse(R"({"schedule_connect":{"tag":"t","decline":1}})"), Json::type_error);
    EXPECT_THROW(bad.Parse(R"({"schedule_connect":{"time_limit":true}})"), Json::type_error);
}

TEST(Calls, GoldenTextsAndReading)
{
    std::vector<std::string> texts;
    // A call request writes every member even at its default, so a receiver finds all five in the
    // text.
    Golden(CALL_REQUEST::Command(), R"({"call_request":{"name":"","id":0,"connection_id":0,"type":0,"time_limit":0}})",
           texts);
    Golden(CALL_REQUEST::Command("", 0, 0, CALL_REQUEST::Type::Cancel, 0),
           R"({"call_request":{"name":"","id":0,"connection_id":0,"type":2,"time_limit":0}})", texts);
    // The response puts id and connection_id before name, while the request starts with name. The
    // name also checks that quotes and a final backslash are escaped.
    Golden(CALL_RESPONSE::Command(0, 0, "Bob \"B\" \\", CALL_RESPONSE::Type::CalledSelf, 0),
           R"({"call_response":{"id":0,"connection_id":0,"name":"Bob \"B\" \\","type":1,"time_limit":0}})", texts);
    // The type is built from the bare number 7 and must be written unchanged.
    Golden(CALL_RESPONSE::Command(9, 4294967295u, "c", CALL_RESPONSE::Type{7}, 3600),
           R"({"call_response":{"id":9,"connection_id":4294967295,"name":"c","type":7,"time_limit":3600}})", texts);
    EXPECT_EQ(NotJson(texts), std::vector<std::string>{});

    // Three conversions in one text: -1 wraps to 4294967295, true counts as 1, which is
    // Invocation, and 2.5 is cut to 2.
    auto r = Parsed<CALL_REQUEST::Command>(R"({"call_request":{"connection_id":-1,"type":true,"time_limit":2.5}})");
    EXPECT_EQ(r.connection_id, 4294967295u);
    EXPECT_EQ(r.type, CALL_REQUEST::Type::Invocation);
    EXPECT_EQ(r.time_limit, 2u);
    CALL_RESPONSE::Command bad;
    EXPECT_THROW(bad.Parse(R"({"call_response":{"name":1}})"), Json::type_error);
    // time_limit refuses a boolean although type accepts one, so the two fields cannot share a
    // reading rule.
    EXPECT_THROW(bad.Parse(R"({"call_response":{"time_limit":false}})"), Json::type_error);
}

TEST(Blobs, RecordAndCommands)
{
    std::vector<std::string> texts;
    // An acknowledgement carries little more than the guid and the new status. The owner -1, the
    // Undefined type, the empty strings and the false deleted flag all drop out, while id is
    // written even as -1.
    const Blob ack(-1, -1, "00000000-0000-0000-0000-000000000001", BlobType::Undefined, BlobStatus::Delivered,
                   BlobAction::Delivery, "", "", "", false);
    EXPECT_EQ(ack.Serialize(), R"({"id":-1,"guid":"00000000-0000-0000-0000-000000000001","status":3,"action":1})");
    // An owner of 0 is written. The value that is left out is -1, not zero, and the -2 in the next
    // record is written as well.
    EXPECT_EQ(Blob().Serialize(), R"({"id":0,"owner_id":0})");
    // Every member differs from its left-out value, so this text shows the full member order and
    // the round trip below covers all fields.
    Blob full(5, -2, "g\"1", BlobType{4}, BlobStatus{2}, BlobAction{9}, "d", "n", "desc", true);
    EXPECT_EQ(full.Serialize(),
              R"({"id":5,"owner_id":-2,"guid":"g\"1","type":4,"status":2,"action":9,"data":"d","name":"n","description":"desc","deleted":1})");
    Blob back;
    EXPECT_TRUE(back.Parse(Obj(full.Serialize())));
    EXPECT_EQ(back, full);
    Blob flags;
    EXPECT_TRUE(flags.Parse(Obj(R"({"id":1,"deleted":true})")));
    EXPECT_TRUE(flags.deleted);
    // The same record is parsed again, so 256 has to clear the flag that the previous text set. As
    // with the join flags, its low byte is zero.
    EXPECT_TRUE(flags.Parse(Obj(R"({"id":1,"deleted":256})")));
    EXPECT_FALSE(flags.deleted);
    Blob missing;
    // id is the required member, and its absence raises the standard exception. The other two
    // texts have an id, so they reach the member with the wrong type.
    EXPECT_THROW(missing.Parse(Obj(R"({"guid":"x"})")), std::out_of_range);
    EXPECT_THROW(missing.Parse(Obj(R"({"id":1,"type":"x"})")), Json::type_error);
    EXPECT_THROW(missing.Parse(Obj(R"({"id":1,"guid":1})")), Json::type_error);

    Golden(DELIVERY_BLOBS::Command(), R"({"delivery_blobs":[]})", texts);
    // The acknowledgement leaves out owner_id -1, which reads back as the default 0.
    const DELIVERY_BLOBS::Command delivery({ack});
    EXPECT_EQ(delivery.Serialize(),
              R"({"delivery_blobs":[{"id":-1,"guid":"00000000-0000-0000-0000-000000000001","status":3,"action":1}]})");
    texts.push_back(delivery.Serialize());
    auto read = Parsed<DELIVERY_BLOBS::Command>(delivery.Serialize());
    ASSERT_EQ(read.blobs.size(), 1u);
    // Restores the one value the text does not carry. The comparison after it then proves that
    // nothing else was lost on the way.
    read.blobs[0].owner_id = -1;
    EXPECT_EQ(read, delivery);
    Golden(DELIVERY_BLOBS::Command({full, Blob()}), "{\"delivery_blobs\":[" + full.Serialize() + ",{\"id\":0,\"owner_id\":0}]}",
           texts);
    Golden(LOAD_BLOBS::Command(), R"({"load_blobs":[]})", texts);
    // The slash in a guid is written as \/, as in message texts.
    Golden(LOAD_BLOBS::Command({"a", "b/\""}), R"({"load_blobs":["a","b\/\""]})", texts);
    EXPECT_EQ(NotJson(texts), std::vector<std::string>{});

    // A single string counts as a list of one.
    EXPECT_EQ(Parsed<LOAD_BLOBS::Command>(R"({"load_blobs":"one"})").guids, std::vector<std::string>{"one"});
    // Duplicates are kept, so the number of guids matches the request.
    EXPECT_EQ(Parsed<LOAD_BLOBS::Command>(R"({"load_blobs":["x","x"]})").guids.size(), 2u);
    LOAD_BLOBS::Command bad;
    EXPECT_THROW(bad.Parse(R"({"load_blobs":["x",5]})"), Json::type_error);
    DELIVERY_BLOBS::Command badDelivery;
    // The error from a blob inside the list passes out through the command's Parse, as it is not a
    // malformed text.
    EXPECT_THROW(badDelivery.Parse(R"({"delivery_blobs":[{"guid":"no id"}]})"), std::out_of_range);
}
