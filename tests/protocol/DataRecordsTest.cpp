// The data records nested in commands: Group, Member, Conference.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ProtoTestSupport.h"
#include "protocol/Conference.h"
#include "protocol/Group.h"
#include "protocol/Member.h"

using namespace prototest;
using Proto::Conference;
using Proto::ConferenceType;
using Proto::Group;
using Proto::Member;
using Proto::MemberState;
using Proto::MemberType;

namespace {

// Parses the text into a fresh record, so keys missing from the text show up as the type's
// defaults. A false result from Parse is reported without stopping, and the record is returned
// anyway.
template <class Rec>
Rec ReadBack(const std::string& text)
{
    Rec r;
    EXPECT_TRUE(r.Parse(Obj(text)));
    return r;
}

// Passes only when Parse throws the library's type error; a normal return or another exception
// fails the test. The text is added to the message to identify the failing call.
template <class Rec>
void ExpectTypeError(const char* text)
{
    Rec r;
    EXPECT_THROW(r.Parse(Obj(text)), Json::type_error) << text;
}

// Checks the message as well as the type, which ties the failure to a required key that was not
// found. It also serves for ids missing in nested records, since their error passes through the
// outer Parse unchanged.
template <class Rec>
void ExpectMissingId(const char* text)
{
    Rec r;
    try {
        r.Parse(Obj(text));
        ADD_FAILURE() << text;
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "map::at:  key not found");
    }
}

// A group with every field set away from its default. The tag, name and password hold a quote, a
// slash and a backslash, so escaping is exercised along with field order.
Group FullGroup()
{
    return Group(12, 3, "sales \"eu\"", "Sales/EU", 44, "pw\\d", 2, 1, true);
}

// The nested group repeats FullGroup except for an empty password. A member's text drops group
// passwords, so a password here would be lost and the round-trip comparison would fail. The
// microphone flag is off, which shows a false flag left out between two that are written; 0x1C00
// appears in the text as 7168.
Member FullMember()
{
    Member m(9, MemberType::AnyConference, MemberState::InConference, "jdoe", "J\xc3\xa9r\xc3\xb4me \"JD\"", "1001",
             {Group(3, false), Group(12, 3, "sales \"eu\"", "Sales/EU", 44, "", 2, 1, true)}, "icon", "data:image/png;base64,AAA=", 1500, 4, true, false, true,
             0x1C00, false);
    // The constructor has no parameters for these fields, so they are assigned afterwards.
    m.last_seen = 1700000000;
    m.position = "Lead";
    m.phone = "+1 555";
    m.email = "j@example.org";
    m.bio = "line1\nline2\ttab";
    m.birth_date = "1990-01-01";
    m.gender = "x";
    m.digital_footprint = "fp";
    m.avatar_hash = std::string(64, 'f');
    return m;
}

}  // namespace

TEST(Group, GoldenTexts)
{
    // Each row is used in both directions, written and read. For parent_id, owner_id and level the
    // value left out is -1, not 0: the second row writes parent_id 0 and the third writes level 0.
    const struct {
        Group g;
        const char* text;
    } cases[] = {
        {Group(), R"({"id":0})"},
        {Group(7, 0, "", "", -1, "", 0, -1, false), R"({"id":7,"parent_id":0})"},
        {Group(7, -1, "", "", -1, "", 0, 0, false), R"({"id":7,"level":0})"},
        {Group(3, true), R"({"id":3,"deleted":1})"},
        {Group("tag", "pw"), R"({"id":0,"tag":"tag","password":"pw"})"},
        {FullGroup(),
         R"({"id":12,"parent_id":3,"tag":"sales \"eu\"","name":"Sales\/EU","owner_id":44,"password":"pw\\d","grants":2,"level":1,"deleted":1})"},
    };
    std::vector<std::string> texts;
    for (const auto& c : cases) {
        EXPECT_EQ(c.g.Serialize(), c.text);
        // Reading back gives an equal record because keys left out when writing fall back to the
        // same defaults when reading.
        EXPECT_EQ(ReadBack<Group>(c.text), c.g) << c.text;
        texts.push_back(c.g.Serialize());
    }
    EXPECT_TRUE(NotJson(texts).empty());
}

TEST(Group, ReadingRulesAndFailures)
{
    // The boolean grants becomes 1 and the level 2.7 is cut to 2. deleted keeps only the low 8
    // bits, so 256 (0x100) reads as false. Writing the record again then drops parent_id and
    // deleted, which are back at their unwritten values.
    const Group g = ReadBack<Group>(R"({"id":5,"parent_id":-1,"grants":true,"level":2.7,"deleted":256})");
    EXPECT_EQ(g.id, 5);
    EXPECT_EQ(g.parent_id, -1);
    EXPECT_EQ(g.grants, 1u);
    EXPECT_EQ(g.level, 2);
    EXPECT_FALSE(g.deleted);
    EXPECT_EQ(g.Serialize(), R"({"id":5,"grants":1,"level":2})");

    ExpectMissingId<Group>(R"({"tag":"x"})");
    ExpectTypeError<Group>(R"({"id":1,"tag":5})");
    // id and owner_id refuse booleans, whereas grants above accepts true as 1.
    ExpectTypeError<Group>(R"({"id":true})");
    ExpectTypeError<Group>(R"({"id":1,"owner_id":false})");
    ExpectTypeError<Group>(R"({"id":null})");
}

TEST(Member, GoldenTexts)
{
    // The flag alone decides whether the avatar is written, so an empty avatar with the flag set
    // still appears as "avatar":"". This keeps an avatar that was emptied distinct from one that
    // was not mentioned.
    Member avatarCleared(4);
    avatarCleared.has_avatar = true;
    // An undefined type and a negative last_seen are both left out of the text. Reading that text
    // would give the default type 1 again, so this record is absent from the round trip at the end
    // of the test.
    Member noType(2);
    noType.type = MemberType::Undefined;
    noType.last_seen = -5;
    const struct {
        Member m;
        const char* text;
    } cases[] = {
        {Member(), R"({"id":0,"type":1})"},
        {Member(5, MemberState::Online), R"({"id":5,"type":1,"state":2})"},
        {Member(6, true), R"({"id":6,"type":1,"deleted":1})"},
        {Member(8, "Ann"), R"({"id":8,"type":1,"name":"Ann"})"},
        {avatarCleared, R"({"id":4,"type":1,"avatar":""})"},
        {noType, R"({"id":2})"},
        {Member(1, MemberState::Offline, "l", "n", "42", {Group(3, false), Group(4, false)}, 7),
         R"({"id":1,"type":1,"state":1,"login":"l","name":"n","number":"42","groups":[{"id":3},{"id":4}],"grants":7})"},
        {FullMember(),
         "{\"id\":9,\"type\":2,\"state\":3,\"last_seen\":1700000000,\"login\":\"jdoe\",\"name\":\"J\xc3\xa9r\xc3\xb4me "
         "\\\"JD\\\"\",\"number\":\"1001\",\"position\":\"Lead\",\"phone\":\"+1 555\",\"email\":\"j@example.org\","
         "\"bio\":\"line1\\nline2\\ttab\",\"birth_date\":\"1990-01-01\",\"gender\":\"x\",\"digital_footprint\":\"fp\","
         "\"groups\":[{\"id\":3},{\"id\":12,\"parent_id\":3,\"tag\":\"sales \\\"eu\\\"\",\"name\":\"Sales\\/EU\","
         "\"owner_id\":44,\"grants\":2,\"level\":1,\"deleted\":1}],\"icon\":\"icon\","
         "\"avatar\":\"data:image\\/png;base64,AAA=\",\"avatar_hash\":\"ffffffffffffffffffffffffffffffffffffffffffffff"
         "ffffffffffffffffff\",\"max_input_bitrate\":1500,\"order\":4,\"has_camera\":1,\"has_demonstration\":1,"
         "\"grants\":7168}"},
    };
    std::vector<std::string> texts;
    for (const auto& c : cases) {
        EXPECT_EQ(c.m.Serialize(), c.text);
        texts.push_back(c.m.Serialize());
    }
    EXPECT_TRUE(NotJson(texts).empty());

    // Written texts read back into equal records (the avatar flag is implied by a written avatar).
    for (const Member& m : {Member(), Member(5, MemberState::Online), avatarCleared, FullMember()})
        EXPECT_EQ(ReadBack<Member>(m.Serialize()), m) << m.Serialize();
}

TEST(Member, GroupsOfAMemberCardNeverCarryTheirPassword)
{
    Member m(1, MemberState::Online, "l", "n", "", {FullGroup()});
    // Both the key and the start of its value are searched for, so the password would also be
    // noticed under another key.
    const std::string text = m.Serialize();
    EXPECT_EQ(text.find("password"), std::string::npos) << text;
    EXPECT_EQ(text.find("pw"), std::string::npos) << text;
    // The group record itself still writes it (a client's group_update_request carries one).
    EXPECT_NE(FullGroup().Serialize().find(R"("password":"pw\\d")"), std::string::npos);
}

TEST(Member, FullConstructorSetsTheAvatarFlagOnlyForAnAvatar)
{
    // has_avatar is not a constructor argument but follows from the avatar text: "img" sets it and
    // an empty string does not. To send an empty avatar, the flag has to be set by hand
    // afterwards.
    const Member with(1, MemberType::Ordinary, MemberState::InConference, "", "", "", {}, "", "img", 0, 0, false,
                      false, false, 0, false);
    EXPECT_TRUE(with.has_avatar);
    EXPECT_EQ(with.Serialize(), R"({"id":1,"type":1,"state":3,"avatar":"img"})");
    const Member without(1, MemberType::Ordinary, MemberState::InConference, "", "", "", {}, "", "", 0, 0, false,
                         false, false, 0, false);
    EXPECT_FALSE(without.has_avatar);
    EXPECT_EQ(without.Serialize(), R"({"id":1,"type":1,"state":3})");
}

TEST(Member, ReadingRules)
{
    // One text mixes the conversions: the id 3.9 is cut to 3, type true becomes 1, has_microphone
    // 256 loses all its low 8 bits and turns false, and grants -1 wraps to the largest 32-bit
    // value.
    Member m = ReadBack<Member>(
        R"({"id":3.9,"type":true,"state":2,"avatar":"","groups":null,"has_camera":7,"has_microphone":256,"has_demonstration":false,"grants":-1})");
    EXPECT_EQ(m.id, 3);
    EXPECT_EQ(m.type, MemberType::Ordinary);
    EXPECT_EQ(m.state, MemberState::Online);
    // The presence of the key sets the flag, even with an empty string, which is why the text
    // written below still contains the avatar.
    EXPECT_TRUE(m.has_avatar);
    EXPECT_TRUE(m.groups.empty());
    EXPECT_TRUE(m.has_camera);
    EXPECT_FALSE(m.has_microphone);
    EXPECT_FALSE(m.has_demonstration);
    EXPECT_EQ(m.grants, 0xFFFFFFFFu);
    EXPECT_EQ(m.Serialize(), R"({"id":3,"type":1,"state":2,"avatar":"","has_camera":1,"grants":4294967295})");

    // "groups" walked as the library iterates it: an object's values, a single object as itself.
    m = ReadBack<Member>(R"({"id":1,"groups":{"b":{"id":2},"a":{"id":1}}})");
    // Values arrive in key order, so "a" with id 1 comes first although the text has "b" first.
    // The size is asserted before indexing.
    ASSERT_EQ(m.groups.size(), 2u);
    EXPECT_EQ(m.groups[0].id, 1);
    EXPECT_EQ(m.groups[1].id, 2);
    m = ReadBack<Member>(R"({"id":1,"groups":[{"id":5}]})");
    ASSERT_EQ(m.groups.size(), 1u);

    for (const char* text : {R"({"id":1,"has_camera":true})", R"({"id":1,"has_camera":1})",
                             R"({"id":1,"has_camera":7})"})
        EXPECT_TRUE(ReadBack<Member>(text).has_camera) << text;
    for (const char* text : {R"({"id":1,"has_camera":0})", R"({"id":1,"has_camera":false})",
                             R"({"id":1,"has_camera":256})"})
        EXPECT_FALSE(ReadBack<Member>(text).has_camera) << text;
}

TEST(Member, ReadingFailuresRaise)
{
    ExpectMissingId<Member>(R"({"name":"x"})");
    ExpectTypeError<Member>(R"({"id":1,"login":5})");
    // The library iterates a plain number as a single element, so the 5 is itself tried as a group
    // and fails for not being an object.
    ExpectTypeError<Member>(R"({"id":1,"groups":5})");
    ExpectTypeError<Member>(R"({"id":1,"groups":[{"id":1},"x"]})");
    ExpectTypeError<Member>(R"({"id":1,"last_seen":true})");
    ExpectTypeError<Member>(R"({"id":1,"avatar":null})");
    ExpectTypeError<Member>(R"({"id":1,"has_camera":"1"})");
    // The outer id is present, so the missing key is that of the nested group: one bad group makes
    // the whole member fail.
    ExpectMissingId<Member>(R"({"id":1,"groups":[{"tag":"no id"}]})");
}

TEST(Conference, GoldenTexts)
{
    // The numbers differ in form from the expected text: 0x100010 is 1048592 and 0x3E is 62, bits
    // 1 to 5. The duration is the largest unsigned 32-bit value, so it would turn negative if
    // written as signed.
    Conference full(21, "room \"1\"", "Board/Room", "line\nbreak", "Founder", -7, ConferenceType::Symmetric, 0x100010,
                    4294967295u, {Member(5, MemberState::Online), Member(6, true)}, true, true, true);
    full.avatar = "av";
    full.schedule_time = 1700000000;
    full.schedule_week_days = 0x3E;
    full.schedule_duration = 3600;
    full.schedule_soon_time = 1700003600;
    full.schedule_clear = true;
    full.participants_count = 3;
    // avatar, participants_count and members are written even when empty or zero, unlike the other
    // fields, which vanish at their defaults. The first row shows the smallest possible text.
    const struct {
        Conference c;
        const char* text;
    } cases[] = {
        {Conference(), R"({"id":0,"avatar":"","participants_count":0,"members":[]})"},
        {Conference(15, true), R"({"id":15,"avatar":"","participants_count":0,"deleted":1,"members":[]})"},
        {Conference("t"), R"({"id":0,"tag":"t","avatar":"","participants_count":0,"members":[]})"},
        {full,
         R"({"id":21,"tag":"room \"1\"","name":"Board\/Room","descr":"line\nbreak","avatar":"av","founder":"Founder","founder_id":-7,"type":1,"grants":1048592,"duration":4294967295,"schedule_time":1700000000,"schedule_week_days":62,"schedule_duration":3600,"schedule_soon_time":1700003600,"schedule_clear":1,"participants_count":3,"connect_members":1,"temp":1,"deleted":1,"members":[{"id":5,"type":1,"state":2},{"id":6,"type":1,"deleted":1}]})"},
    };
    std::vector<std::string> texts;
    for (const auto& c : cases) {
        EXPECT_EQ(c.c.Serialize(), c.text);
        EXPECT_EQ(ReadBack<Conference>(c.text), c.c) << c.text;
        texts.push_back(c.c.Serialize());
    }
    EXPECT_TRUE(NotJson(texts).empty());

    // Clear has to bring back every compared field, so a record with all fields set is compared
    // with a new one. temp is also checked by itself, which holds whether or not the equality
    // operator looks at it.
    full.Clear();
    EXPECT_EQ(full, Conference());
    EXPECT_FALSE(full.temp);
}

TEST(Conference, ReadingRules)
{
    // Only the id is required. The keys that are always written, such as members, may be missing
    // when reading.
    Conference c = ReadBack<Conference>(R"({"id":4})");
    EXPECT_EQ(c, Conference(4));

    for (const char* v : {"true", "1", "256"})
        EXPECT_TRUE(ReadBack<Conference>(std::string(R"({"id":1,"connect_members":)") + v + "}").connect_members) << v;
    for (const char* v : {"false", "0"})
        EXPECT_FALSE(ReadBack<Conference>(std::string(R"({"id":1,"connect_members":)") + v + "}").connect_members);

    // The week days accept a boolean, and 4294967297, which is 2^32 + 1, leaves a duration of 1.
    // The type is stored as the number received, without being replaced by a default.
    c = ReadBack<Conference>(R"({"id":1,"schedule_week_days":true,"duration":4294967297,"type":3,"members":null})");
    EXPECT_EQ(c.schedule_week_days, 1u);
    EXPECT_EQ(c.duration, 1u);  // read through 32 bits
    EXPECT_EQ(static_cast<int>(c.type), 3);
    EXPECT_TRUE(c.members.empty());

    // As with a member's groups, an object stands in for the array: its key "any" is ignored and
    // its value becomes the member.
    c = ReadBack<Conference>(R"({"id":1,"members":{"any":{"id":8,"state":3}}})");
    ASSERT_EQ(c.members.size(), 1u);
    EXPECT_EQ(c.members[0].id, 8);

    ExpectMissingId<Conference>(R"({"tag":"x"})");
    // The two schedule times refuse booleans, although schedule_week_days takes true as 1.
    ExpectTypeError<Conference>(R"({"id":1,"schedule_time":true})");
    ExpectTypeError<Conference>(R"({"id":1,"schedule_soon_time":false})");
    ExpectTypeError<Conference>(R"({"id":1,"name":1})");
    try {
        Conference bad;
        // The message speaks of an object, not an array, because the 5 is walked as a single
        // element and fails when read as a member.
        bad.Parse(Obj(R"({"id":1,"tag":"kept","members":5})"));
        ADD_FAILURE();
    } catch (const Json::type_error& e) {
        EXPECT_NE(std::string(e.what()).find("type must be object, but is number"), std::string::npos);
    }
}

TEST(Conference, ParseKeepsWhatWasReadBeforeAFailure)
{
    // Members are read in key order; "type" comes after "tag".
    Conference c;
    // Parse fills the record in place and does not undo anything when it throws. "id" and "tag"
    // sort before "type", so both are already stored when the text "x" is refused; after a failure
    // the record is a mixture of new and old values.
    EXPECT_THROW(c.Parse(Obj(R"({"id":9,"tag":"t","type":"x"})")), Json::type_error);
    EXPECT_EQ(c.id, 9);
    EXPECT_EQ(c.tag, "t");
}
