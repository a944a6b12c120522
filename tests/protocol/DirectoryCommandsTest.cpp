// Directory commands: contacts and groups.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ProtoTestSupport.h"
#include "protocol/CmdContacts.h"
#include "protocol/CmdGroups.h"

using namespace prototest;
using namespace Proto;

// Fields at their default are left out, so an empty command writes just its members array, which
// is present even with no entries.
TEST(ContactList, GoldenTexts)
{
    std::vector<std::string> texts;
    Golden(CONTACT_LIST::Command(), R"({"contact_list":{"members":[]}})", texts);
    // Flags are written as 1, not true, and ByNumber is written as 2. The second member is built
    // from an id and the deleted flag, so its text carries no state, login or name; the group
    // inside the first member shrinks to its id.
    Golden(CONTACT_LIST::Command(CONTACT_LIST::SortType::ByNumber, true,
                                 {Member(1, MemberState::Online, "a", "A", "100", {Group(3, false)}),
                                  Member(2, true)}),
           R"({"contact_list":{"sort_type":2,"show_numbers":1,"members":[{"id":1,"type":1,"state":2,"login":"a","name":"A","number":"100","groups":[{"id":3}]},{"id":2,"type":1,"deleted":1}]}})",
           texts);
    Golden(CONTACT_LIST::Command({Member(5, "Zoë")}), R"({"contact_list":{"members":[{"id":5,"type":1,"name":"Zoë"}]}})",
           texts);
    // Comparing with an empty vector, rather than testing for emptiness, makes a failure print the
    // texts that did not pass as JSON.
    EXPECT_EQ(NotJson(texts), std::vector<std::string>{});
}

TEST(ContactList, ReadingRules)
{
    // A flag may come as a boolean or a number, and a number need not be 1: 7 reads as true as
    // well.
    for (const char* v : {"true", "1", "7"})
        EXPECT_TRUE(Parsed<CONTACT_LIST::Command>(std::string(R"({"contact_list":{"members":[],"show_numbers":)") + v +
                                                  "}}")
                        .show_numbers);
    for (const char* v : {"false", "0"})
        EXPECT_FALSE(Parsed<CONTACT_LIST::Command>(std::string(R"({"contact_list":{"members":[],"show_numbers":)") +
                                                   v + "}}")
                         .show_numbers);
    // A null list counts as empty, while a list that is missing altogether raises, as checked
    // below.
    EXPECT_TRUE(Parsed<CONTACT_LIST::Command>(R"({"contact_list":{"members":null}})").members.empty());
    // An object given in place of the array is read through its values: the key k is dropped and
    // its value becomes member 0.
    EXPECT_EQ(Parsed<CONTACT_LIST::Command>(R"({"contact_list":{"members":{"k":{"id":4}}}})").members.at(0).id, 4);

    CONTACT_LIST::Command bad;
    // members is the required key here; having the two optional ones does not help.
    EXPECT_THROW(bad.Parse(R"({"contact_list":{"sort_type":1,"show_numbers":1}})"), std::out_of_range);
    // The element 5 is a number, so it cannot be turned into a member object and the library
    // raises its type error.
    EXPECT_THROW(bad.Parse(R"({"contact_list":{"members":[5]}})"), Json::type_error);
    // Within a member the id is required, even when other fields are there.
    EXPECT_THROW(bad.Parse(R"({"contact_list":{"members":[{"name":"no id"}]}})"), std::out_of_range);
}

TEST(SearchContact, QueryAndAvatarHashes)
{
    // Only the length matters to this test: 64 characters are accepted, and h.substr(1) below
    // gives the 63 that are not.
    const std::string h(64, '0');
    std::vector<std::string> texts;
    // query is written even when empty, but avatar_hashes is left out when it has no entries.
    Golden(SEARCH_CONTACT::Command(), R"({"search_contact":{"query":""}})", texts);
    Golden(SEARCH_CONTACT::Command(SEARCH_CONTACT::UPDATE_QUERY), R"({"search_contact":{"query":"==UPDATE=="}})", texts);
    // The slash is escaped as \/, and the numeric key 9 becomes a string because JSON object keys
    // are strings.
    Golden(SEARCH_CONTACT::Command("a/b", {{9, h}}),
           R"({"search_contact":{"query":"a\/b","avatar_hashes":{"9":")" + h + R"("}}})", texts);
    EXPECT_EQ(NotJson(texts), std::vector<std::string>{});

    // Five entries go in and one comes out. The keys 0 and -3 are not positive, 6 has a
    // 63-character hash and 7 has a number for a hash. Such entries are dropped without an
    // exception, so one bad entry does not cost the others.
    auto c = Parsed<SEARCH_CONTACT::Command>(R"({"search_contact":{"avatar_hashes":{"5":")" + h + R"(","0":")" + h +
                                             R"(","-3":")" + h + R"(","6":")" + h.substr(1) + R"(","7":1}}})");
    EXPECT_TRUE(c.query.empty());
    ASSERT_EQ(c.avatar_hashes.size(), 1u);
    EXPECT_EQ(c.avatar_hashes.at(5), h);
    // A payload that is not an object leaves the defaults in place instead of raising.
    EXPECT_TRUE(Parsed<SEARCH_CONTACT::Command>(R"({"search_contact":"q"})").query.empty());

    SEARCH_CONTACT::Command bad;
    // A missing query is fine, but a query of the wrong type is not.
    EXPECT_THROW(bad.Parse(R"({"search_contact":{"query":1}})"), Json::type_error);
}

TEST(ContactsUpdateAndContactState, GoldenTextsAndReading)
{
    std::vector<std::string> texts;
    Golden(CONTACTS_UPDATE::Command(CONTACTS_UPDATE::Action::Add, 42), R"({"contacts_update":{"action":1,"client_id":42}})",
           texts);
    // Both fields are written at their defaults too; an unset client_id is -1, not 0.
    Golden(CONTACTS_UPDATE::Command(), R"({"contacts_update":{"action":0,"client_id":-1}})", texts);
    Golden(CHANGE_CONTACT_STATE::Command(7, MemberState::Online, 1700000000),
           R"({"change_contact_state":{"id":7,"state":2,"last_seen":1700000000}})", texts);
    // A last_seen of 0 means there is nothing to write, so the key disappears, while id and state
    // stay.
    Golden(CHANGE_CONTACT_STATE::Command(7, MemberState::Offline, 0), R"({"change_contact_state":{"id":7,"state":1}})",
           texts);
    EXPECT_EQ(NotJson(texts), std::vector<std::string>{});

    // The action is cut to 32 bits after the fraction is dropped: 4294967298.5 becomes 4294967298,
    // which is 4294967296 + 2, so 2 remains. The client_id is twice 4294967296 and comes through
    // whole because it is a 64-bit field.
    auto u = Parsed<CONTACTS_UPDATE::Command>(R"({"contacts_update":{"action":4294967298.5,"client_id":8589934592}})");
    EXPECT_EQ(static_cast<std::uint32_t>(u.action), 2u);
    EXPECT_EQ(u.client_id, 8589934592);
    EXPECT_EQ(Parsed<CONTACTS_UPDATE::Command>(R"({"contacts_update":{"client_id":-9}})").client_id, -9);
    // With a bare number as payload nothing is read, so client_id keeps its default of -1.
    EXPECT_EQ(Parsed<CONTACTS_UPDATE::Command>(R"({"contacts_update":7})").client_id, -1);
    CONTACTS_UPDATE::Command bad;
    // The 64-bit field refuses a boolean, and the action refuses a number given as a string.
    EXPECT_THROW(bad.Parse(R"({"contacts_update":{"client_id":true}})"), Json::type_error);
    EXPECT_THROW(bad.Parse(R"({"contacts_update":{"action":"1"}})"), Json::type_error);
}

TEST(GroupList, GoldenTextsWithoutPasswords)
{
    std::vector<std::string> texts;
    // The payload is the array itself, with no object around it.
    Golden(GROUP_LIST::Command(), R"({"group_list":[]})", texts);
    // parent_id and level are written even at 0, since the first group is a root at level 0. An
    // empty tag, an owner_id of -1 and grants of 0 are left out, as the same group shows.
    Golden(GROUP_LIST::Command({Group(1, 0, "", "Контакты компании", -1, "", 0, 0, false), Group(2, 1, "t", "n", 9, "", 2, 1, false)}),
           R"({"group_list":[{"id":1,"parent_id":0,"name":"Контакты компании","level":0},{"id":2,"parent_id":1,"tag":"t","name":"n","owner_id":9,"grants":2,"level":1}]})",
           texts);
    EXPECT_EQ(NotJson(texts), std::vector<std::string>{});

    // A group's join password never leaves the server in a group list.
    const GROUP_LIST::Command withPassword({Group(4, 0, "club", "Club", 1, "join-secret", 1, 0, false)});
    // The whole text is compared, so a password under any key name would fail the test, not only
    // one called password.
    EXPECT_EQ(withPassword.Serialize(), R"({"group_list":[{"id":4,"parent_id":0,"tag":"club","name":"Club","owner_id":1,"grants":1,"level":0}]})");

    // The key x is ignored and its value is read as a group, the same reading that members gets in
    // a contact list.
    EXPECT_EQ(Parsed<GROUP_LIST::Command>(R"({"group_list":{"x":{"id":3}}})").groups.at(0).id, 3);
    GROUP_LIST::Command bad;
    EXPECT_THROW(bad.Parse(R"({"group_list":{"id":3}})"), Json::type_error);  // an object's values are read
    EXPECT_THROW(bad.Parse(R"({"group_list":[1]})"), Json::type_error);
}

TEST(GroupUpdate, RequestAndResponse)
{
    using GROUP_UPDATE_RESPONSE::Result;
    std::vector<std::string> texts;
    // Here the password is written, unlike in a group list. The group is built from tag and
    // password alone, so its id is 0, and that 0 still appears because id is a required key on
    // reading.
    Golden(GROUP_UPDATE_REQUEST::Command(GROUP_UPDATE_REQUEST::Action::Join, Group("club", "pw")),
           R"({"group_update_request":{"action":4,"group":{"id":0,"tag":"club","password":"pw"}}})", texts);
    Golden(GROUP_UPDATE_RESPONSE::Command(Result::GroupNotFound), R"({"group_update_response":{"result":2}})", texts);
    // An id of 0 passed explicitly is written, while the constructor taking only a result leaves
    // the key out. Zero is therefore not the mark of an absent id.
    Golden(GROUP_UPDATE_RESPONSE::Command(0, Result::Success), R"({"group_update_response":{"id":0,"result":1}})",
           texts);
    Golden(GROUP_UPDATE_RESPONSE::Command(12, Result::Success), R"({"group_update_response":{"id":12,"result":1}})",
           texts);
    EXPECT_EQ(NotJson(texts), std::vector<std::string>{});

    auto r = Parsed<GROUP_UPDATE_REQUEST::Command>(R"({"group_update_request":{"action":2,"group":{"id":1}}})");
    EXPECT_EQ(static_cast<int>(r.action), 2);
    // A missing action is accepted and reads as Undefined, so a handler has to expect that value.
    r = Parsed<GROUP_UPDATE_REQUEST::Command>(R"({"group_update_request":{"group":{"id":1,"tag":"t"}}})");
    EXPECT_EQ(r.action, GROUP_UPDATE_REQUEST::Action::Undefined);
    EXPECT_EQ(r.group.tag, "t");

    GROUP_UPDATE_REQUEST::Command bad;
    // group is required even though action is not.
    EXPECT_THROW(bad.Parse(R"({"group_update_request":{"action":4}})"), std::out_of_range);
    EXPECT_THROW(bad.Parse(R"({"group_update_request":{"action":4,"group":"club"}})"), Json::type_error);
    // A tag does not replace the id: a group object without id raises, so a join by tag must still
    // send one, such as the 0 written above.
    EXPECT_THROW(bad.Parse(R"({"group_update_request":{"action":4,"group":{"tag":"club"}}})"), std::out_of_range);
    GROUP_UPDATE_RESPONSE::Command badResponse;
    // The id in a response refuses booleans as well.
    EXPECT_THROW(badResponse.Parse(R"({"group_update_response":{"id":true}})"), Json::type_error);
}
