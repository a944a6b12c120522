// The external WebRTC gateway with scripted RTC nodes on the real node service: answers and
// candidates relayed to the browser, trickle ICE to the node, failover on failure and on the
// offer deadline, the empty answer when no node is left, lost nodes and ended sessions, and the
// in-process fallback when no node qualifies.
#include <chrono>
#include <thread>

#include "foundation/ServerConfig.h"
#include "nodes/rtc/CanRtcGateway.h"
#include "protocol/CmdWebRTC.h"
#include "tests/nodes/NodeTestSupport.h"

using namespace nodetest;
using namespace std::chrono_literals;
using Processor::CanManager;

namespace {

// The in-process gateway as the external one sees it: what reached it.
class Fallback : public Processor::IWebRTCGateway {
public:
    bool Available() const override { return true; }
    // The first number, three peers, lets a test recognise that the statistics came from here.
    Processor::WebRTCGatewayStats GetStats() const override { return {3, 2, 1, 1, 2, 1}; }
    void HandleOffer(Session, const Proto::WEBRTC_OFFER::Command& offer, std::string_view key,
                     std::int64_t user) override
    {
        // Calls may arrive on a thread other than the test's, so the record is guarded in each
        // method.
        std::lock_guard lock(mutex);
        // The key and the user go into the entry, so that a test can see them passed on unchanged.
        calls.push_back("offer " + offer.peer_id + " " + std::string(key) + " of " + std::to_string(user));
    }
    void HandleIceCandidate(Session, const Proto::WEBRTC_ICE_CANDIDATE::Command& c) override
    {
        std::lock_guard lock(mutex);
        calls.push_back("ice " + c.peer_id);
    }
    void ReplaceSession(Session, Session) override
    {
        std::lock_guard lock(mutex);
        calls.push_back("replace");
    }
    void EndSession(Session) override
    {
        std::lock_guard lock(mutex);
        calls.push_back("end");
    }
    // Returns a copy made under the lock, which the test can compare while further calls come in.
    std::vector<std::string> Calls()
    {
        std::lock_guard lock(mutex);
        return calls;
    }

    std::mutex mutex;
    std::vector<std::string> calls;
};

Proto::WEBRTC_OFFER::Command Offer(const std::string& node = "")
{
    // Tests look for these values again further on: 7 as the device id, 2222 as the receiver's
    // SSRC and 5070 as the translator's port.
    Proto::WEBRTC_OFFER::Command offer("peer-1", "room", "video", "v=0 offer", 7, 1111, 2222, 5070);
    // An empty name leaves the choice of node to the gateway.
    offer.rtc_node_id = node;
    // The browser's own name for the endpoint. Nodes get a different one, and messages to the
    // browser must carry this one.
    offer.endpoint_id = "browser-ep";
    return offer;
}

// Waits until the session was written a message of that type (taking it).
std::vector<json> WaitFor(Session& session, const std::string& type, std::chrono::milliseconds timeout = 5s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<json> seen;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each look empties the session: messages that do not match are discarded, and so are
        // those behind the match in the same batch.
        for (auto& m : session.TakeParsed()) {
            // Commands for the browser have no type field but one outer key with the command's
            // name, such as webrtc_answer, so both forms are accepted.
            if (m.value("type", "") == type || m.contains(type)) {
                seen.push_back(std::move(m));
                return seen;
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    // On timeout the result is empty and no check fails here; the caller has to test the size.
    return {};
}

// The order of the members matters. Settings and timeout are in place before the manager is built
// and before the constructor reads the configuration. Destruction runs backwards, so the gateway
// goes before the manager it was given.
struct Rig {
    Settings settings;
    zvtest::ScopedEnv timeout{"ZV_CAN_RTC_OFFER_TIMEOUT_MS", std::string("200")};  // counts as 1000
    CanManager can;
    // Not owned: the gateway is handed the object, and the pointer is kept just to read the
    // recorded calls.
    Fallback* fallback = nullptr;
    std::unique_ptr<Processor::IWebRTCGateway> gateway;
    std::shared_ptr<Session> browser = std::make_shared<Session>();

    Rig()
    {
        auto f = std::make_unique<Fallback>();
        // Has to come before the move below, which leaves f empty.
        fallback = f.get();
        gateway = Processor::CreateCanRtcGateway(can, std::move(f), Common::ServerConfig::Read());
    }
};

// Takes the one job waiting for the node, whatever its type; tests use it for ICE and stop jobs
// too. More or fewer than one fails the test without stopping it, so an empty list gives null
// instead of an access out of range.
json StartJob(Node& node)
{
    const auto jobs = node.session->TakeOfType("job");
    EXPECT_EQ(jobs.size(), 1u);
    return jobs.empty() ? json() : jobs[0];
}

}  // namespace

TEST(CanRtcGateway, WithoutAQualifyingNodeTheInProcessGatewayServes)
{
    Rig rig;
    // Has the rtc capability but the role recorder, so it does not qualify.
    Node other(rig.can, "rec", "recorder", {"rtc"});
    EXPECT_TRUE(rig.gateway->Available());
    EXPECT_EQ(rig.gateway->GetStats().peers, 3u);
    rig.gateway->HandleOffer(rig.browser, Offer(), "key-1", 4);
    // The candidate follows its offer: no node serves this peer, so the fallback gets it.
    rig.gateway->HandleIceCandidate(rig.browser, Proto::WEBRTC_ICE_CANDIDATE::Command("peer-1", "room", "video", "c",
                                                                                     "0", 0));
    // A named node that is not an RTC node: the fallback too, even with RTC nodes around.
    Node rtc(rig.can, "rtc1", "rtc-translator", {"rtc"});
    // The offer names the recorder node. It is not passed on to rtc1, which would qualify but was
    // not asked for.
    rig.gateway->HandleOffer(rig.browser, Offer("rec"), "key-2", 4);
    EXPECT_EQ(rig.fallback->Calls(), (std::vector<std::string>{"offer peer-1 key-1 of 4", "ice peer-1", "offer peer-1 key-2 of 4"}));
    EXPECT_TRUE(rtc.session->TakeOfType("job").empty());
}

TEST(CanRtcGateway, AnswerAndCandidatesReachTheBrowserAndTrickleIceReachesTheNode)
{
    Rig rig;
    Node rtc(rig.can, "rtc1", "rtc-translator", {"rtc"});
    rig.gateway->HandleOffer(rig.browser, Offer(), "key", 4);
    const json job = StartJob(rtc);
    ASSERT_EQ(job["job_type"], "rtc.endpoint.start");
    const json& p = job["payload"];
    EXPECT_EQ(p["sdp"], "v=0 offer");
    EXPECT_EQ(p["translator_host"], "127.0.0.1");
    EXPECT_EQ(p["translator_port"], 5070);
    // Two endpoint ids are in use: the browser's own, sent along here, and endpoint_id, by which
    // node and gateway refer to the endpoint.
    EXPECT_EQ(p["client_endpoint_id"], "browser-ep");
    EXPECT_EQ(p["receiver_ssrc"], 2222);
    // The part after the prefix is generated, so only the beginning can be compared.
    EXPECT_EQ(job["job_id"].get<std::string>().rfind("rtc-offer-", 0), 0u);
    const std::string endpoint = p["endpoint_id"];

    // Another endpoint's answer is not ours.
    rtc.Send(rig.can, {{"type", "job_event"},
                       {"job_id", job["job_id"]},
                       {"status", "answer"},
                       {"data", {{"endpoint_id", "other"}, {"sdp", "wrong"}}}});
    rtc.Send(rig.can, {{"type", "job_event"},
                       {"job_id", job["job_id"]},
                       {"status", "answer"},
                       {"data", {{"endpoint_id", endpoint}, {"sdp", "v=0 answer"}}}});
    rtc.Send(rig.can, {{"type", "job_event"},
                       {"job_id", job["job_id"]},
                       {"status", "ice_candidate"},
                       {"data", {{"candidate", "candidate:1"}, {"sdp_mid", "0"}, {"sdp_mline_index", 1}}}});
    const auto written = rig.browser->TakeParsed();
    // Three reports were sent and two commands came out, because the answer for the other endpoint
    // was dropped. No waiting is needed: they are written by the time Send returns.
    ASSERT_EQ(written.size(), 2u);
    Proto::WEBRTC_ANSWER::Command answer;
    ASSERT_TRUE(answer.Parse(written[0].dump()));
    EXPECT_EQ(answer.sdp, "v=0 answer");
    EXPECT_EQ(answer.rtc_node_id, "rtc1");
    // The node answered under the gateway's endpoint id, and the browser gets its own id back.
    EXPECT_EQ(answer.endpoint_id, "browser-ep");
    Proto::WEBRTC_ICE_CANDIDATE::Command candidate;
    ASSERT_TRUE(candidate.Parse(written[1].dump()));
    EXPECT_EQ(candidate.candidate, "candidate:1");
    EXPECT_EQ(candidate.sdpMLineIndex, 1);

    // The browser's candidate goes to the node while its start job is still open.
    Proto::WEBRTC_ICE_CANDIDATE::Command mine("peer-1", "room", "video", "", "candidate:b", "1", 2, "browser-ep");
    rig.gateway->HandleIceCandidate(rig.browser, mine);
    const json ice = StartJob(rtc);
    EXPECT_EQ(ice["job_type"], "rtc.endpoint.ice");
    // Translated the other way here: the browser sent browser-ep, and the node is given the id
    // from its start job.
    EXPECT_EQ(ice["payload"]["endpoint_id"], endpoint);
    EXPECT_EQ(ice["payload"]["sdp_mline_index"], 2);

    // The answered endpoint outlives its deadline; ending the session stops it.
    std::this_thread::sleep_for(1200ms);
    // The sleep outlasts the 1000 ms deadline. A stop job here would mean that the answer had not
    // ended the wait.
    EXPECT_TRUE(rtc.session->TakeOfType("job").empty());
    rig.gateway->EndSession(rig.browser);
    const json stop = StartJob(rtc);
    EXPECT_EQ(stop["job_type"], "rtc.endpoint.stop");
    EXPECT_EQ(stop["payload"]["endpoint_id"], endpoint);
    // The end of the session is passed to the fallback as well, but neither the offer nor the
    // candidate had gone there.
    EXPECT_EQ(rig.fallback->Calls(), std::vector<std::string>{"end"});
}

TEST(CanRtcGateway, SilentAndFailingNodesAreStoppedAndTheNextIsTriedThenTheEmptyAnswer)
{
    Rig rig;
    Node first(rig.can, "rtc1", "rtc-translator", {"rtc"});
    Node second(rig.can, "rtc2", "rtc-translator", {"rtc"});
    rig.gateway->HandleOffer(rig.browser, Offer(), "key", 4);
    // The manager's order decides which node goes first.
    const auto first_jobs = first.session->TakeOfType("job");
    const auto second_jobs = second.session->TakeOfType("job");
    // Only one node is asked at a time; the other must not have seen the offer yet.
    ASSERT_EQ(first_jobs.size() + second_jobs.size(), 1u);
    // From here on a is the node that was asked first and b the one in reserve, whichever way the
    // manager ordered them.
    Node& a = first_jobs.empty() ? second : first;
    Node& b = first_jobs.empty() ? first : second;
    // Both lists were already taken from their sessions, so the start job has to come from them
    // and cannot be read again.
    const json a_start = first_jobs.empty() ? second_jobs[0] : first_jobs[0];

    // The first one fails outright: stopped, and the second gets the offer.
    a.Send(rig.can, {{"type", "job_event"}, {"job_id", a_start["job_id"]}, {"status", "failed"}});
    const auto a_jobs = a.session->TakeOfType("job");
    // The failed node gets a stop and no second start.
    ASSERT_EQ(a_jobs.size(), 1u);
    EXPECT_EQ(a_jobs[0]["job_type"], "rtc.endpoint.stop");
    const json b_start = StartJob(b);
    EXPECT_EQ(b_start["job_type"], "rtc.endpoint.start");

    // The second stays silent past the deadline: stopped, and the browser gets the empty answer.
    const auto answer = WaitFor(*rig.browser, "webrtc_answer", 5s);
    // Waiting up to five seconds leaves room for the deadline of one second, which no call from
    // the test triggers.
    ASSERT_EQ(answer.size(), 1u);
    const json empty = answer[0]["webrtc_answer"];
    EXPECT_EQ(empty.value("sdp", ""), "");
    // The empty answer names the last node tried, together with the browser's endpoint and peer,
    // so it can be matched to the offer.
    EXPECT_EQ(empty["rtc_node_id"], b.id);
    EXPECT_EQ(empty["endpoint_id"], "browser-ep");
    EXPECT_EQ(empty["peer_id"], "peer-1");
    EXPECT_EQ(StartJob(b)["job_type"], "rtc.endpoint.stop");

    // A late answer of the timed-out node reaches nobody.
    b.Send(rig.can, {{"type", "job_event"}, {"job_id", b_start["job_id"]}, {"status", "answer"}});
    // The endpoint was given up at the deadline, so the report leads to no second answer.
    EXPECT_TRUE(rig.browser->TakeParsed().empty());
}

TEST(CanRtcGateway, ALostNodeTellsTheBrowsersItServed)
{
    Rig rig;
    Node rtc(rig.can, "rtc1", "rtc-translator", {"rtc"});
    rig.gateway->HandleOffer(rig.browser, Offer(), "key", 4);
    // Takes the start job and checks that the node had the offer before it is lost.
    StartJob(rtc);
    rig.can.Close(rtc.session);
    const auto lost = rig.browser->TakeParsed();
    ASSERT_EQ(lost.size(), 1u);
    // Compared in full: room, device, peer, endpoint and scope come from the offer, and the node
    // is the one that was closed.
    EXPECT_EQ(lost[0].dump(), R"({"webrtc_route_lost":{"conference_tag":"room","device_id":7,)"
                              R"("endpoint_id":"browser-ep","peer_id":"peer-1","rtc_node_id":"rtc1","scope":"video"}})");
    // No failover, no answer after the deadline.
    std::this_thread::sleep_for(1200ms);
    // A closed node is treated differently from one that reports failure: the browser gets the
    // route_lost message and no empty answer after it.
    EXPECT_TRUE(rig.browser->TakeParsed().empty());
}

TEST(CanRtcGateway, RestoredSessionKeepsItsEndpoints)
{
    Rig rig;
    Node rtc(rig.can, "rtc1", "rtc-translator", {"rtc"});
    rig.gateway->HandleOffer(rig.browser, Offer("rtc1"), "key", 4);
    const json job = StartJob(rtc);
    auto restored = std::make_shared<Session>();
    // Swapped while the answer is still outstanding, so the pending endpoint has to move to the
    // new session.
    rig.gateway->ReplaceSession(rig.browser, restored);
    // The data names no endpoint. That is accepted, unlike an answer that names another one.
    rtc.Send(rig.can, {{"type", "job_event"}, {"job_id", job["job_id"]}, {"status", "answer"}, {"data", {{"sdp", "a"}}}});
    EXPECT_TRUE(rig.browser->TakeParsed().empty());
    EXPECT_EQ(restored->TakeParsed().size(), 1u);
    // Sent from the restored session; it reaches the node only if the endpoint is now found under
    // that session.
    rig.gateway->HandleIceCandidate(
        restored, Proto::WEBRTC_ICE_CANDIDATE::Command("peer-1", "room", "video", "rtc1", "c", "0", 0, "browser-ep"));
    EXPECT_EQ(StartJob(rtc)["job_type"], "rtc.endpoint.ice");
    // The fallback is told of the replacement too, as it may hold peers of the same session.
    EXPECT_EQ(rig.fallback->Calls(), std::vector<std::string>{"replace"});
}
