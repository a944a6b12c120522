// The reading and writing rules every command record shares, checked over all of them at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ProtoTestSupport.h"
#include "protocol/CmdBlobs.h"
#include "protocol/CmdCall.h"
#include "protocol/CmdChangeServer.h"
#include "protocol/CmdConferenceJoin.h"
#include "protocol/CmdConnectRequest.h"
#include "protocol/CmdConnectResponse.h"
#include "protocol/CmdContacts.h"
#include "protocol/CmdGroups.h"
#include "protocol/CmdInvitations.h"
#include "protocol/CmdPushSubscription.h"
#include "protocol/CmdSetMaxBitrate.h"
#include "protocol/CmdSsoNegotiate.h"
#include "protocol/CmdUpdateGrants.h"
#include "protocol/CmdUserUpdate.h"
#include "protocol/CommandType.h"

using namespace prototest;
using Proto::CommandType;

namespace {

// How a record treats failures beyond a malformed text.
enum class Kind {
    Standard,     // only the parse error is caught
    NeedsMember,  // as Standard, and one member of the payload is required
    CatchesAll,   // every failure is logged and gives false (single sign-on)
    Push,         // every failure is logged and gives false; the payload must be an object
    BareName,     // disconnect_from_conference: true only for an object holding the name
};

// Hides the concrete command type behind functions, so that unrelated record types fit in one
// vector and run through the same loops. Each call works on a new record, so nothing read from one
// text carries over to the next.
struct Rec {
    std::string name;
    CommandType number;
    Kind kind;
    // Passes on the result of Parse and lets its exceptions through; Attempt sorts them out.
    std::function<bool(std::string_view)> parse;
    std::function<std::string()> write_default;
    std::function<bool(std::string_view)> reads_back_default;  // parses the text into a default-equal record
};

// Needs a type with a default constructor, Parse, Serialize and operator==. The lambdas capture
// nothing, so a Rec can be copied freely and has no record to keep alive.
template <class C>
Rec Record(std::string_view name, CommandType number, Kind kind = Kind::Standard)
{
    return Rec{std::string(name), number, kind, [](std::string_view text) { C c; return c.Parse(text); },
               [] { return C().Serialize(); },
               [](std::string_view text) {
                   C c;
                   return c.Parse(text) && c == C();
               }};
}

// The list is kept by hand: a record is covered by the two tests below only once it has an entry
// here. The kind must be given when the record does more than catch the parse error, since it
// decides which outcomes are expected.
std::vector<Rec> AllRecords()
{
    using namespace Proto;
    using K = Kind;
    return {
        Record<CONNECT_REQUEST::Command>(CONNECT_REQUEST::NAME, CommandType::ConnectRequest),
        Record<CONNECT_RESPONSE::Command>(CONNECT_RESPONSE::NAME, CommandType::ConnectResponse),
        Record<SSO_NEGOTIATE_REQUEST::Command>(SSO_NEGOTIATE_REQUEST::NAME, CommandType::SsoNegotiateRequest,
                                               K::CatchesAll),
        Record<SSO_NEGOTIATE_RESPONSE::Command>(SSO_NEGOTIATE_RESPONSE::NAME, CommandType::SsoNegotiateResponse,
                                                K::CatchesAll),
        Record<CHANGE_SERVER::Command>(CHANGE_SERVER::NAME, CommandType::ChangeServer),
        Record<SET_MAX_BITRATE::Command>(SET_MAX_BITRATE::NAME, CommandType::SetMaxBitrate),
        Record<UPDATE_GRANTS::Command>(UPDATE_GRANTS::NAME, CommandType::UpdateGrants),
        Record<CONTACT_LIST::Command>(CONTACT_LIST::NAME, CommandType::ContactList, K::NeedsMember),
        Record<SEARCH_CONTACT::Command>(SEARCH_CONTACT::NAME, CommandType::SearchContact),
        Record<CONTACTS_UPDATE::Command>(CONTACTS_UPDATE::NAME, CommandType::ContactsUpdate),
        Record<CHANGE_CONTACT_STATE::Command>(CHANGE_CONTACT_STATE::NAME, CommandType::ChangeContactState),
        Record<GROUP_LIST::Command>(GROUP_LIST::NAME, CommandType::GroupList),
        Record<GROUP_UPDATE_REQUEST::Command>(GROUP_UPDATE_REQUEST::NAME, CommandType::GroupUpdateRequest,
                                              K::NeedsMember),
        Record<GROUP_UPDATE_RESPONSE::Command>(GROUP_UPDATE_RESPONSE::NAME, CommandType::GroupUpdateResponse),
        Record<USER_UPDATE_REQUEST::Command>(USER_UPDATE_REQUEST::NAME, CommandType::UserUpdateRequest,
                                             K::NeedsMember),
        Record<USER_UPDATE_RESPONSE::Command>(USER_UPDATE_RESPONSE::NAME, CommandType::UserUpdateResponse),
        Record<PUSH_SUBSCRIPTION_UPDATE::Command>(PUSH_SUBSCRIPTION_UPDATE::NAME, CommandType::PushSubscriptionUpdate,
                                                  K::Push),
        Record<CONNECT_TO_CONFERENCE_REQUEST::Command>(CONNECT_TO_CONFERENCE_REQUEST::NAME,
                                                       CommandType::ConnectToConferenceRequest),
        Record<CONNECT_TO_CONFERENCE_RESPONSE::Command>(CONNECT_TO_CONFERENCE_RESPONSE::NAME,
                                                        CommandType::ConnectToConferenceResponse),
        Record<DISCONNECT_FROM_CONFERENCE::Command>(DISCONNECT_FROM_CONFERENCE::NAME,
                                                    CommandType::DisconnectFromConference, K::BareName),
        Record<CREATE_TEMP_CONFERENCE::Command>(CREATE_TEMP_CONFERENCE::NAME, CommandType::CreateTempConference),
        Record<SEND_CONNECT_TO_CONFERENCE::Command>(SEND_CONNECT_TO_CONFERENCE::NAME,
                                                    CommandType::SendConnectToConference),
        Record<SCHEDULE_CONNECT::Command>(SCHEDULE_CONNECT::NAME, CommandType::ScheduleConnect),
        Record<CALL_REQUEST::Command>(CALL_REQUEST::NAME, CommandType::CallRequest),
        Record<CALL_RESPONSE::Command>(CALL_RESPONSE::NAME, CommandType::CallResponse),
        Record<DELIVERY_BLOBS::Command>(DELIVERY_BLOBS::NAME, CommandType::DeliveryBlobs),
        Record<LOAD_BLOBS::Command>(LOAD_BLOBS::NAME, CommandType::LoadBlobs),
    };
}

// The ways a Parse call can end: the first two are return values, the other two are exceptions.
enum class Outcome { True, False, TypeError, KeyNotFound };

const char* ToText(Outcome o)
{
    switch (o) {
    case Outcome::True: return "true";
    case Outcome::False: return "false";
    case Outcome::TypeError: return "type error";
    case Outcome::KeyNotFound: return "key not found";
    }
    // Reached only for a value that is none of the enumerators. Without a default label the
    // compiler can warn when a new one is not handled.
    return "?";
}

// Turns return values and the two expected exceptions into one comparable value. The two exception
// types are unrelated, so the order of the handlers does not matter. Any other exception passes
// through and fails the test.
Outcome Attempt(const Rec& r, const std::string& text)
{
    try {
        return r.parse(text) ? Outcome::True : Outcome::False;
    } catch (const Json::type_error&) {
        return Outcome::TypeError;
    } catch (const std::out_of_range& e) {
        // The exact message is part of the check, including its two spaces. EXPECT is required
        // here because the ASSERT macros work only in functions that return void.
        EXPECT_STREQ(e.what(), "map::at:  key not found");
        return Outcome::KeyNotFound;
    }
}

std::string Upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

}  // namespace

TEST(CommonReading, EveryRecordNamesItsCommandAndWritesItsDefaultReadably)
{
    std::vector<std::string> json;
    for (const auto& r : AllRecords()) {
        SCOPED_TRACE(r.name);
        // Ties together the record's NAME, its command number and the library's name table. The
        // next check does the same for the written text.
        EXPECT_EQ(Proto::GetCommandName(r.number), r.name);
        const std::string text = r.write_default();
        EXPECT_EQ(Proto::GetCommandType(text), r.number) << text;
        // The skip comes after the classification check, so the bare name still has to be
        // recognised by GetCommandType.
        if (r.kind == Kind::BareName)
            continue;  // deliberately not JSON
        // Collected so that one NotJson call after the loop can check all texts together.
        json.push_back(text);
        if (r.kind != Kind::Push) {  // reading fills in the provider
            // Members left out when writing must read back as the same defaults, otherwise the two
            // records would differ.
            EXPECT_TRUE(r.reads_back_default(text)) << text;
        }
    }
    EXPECT_EQ(NotJson(json), std::vector<std::string>{});
}

TEST(CommonReading, FailureModesOfEveryRecord)
{
    // Discards what earlier tests logged, as the checks below expect only lines from their own
    // calls.
    TakeErrorLog();
    for (const auto& r : AllRecords()) {
        SCOPED_TRACE(r.name);
        const std::string q = "\"" + r.name + "\"";
        // These two kinds turn every failure into a log line and false, so no exception may leave
        // their Parse.
        const bool catches = r.kind == Kind::CatchesAll || r.kind == Kind::Push;

        // A malformed text (here: a trailing character) is logged with the wire name; false.
        EXPECT_EQ(Attempt(r, "{" + q + ":{}} x"), Outcome::False);
        // Taking the log also empties it, so the rows below start with a clean one.
        const std::string log = TakeErrorLog();
        EXPECT_NE(log.find("critical proto::" + r.name + " :: "), std::string::npos) << log;
        // The log line has three forms: CatchesAll says "parse error" with the byte, Push gives
        // only the message without a byte, and all other records give "error parse json" with the
        // byte.
        const char* expected_line = r.kind == Kind::CatchesAll ? " :: parse error (byte:"
                                    : r.kind == Kind::Push     ? " :: error parse json (what: "
                                                               : " :: error parse json (byte: ";
        EXPECT_NE(log.find(expected_line), std::string::npos) << log;

        // Each row states the outcome for a Standard record; the loop below adapts it to the other
        // kinds.
        struct Row {
            std::string text;
            Outcome standard;  // what a record that catches only the parse error does
        };
        const Row rows[] = {
            {"[" + q + "]", Outcome::TypeError},                    // the top level is no object
            {"{\"other\":{}}", Outcome::KeyNotFound},               // no wire name
            {"{" + Upper(q) + ":{}}", Outcome::KeyNotFound},        // the key keeps its letter case
            {"{\"x\":1," + q + ":{},\"y\":[]}", Outcome::True},      // other members are ignored
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.text);
            Outcome expected = row.standard;
            // An empty payload lacks the required member, so success becomes KeyNotFound. For
            // contact_list the last row changes from True to KeyNotFound and stays there, since
            // that record does not catch it.
            if (r.kind == Kind::NeedsMember && expected == Outcome::True)
                expected = Outcome::KeyNotFound;
            // Records that catch, and the bare name, report false where a Standard record throws.
            // For push_subscription_update the row without a wire name goes from KeyNotFound to
            // False, while the last row stays True.
            if ((catches || r.kind == Kind::BareName) && expected != Outcome::True)
                expected = Outcome::False;
            const Outcome got = Attempt(r, row.text);
            EXPECT_EQ(got, expected) << ToText(got) << " instead of " << ToText(expected);
            const std::string failure_log = TakeErrorLog();
            // A line is expected only when a catching record fails. The bare name also returns
            // false, but silently, and a thrown exception leaves nothing in the log.
            EXPECT_EQ(failure_log.empty(), !(catches && expected == Outcome::False)) << failure_log;
        }

        // A null payload reads nothing: every field keeps its default, except where a member is
        // required or the payload must be an object.
        Outcome null_payload = Outcome::True;
        // Looking up a member in null is a type error, unlike the empty object above, where the
        // key is merely missing.
        if (r.kind == Kind::NeedsMember)
            null_payload = Outcome::TypeError;
        if (r.kind == Kind::Push)
            null_payload = Outcome::False;
        EXPECT_EQ(Attempt(r, "{" + q + ":null}"), null_payload);
        // Drops the line a Push record has just logged, so that the next record's first check sees
        // only its own.
        TakeErrorLog();
    }
}
