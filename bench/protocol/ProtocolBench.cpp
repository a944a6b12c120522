// Reading and writing the common client messages, against the JSON library alone.
//
// Targets: reading a message costs at most 1.3 times a bare nlohmann::json::parse of the same
// text (BM_Read_X / BM_BareParse_X); writing a contact_list of 500 members is at least 3 times
// faster than building and dumping the same JSON with the library (BM_LibraryWrite_ContactList500
// / BM_Write_ContactList500).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/CmdConferenceJoin.h"
#include "protocol/CmdConnectRequest.h"
#include "protocol/CmdContacts.h"
#include "protocol/Conference.h"
#include "protocol/detail/Wire.h"

namespace {

using Json = nlohmann::json;
namespace d = Proto::detail;

// Makes a repeatable 64-digit hex string. For seed 1 the first indexes are 31 % 16 = 15, 38 % 16 =
// 6 and 45 % 16 = 13, so it starts "f6d". Seeds 16 apart give the same string. The seed must not
// be negative, or the remainder could index before the table.
std::string Digest(int seed)
{
    static const char kHex[] = "0123456789abcdef";
    std::string s(64, '0');
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = kHex[(seed * 31 + static_cast<int>(i) * 7) % 16];
    return s;
}

Proto::CONNECT_REQUEST::Command MakeConnectRequest()
{
    Proto::CONNECT_REQUEST::Command c(Proto::CONNECT_REQUEST::ClientType{2}, Proto::CONNECT_REQUEST::ChannelType::Control,
                                      612, "Windows 10.0.19045 x64; client 6.12.3", "j.doe@example.org",
                                      "correct horse battery staple", "", "5f1c0a7e-9b1d-4c55-a0e4-2f8f3c9d7b11");
    // Twenty entries, keyed 1001 to 1020, give the message a map to read and write besides its
    // plain fields.
    for (int i = 1; i <= 20; ++i)
        c.avatar_hashes[1000 + i] = Digest(i);
    return c;
}

// Builds a member from its index alone, so every call with the same index gives the same record.
// Index 7 gives id 10007, login "user7", number text "107", state Online since 7 % 3 is 1, and
// groups 1 and 2 + 7 % 7 = 2.
Proto::Member MakeMember(int i)
{
    Proto::Member m(10000 + i, i % 3 ? Proto::MemberState::Online : Proto::MemberState::Offline,
                    "user" + std::to_string(i), "Firstname Lastname " + std::to_string(i), std::to_string(100 + i),
                    {Proto::Group(1, false), Proto::Group(2 + i % 7, false)});
    // These fields are set after construction. MemberTree skips empty strings and a last_seen that
    // is not positive, so giving them values makes both writers pay for them.
    m.last_seen = 1700000000 + i;
    m.position = "Senior engineer";
    m.phone = "+1 555 0100 " + std::to_string(i);
    m.email = "user" + std::to_string(i) + "@example.org";
    m.avatar_hash = Digest(i);
    return m;
}

// Ids run from 10000 to 10499, and 167 of the 500 members are offline (the indexes divisible by
// three). BM_LibraryWrite_ContactList500 writes show_numbers as a fixed 1 to go with the true
// passed here, so change the two together.
Proto::CONTACT_LIST::Command MakeContactList()
{
    std::vector<Proto::Member> members;
    for (int i = 0; i < 500; ++i)
        members.push_back(MakeMember(i));
    return Proto::CONTACT_LIST::Command(Proto::CONTACT_LIST::SortType::ByName, true, members);
}

// Makes 100 conferences of six members each. Neighbours share members: conference 0 holds ids
// 10000 to 10005 and conference 1 holds 10001 to 10006. The founder id 10000 + i is also the id of
// the first member.
std::vector<Proto::Conference> MakeConferences()
{
    std::vector<Proto::Conference> list;
    for (int i = 0; i < 100; ++i) {
        std::vector<Proto::Member> members;
        // Members with odd j get 0x1000 as their last argument and the others 0, so both a zero
        // and a non-zero value occur in every conference.
        for (int j = 0; j < 6; ++j)
            members.emplace_back(10000 + j + i, Proto::MemberState::Online, "user" + std::to_string(j),
                                 "Member name " + std::to_string(j), "", std::vector<Proto::Group>{}, 0x1000u * (j % 2));
        // The flags vary with the index so that the records differ: i % 5 == 0 holds for 20 of the
        // 100 conferences and i % 9 == 0 for 12.
        Proto::Conference c(100 + i, "conf-" + std::to_string(i), "Weekly meeting " + std::to_string(i),
                            "Planning and review / team " + std::to_string(i), "Founder name", 10000 + i,
                            Proto::ConferenceType{i % 2}, 0x1810, 0, members, i % 5 == 0, false, i % 9 == 0);
        c.schedule_time = 1700000000 + i * 3600;
        c.schedule_week_days = 0x3E;
        c.schedule_duration = 3600;
        c.schedule_soon_time = 1700086400;
        c.participants_count = static_cast<std::uint32_t>(i % 4);
        // Moved, so the conference's strings and members are not copied a second time.
        list.push_back(std::move(c));
    }
    return list;
}

// The conferences_list text as the hub writes it, and its reading: a list of conference records.
std::string WriteConferencesList(const std::vector<Proto::Conference>& list)
{
    return d::ListMessage("conferences_list", list, 700);
}

// Reads in two steps: the text becomes a tree, then the records under the key are read into out.
// When the first step fails it returns false and out is untouched. The key must be the one
// WriteConferencesList uses.
bool ReadConferencesList(std::string_view text, std::vector<Proto::Conference>& out)
{
    Json doc;
    if (!d::ParseText(text, "conferences_list", doc))
        return false;
    d::ReadRecords(d::Payload(doc, "conferences_list"), out);
    return true;
}

// The four text functions each build their message on the first call and keep it for the whole
// run, so the bare parse and the read of one message work on the very same bytes.
const std::string& ConnectRequestText()
{
    static const std::string t = MakeConnectRequest().Serialize();
    return t;
}
const std::string& JoinText()
{
    static const std::string t =
        Proto::CONNECT_TO_CONFERENCE_REQUEST::Command("conf-17", false, true, true, false, "").Serialize();
    return t;
}
const std::string& ContactListText()
{
    static const std::string t = MakeContactList().Serialize();
    return t;
}
const std::string& ConferencesListText()
{
    static const std::string t = WriteConferencesList(MakeConferences());
    return t;
}

// Call it after the loop, when iterations() is the full count; the product is what the library
// turns into bytes per second.
void SetBytes(benchmark::State& state, const std::string& text)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Reading.

template <const std::string& (*Text)()>
void BM_BareParse(benchmark::State& state)
{
    // Text is a template argument, so one body serves all four messages. Calling it here, before
    // the loop, keeps the building of the text out of the measured time.
    const std::string& text = Text();
    for (auto _ : state) {
        Json doc = Json::parse(text);
        benchmark::DoNotOptimize(doc);
    }
    SetBytes(state, text);
}

// Each pass makes a new command, so its construction and destruction count toward the 1.3 limit
// along with the parse itself.
void BM_Read_ConnectRequest(benchmark::State& state)
{
    for (auto _ : state) {
        Proto::CONNECT_REQUEST::Command c;
        benchmark::DoNotOptimize(c.Parse(ConnectRequestText()));
    }
    SetBytes(state, ConnectRequestText());
}

void BM_Read_ConnectToConferenceRequest(benchmark::State& state)
{
    for (auto _ : state) {
        Proto::CONNECT_TO_CONFERENCE_REQUEST::Command c;
        benchmark::DoNotOptimize(c.Parse(JoinText()));
    }
    SetBytes(state, JoinText());
}

void BM_Read_ContactList500(benchmark::State& state)
{
    for (auto _ : state) {
        Proto::CONTACT_LIST::Command c;
        benchmark::DoNotOptimize(c.Parse(ContactListText()));
    }
    SetBytes(state, ContactListText());
}

void BM_Read_ConferencesList100(benchmark::State& state)
{
    for (auto _ : state) {
        // Starts empty in every pass, so records and storage from the pass before cannot carry
        // over.
        std::vector<Proto::Conference> list;
        benchmark::DoNotOptimize(ReadConferencesList(ConferencesListText(), list));
    }
    SetBytes(state, ConferencesListText());
}

// Writing.

void BM_Write_ConnectRequest(benchmark::State& state)
{
    // Made once before the loop; the passes time Serialize and the freeing of the string it
    // returns.
    const auto c = MakeConnectRequest();
    for (auto _ : state)
        benchmark::DoNotOptimize(c.Serialize());
}

void BM_Write_ConnectToConferenceRequest(benchmark::State& state)
{
    const Proto::CONNECT_TO_CONFERENCE_REQUEST::Command c("conf-17", false, true, true, false, "");
    for (auto _ : state)
        benchmark::DoNotOptimize(c.Serialize());
}

void BM_Write_ContactList500(benchmark::State& state)
{
    const auto c = MakeContactList();
    for (auto _ : state)
        benchmark::DoNotOptimize(c.Serialize());
    // MakeContactList gives equal records on every call, so the shared text has the size of what
    // this loop writes, and nothing needs measuring inside it.
    SetBytes(state, ContactListText());
}

void BM_Write_ConferencesList100(benchmark::State& state)
{
    // The list is built once; each pass goes through the same function that made the text for the
    // read benchmark.
    const auto list = MakeConferences();
    for (auto _ : state)
        benchmark::DoNotOptimize(WriteConferencesList(list));
    SetBytes(state, ConferencesListText());
}

// The same contact_list built as a library tree from the same records and dumped.
Json MemberTree(const Proto::Member& m)
{
    // The library's default object keeps its keys sorted, so the dumped text is ordered by key and
    // not by the order of these assignments.
    Json j = Json::object();
    j["id"] = m.id;
    j["type"] = static_cast<std::int32_t>(m.type);
    j["state"] = static_cast<std::int32_t>(m.state);
    // Zero and negative times leave the key out.
    if (m.last_seen > 0)
        j["last_seen"] = m.last_seen;
    // Writes a string field when it has text and leaves the key out when it is empty, so an unset
    // field costs neither tree node nor output.
    auto str = [&j](const char* key, const std::string& v) {
        if (!v.empty())
            j[key] = v;
    };
    str("login", m.login);
    str("name", m.name);
    str("number", m.number);
    str("position", m.position);
    str("phone", m.phone);
    str("email", m.email);
    str("bio", m.bio);
    str("birth_date", m.birth_date);
    str("gender", m.gender);
    str("digital_footprint", m.digital_footprint);
    // No groups means no key, not an empty array. Of each group just the id is written: member 7
    // gives [{"id":1},{"id":2}].
    if (!m.groups.empty()) {
        Json groups = Json::array();
        for (const auto& g : m.groups)
            groups.push_back(Json{{"id", g.id}});
        j["groups"] = std::move(groups);
    }
    str("icon", m.icon);
    // An avatar marked as present is written even when its text is empty; without the mark, an
    // empty one is left out.
    if (m.has_avatar || !m.avatar.empty())
        j["avatar"] = m.avatar;
    str("avatar_hash", m.avatar_hash);
    // Zero grants leave the key out.
    if (m.grants)
        j["grants"] = m.grants;
    return j;
}

// The slower side of the threefold target. The records are made before the loop, while building
// the tree, dumping it and freeing both are timed, since that is the whole cost of writing this
// way.
void BM_LibraryWrite_ContactList500(benchmark::State& state)
{
    const auto c = MakeContactList();
    for (auto _ : state) {
        Json members = Json::array();
        for (const auto& m : c.members)
            members.push_back(MemberTree(m));
        Json payload = Json::object();
        payload["sort_type"] = static_cast<std::int32_t>(c.sort_type);
        payload["show_numbers"] = 1;
        // Moved, as is the payload below, so the 500 member trees are not copied on their way into
        // the document.
        payload["members"] = std::move(members);
        Json doc = Json::object();
        doc["contact_list"] = std::move(payload);
        benchmark::DoNotOptimize(doc.dump());
    }
    // Uses the same byte count as BM_Write_ContactList500, so the two rates compare directly as
    // well as the times.
    SetBytes(state, ContactListText());
}

}  // namespace

// By default benchmarks run in the order registered, so each bare parse has already built the
// shared text when the read after it asks for it inside its timed loop. Name replaces the template
// spelling, so that the pair differ just in BareParse and Read.
BENCHMARK(BM_BareParse<ConnectRequestText>)->Name("BM_BareParse_ConnectRequest");
BENCHMARK(BM_Read_ConnectRequest);
BENCHMARK(BM_BareParse<JoinText>)->Name("BM_BareParse_ConnectToConferenceRequest");
BENCHMARK(BM_Read_ConnectToConferenceRequest);
BENCHMARK(BM_BareParse<ContactListText>)->Name("BM_BareParse_ContactList500");
BENCHMARK(BM_Read_ContactList500);
BENCHMARK(BM_BareParse<ConferencesListText>)->Name("BM_BareParse_ConferencesList100");
BENCHMARK(BM_Read_ConferencesList100);
BENCHMARK(BM_Write_ConnectRequest);
BENCHMARK(BM_Write_ConnectToConferenceRequest);
BENCHMARK(BM_Write_ContactList500);
BENCHMARK(BM_LibraryWrite_ContactList500);
BENCHMARK(BM_Write_ConferencesList100);
