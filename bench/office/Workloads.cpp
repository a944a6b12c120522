// The office's own workloads, run from one address or spread: a WebRTC meeting, the morning's
// password logons (and the idle server's rate of them), two devices per user, and media over
// WebSocket (a burst of channel logons, and conferences relayed through media channels).
#include "bench/office/Scenarios.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "bench/office/Browsers.h"

namespace office {

// --- The WebRTC meeting ---

Figures Meeting(const Context& context, Layout layout, int n)
{
    // One room takes in users 1 to n, so each attendee has one camera to publish and n - 1 to
    // receive.
    Accounts accounts{n, {{"meeting", 1, n}}, {}};
    Server server(context.binary, accounts);
    std::string error;
    if (!server.Start(error))
        return Broken(error);
    const int port = server.port();

    // One attendee's state, written by the thread that runs him. The map keeps its elements where
    // they are as others are added, so a peer handed to the connector stays valid while later
    // offers are inserted.
    struct Attendee {
        int user = 0;
        std::string from;
        ClientLogon logon;
        std::map<std::string, OfferedPeer> peers;  // "camera": the publisher; "sub-<device>": one per camera seen
        bool joined = false;
    };
    // Sized once, before any thread starts: the threads hold references to the elements, and
    // growing the vector would leave these dangling.
    std::vector<Attendee> people(static_cast<size_t>(n));
    // Declared after the attendees, so it is destroyed before the sockets it was given.
    Keeper keeper;
    Consent consent;
    Connector connector(consent);

    // Everybody logs on first (a client tries again a second after a refusal).
    const auto logon_deadline = Clock::now() + 60s;
    {
        // The threads' results are read without a lock after this block, so it is the crowd's end
        // of scope that separates the phases.
        Crowd crowd;
        for (int i = 0; i < n; ++i)
            crowd.Add([&, i] {
                Attendee& a = people[static_cast<size_t>(i)];
                // Users count from 1 and the vector from 0: thread 0 runs user 1.
                a.user = i + 1;
                a.from = OfficeAddress(layout, a.user);
                a.logon = LogOnAsClient(port, a.from, PasswordLogon(Login(a.user), "browser"), logon_deadline, true);
                // Those who are on early must wait for the slowest logon. Until then nobody else
                // reads their sockets, so the keeper does.
                if (a.logon.ok())
                    keeper.Add(a.logon.logon.ws.get());
            });
    }

    // Then the meeting: each joins, announces and publishes his camera, and subscribes to every
    // camera announced to him; every peer answered with a description connects (ICE, DTLS).
    const auto start = Clock::now();
    // The time allowed grows with the meeting, since each attendee has up to n peers to set up: 60
    // attendees get 120 s.
    const auto deadline = start + std::chrono::seconds(60 + n);
    {
        Crowd crowd;
        for (auto& person : people)
            crowd.Add([&, a = &person] {
                // Whoever failed to log on makes no offers. His share still counts in the N x N
                // total, where it shows as not made.
                if (!a->logon.ok())
                    return;
                Ws& ws = *a->logon.logon.ws;
                // From here this thread reads the socket itself. Left with the keeper, the two
                // would take messages from each other and answers would go missing.
                keeper.Remove(&ws);
                // His own id tells the announcements of other people's cameras from those of his
                // own.
                const std::int64_t me = a->logon.logon.body.value("id", 0);
                // The join starts a chain in which each step needs the reply to the one before:
                // joined, camera parameters sent, device id and SSRC received, camera connected,
                // port received, camera offered. Other people's cameras may be announced at any
                // point in between.
                ws.SendText(json{{"connect_to_conference_request", {{"tag", "meeting"}, {"has_camera", true}}}}.dump());
                std::uint32_t camera = 0, camera_ssrc = 0;
                // Makes one peer and sends its offer. The peer is entered in the map under its id
                // before the message goes out, so the reply, which is looked up in that map, finds
                // it.
                auto offer = [&](const std::string& peer_id, const std::string& scope, const std::string& direction,
                                 json fields) {
                    OfferedPeer& peer = a->peers[peer_id];
                    peer.browser = std::make_unique<rtctest::FakeBrowser>(a->from);
                    ws.SendText(
                        OfferMessage(peer_id, "meeting", scope, peer.browser->offer(direction), std::move(fields)));
                };
                // Settled: every peer offered so far answered, and on its way to connect when it had a
                // description (which takes the server's candidate too).
                auto settled = [&] {
                    // An answer without a description is a refusal and needs nothing more. One
                    // with a description holds the attendee here until the connector has the peer.
                    for (const auto& [id, peer] : a->peers)
                        if (!peer.answered || (!peer.sdp.empty() && !peer.queued))
                            return false;
                    // Without this an attendee with no offers yet would count as settled, as the
                    // loop above finds nothing to object to.
                    return a->peers.count("camera") != 0;
                };
                // Done when every other attendee's camera has its peer too, or when nothing came for
                // 15 s (an attendee who never announced a camera, an answer that never came).
                while (!(settled() && a->peers.size() == static_cast<size_t>(n)) && Clock::now() < deadline
                       && !ws.closed()) {
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                    // The wait shrinks as the deadline nears: with 4 s left it is 4 s, not 15.
                    const auto m = ws.Recv(std::min<std::chrono::milliseconds>(left, 15s));
                    if (!m)
                        break;
                    const std::string name = NameOf(*m);
                    // Answers and candidates for the peers are taken here, and none of the
                    // conference messages below.
                    if (TakeSignal(*m, a->peers)) {
                        // The description and the port can come in separate messages, so every
                        // peer is looked at after each signal and goes over once both are there.
                        // The queued mark keeps a peer from being handed over twice.
                        for (auto& [id, peer] : a->peers)
                            if (peer.answered && !peer.sdp.empty() && peer.port && !peer.queued)
                                connector.Add(peer);
                        continue;
                    }
                    // Other messages are dropped by name before the cost of parsing them. They
                    // still restart the 15 s wait.
                    if (name != "connect_to_conference_response" && name != "device_params" && name != "device_connect")
                        continue;
                    const json body = json::parse(*m, nullptr, false)[name];
                    if (name == "connect_to_conference_response") {
                        // Any result but 1 ends his part: he makes no offers, and his session goes
                        // back to the keeper.
                        a->joined = body.value("result", 0) == 1;
                        if (!a->joined)
                            break;
                        ws.SendText(kCameraParams);
                    } else if (name == "device_params" && !camera) {
                        // Only the first parameters with a device id are taken; the id stays zero
                        // until then, which is what the condition tests.
                        camera = body.value("id", 0u);
                        camera_ssrc = body.value("ssrc", 0u);
                        ws.SendText(CameraConnect(camera, camera_ssrc));
                    } else if (name == "device_connect" && body.value("connect_type", 0) == 1
                               && body.value("device_id", 0u) == camera && !a->peers.count("camera")) {
                        // Connect type 1 for his own device brings the port his camera sends to,
                        // which the offer must carry. A repeated message makes no second offer, as
                        // the peer is already in the map.
                        offer("camera", "video", "sendonly",
                              {{"device_id", camera}, {"author_ssrc", camera_ssrc}, {"port", body.value("port", 0)}});
                    } else if (name == "device_connect" && body.value("connect_type", 0) == 2
                               && body.value("device_type", 0) == 1 && body.value("client_id", 0) != me) {
                        // The id comes from the device, so a camera announced twice is offered
                        // once: device 42 gives "sub-42" both times.
                        const std::string id = "sub-" + std::to_string(body.value("device_id", 0u));
                        if (!a->peers.count(id))
                            offer(id, "video-subscribe", "recvonly",
                                  {{"device_id", body.value("device_id", 0u)},
                                   {"author_ssrc", body.value("author_ssrc", 0u)},
                                   {"receiver_ssrc", body.value("receiver_ssrc", 0u)},
                                   {"port", body.value("port", 0)}});
                    }
                }
                // He is done, but others may still be connecting to his camera. The keeper goes on
                // reading the session so that it stays up for them.
                keeper.Add(&ws);
            });
    }
    // Comes before the clock is read and the peers are counted: both depend on connections that
    // are still being made when the attendees' threads end.
    connector.Finish();
    const double took = Since(start);

    // The flags below are added as 0 or 1, so each sum is a count.
    size_t logged_on = 0, tried_again = 0, joined = 0, offers = 0, described = 0, refused = 0, connected = 0;
    size_t publishing = 0, publishing_connected = 0, everyone = 0, everyone_connected = 0;
    for (const Attendee& a : people) {
        logged_on += a.logon.ok();
        tried_again += a.logon.tries > 1;
        joined += a.joined;
        size_t seen = 0, seen_connected = 0;
        for (const auto& [id, peer] : a.peers) {
            // Granted means answered with a description. It says nothing of whether the peer then
            // connected, which is counted separately.
            const bool granted = peer.answered && !peer.sdp.empty();
            ++offers;
            described += granted;
            refused += peer.answered && peer.sdp.empty();
            connected += peer.connected;
            if (id == "camera") {
                publishing += granted;
                publishing_connected += peer.connected;
            } else {
                seen += granted;
                seen_connected += peer.connected;
            }
        }
        // For 20 attendees this takes 19 granted subscriptions. One refused or never offered is
        // enough to leave the user out.
        everyone += seen == static_cast<size_t>(n - 1);
        everyone_connected += seen_connected == static_cast<size_t>(n - 1);
    }
    // Each of n users publishes one camera and receives n - 1, which makes n + n(n - 1) = n x n
    // peers: 400 for 20 users. Connections are measured against the offers made instead.
    const size_t expected = static_cast<size_t>(n) * static_cast<size_t>(n);
    return {
        {"browsers logged on (tried again after a refusal)",
         OutOf(logged_on, n) + " (" + std::to_string(tried_again) + ")"},
        {"joined the meeting", OutOf(joined, n)},
        {"offers answered with a description (of N x N)", OutOf(described, expected)},
        {"offers answered without one / not answered or not made",
         std::to_string(refused) + " / " + std::to_string(expected - described - refused)},
        {"peers connected, ICE and DTLS (of offers made) [*]", OutOf(connected, offers)},
        {"users who may publish their camera / connected [*]",
         OutOf(publishing, n) + " / " + std::to_string(publishing_connected)},
        {"users who may see everyone / connected to all [*]",
         OutOf(everyone, n) + " / " + std::to_string(everyone_connected)},
        {"from the first join to the last peer", Seconds(took)},
    };
}

// --- The morning's password logons ---

Figures Morning(const Context& context, Layout layout, int n)
{
    // Accounts only, with no rooms: logons are all that is measured here.
    Server server(context.binary, Accounts{n, {}, {}});
    std::string error;
    if (!server.Start(error))
        return Broken(error);
    const auto window = context.smoke ? 2s : 10s;
    Arrivals a;
    Keeper keeper;  // goes before the sessions it reads
    // Assigned to a variable declared earlier rather than initialised here, because the keeper is
    // an argument of the call and has to be destroyed first.
    a = Arrive(server.port(), layout, n, window, 60s, "desk", keeper);
    size_t refused = 0, not_upgraded = 0, ok = 0;
    std::vector<double> seconds;
    // Starts at the first arrival, so that with nobody served the span is zero and the rate is
    // printed as 0.0.
    Clock::time_point last = a.start;
    for (const ClientLogon& l : a.logons) {
        // Only the first try counts as refused. A client turned away once and served later is in
        // both this figure and the logons.
        refused += RefusedForNow(l.first_result);
        not_upgraded += l.first_result == kNotUpgraded;
        // A time point left at its default means that the lists never came; such a client was
        // admitted but is not counted as served.
        if (l.ok() && l.lists != Clock::time_point{}) {
            ++ok;
            // Runs from the first try, so the waits between refused tries are part of the figure:
            // refused at once and served on a try a second later, a client adds a little over 1 s.
            seconds.push_back(std::chrono::duration<double>(l.lists - l.first_try).count());
            last = std::max(last, l.lists);
        }
    }
    const double span = std::chrono::duration<double>(last - a.start).count();
    char rate[32];
    // The rate covers the whole span to the last lists, not just the arrival window: 150 logons
    // with the last lists after 12 s give 12.5.
    std::snprintf(rate, sizeof rate, "%.1f", span > 0 ? static_cast<double>(ok) / span : 0.0);
    return {
        {"first tries refused: answered 6 / upgrade refused",
         std::to_string(refused) + " / " + std::to_string(not_upgraded)},
        {"logged on, lists received (within 60 s)", OutOf(ok, n)},
        {"first try to lists, p50 / p95", Seconds(Quantile(seconds, 0.5)) + " / " + Seconds(Quantile(seconds, 0.95))},
        {"logons per second, first arrival to last lists", rate},
    };
}

// --- The idle server's rate of password logons ---

Figures LogonRate(const Context& context, Layout layout, int clients)
{
    // One account for each client, so no two threads log on as the same user.
    Server server(context.binary, Accounts{clients, {}, {}});
    std::string error;
    if (!server.Start(error))
        return Broken(error);
    const int port = server.port();
    const auto length = context.smoke ? 1s : 5s;
    // Atomic because all the clients' threads count into them.
    std::atomic<size_t> ok{0}, refused{0};
    const auto start = Clock::now();
    {
        Crowd crowd;
        for (int k = 0; k < clients; ++k)
            crowd.Add([&, k] {
                // One address: all of them from 127.0.0.2; spread: each from one of its own.
                const std::string from = OfficeAddress(layout, k + 1);
                // Checked only between rounds: a logon begun just before the end is finished and
                // counted.
                while (Clock::now() < start + length) {
                    Logon l = LogOn(port, from, PasswordLogon(Login(k + 1), "rate"));
                    // A logon counts once the conference list has followed it, so the rate covers
                    // the work the server does after the password check too.
                    if (l.result == kSuccess && Await(*l.ws, "conferences_list", Clock::now() + 10s)) {
                        ++ok;
                        // Each client ends its session before it begins the next, so there is at
                        // most one logon under way per client.
                        LogOut(*l.ws);
                    } else {
                        // Takes in logons that succeeded but whose list did not come within 10 s.
                        // The pause keeps a refused client from spinning and loading the server
                        // with retries.
                        ++refused;
                        std::this_thread::sleep_for(50ms);
                    }
                }
            });
    }
    // The time really taken, with the last rounds that ran past the end: 108 logons in 5.4 s make
    // 20.0 a second, where dividing by the planned 5 s would give 21.6.
    const double took = Since(start);
    char rate[64];
    std::snprintf(rate, sizeof rate, "%.1f (%zu refused)", static_cast<double>(ok.load()) / took, refused.load());
    return {{"password logons per second, " + std::to_string(clients) + " clients in a closed loop", rate}};
}

// --- Two devices each ---

Figures Devices(const Context& context, Layout layout, int n)
{
    Server server(context.binary, Accounts{n, {}, {}});
    std::string error;
    if (!server.Start(error))
        return Broken(error);
    const int port = server.port();
    // Also printed in the row of phones that gave up, so the label follows the value used.
    const auto patience = context.smoke ? 10s : 20s;
    DeviceLogons both;
    Keeper keeper;  // goes before the sessions it reads
    const auto start = Clock::now();
    both = LogOnTwoDevices(port, layout, n, context.smoke ? 2s : 10s, patience, keeper);
    const auto& desk = both.desk;
    const auto& phone = both.phone;
    const double took = Since(start);
    size_t desks = 0, phones = 0, desk_refused = 0, phone_refused = 0, phone_gave_up = 0;
    // Both lists are indexed by user, so entry i of each is the same person.
    for (size_t i = 0; i < desk.size(); ++i) {
        desks += desk[i].ok();
        desk_refused += RefusedForNow(desk[i].first_result) || desk[i].first_result == kNotUpgraded;
        // The phone logs on with a token that the desktop's logon brings. Without a desktop it had
        // no chance, so it counts neither as refused nor as given up.
        if (!desk[i].ok())
            continue;
        phones += phone[i].ok();
        phone_refused += RefusedForNow(phone[i].first_result) || phone[i].first_result == kNotUpgraded;
        phone_gave_up += !phone[i].ok();
    }
    // The first row is out of two sessions per user, but the phones' row is out of the desktops
    // that got on: with 50 users, 48 desktops and 45 phones they read 93 of 100 and 45 of 48.
    return {
        {"sessions admitted (desktop and phone each)", OutOf(desks + phones, 2 * static_cast<size_t>(n))},
        {"desktops logged on by password (first tries refused)",
         OutOf(desks, n) + " (" + std::to_string(desk_refused) + ")"},
        {"phones logged on by token (first tries refused)",
         OutOf(phones, desks) + " (" + std::to_string(phone_refused) + ")"},
        {"phones refused at every try for " + std::to_string(patience.count()) + " s", std::to_string(phone_gave_up)},
        {"from the first arrival to the last answer", Seconds(took)},
    };
}

// --- Media and blob channels, all at once ---

Figures Channels(const Context& context, Layout layout, int n)
{
    Server server(context.binary, Accounts{n, {}, {}});
    std::string error;
    if (!server.Start(error))
        return Broken(error);
    const int port = server.port();
    // Every user's media and blob channels log on at the same moment, once all have logged on.
    struct Channel {
        // Stays at "no answer" when the user never logged on, so a channel that was never tried is
        // not counted among the refusals.
        int first = kNoAnswer;
        ClientLogon logon;
    };
    std::vector<ClientLogon> users(static_cast<size_t>(n));
    // Entries 2i and 2i + 1 are the two channels of user i + 1.
    std::vector<Channel> channels(2 * static_cast<size_t>(n));
    Keeper keeper;
    {
        Crowd crowd;
        const auto deadline = Clock::now() + 60s;
        for (int i = 0; i < n; ++i)
            crowd.Add([&, i] {
                ClientLogon& l = users[static_cast<size_t>(i)];
                l = LogOnAsClient(port, OfficeAddress(layout, i + 1), PasswordLogon(Login(i + 1), "desk"), deadline);
                // Tests for a socket, not for success, as this is what the keeper needs.
                if (l.logon.ws)
                    keeper.Add(l.logon.ws.get());
            });
    }
    // Set a little ahead, to give all the threads time to start and reach the wait. Without it the
    // channels would log on in the order their threads were made, not as a burst.
    const auto go = Clock::now() + 300ms;
    {
        Crowd crowd;
        for (int i = 0; i < 2 * n; ++i)
            crowd.Add([&, i] {
                // Thread 5 works for users[2], who is user 3, and opens the channel of kind 5 % 2
                // + 1 = 2. The two threads of one user only read his logon, so they need no lock.
                const ClientLogon& owner = users[static_cast<size_t>(i / 2)];
                if (!owner.ok())
                    return;
                std::this_thread::sleep_until(go);
                Channel& c = channels[static_cast<size_t>(i)];
                // A channel logs on with the token and key of its user's session and from the same
                // address.
                c.logon = LogOnAsClient(port, OfficeAddress(layout, i / 2 + 1),
                                        ChannelLogon(i % 2 + 1, owner.logon.token(), owner.logon.key()), go + 20s);
                c.first = c.logon.first_result;
                if (c.logon.logon.ws)
                    keeper.Add(c.logon.logon.ws.get());
            });
    }
    size_t logged_on = 0, refused = 0, not_upgraded = 0, open = 0;
    for (const auto& u : users)
        logged_on += u.ok();
    for (const auto& c : channels) {
        refused += RefusedForNow(c.first);
        not_upgraded += c.first == kNotUpgraded;
        open += c.logon.ok();
    }
    // Includes the channels of users who did not log on: they lower the share that is open.
    const size_t all = channels.size();
    return {
        {"users logged on", OutOf(logged_on, n)},
        {"channel first tries refused: answered 6 / upgrade refused",
         std::to_string(refused) + " / " + std::to_string(not_upgraded) + " of " + std::to_string(all)},
        {"channels open after tries a second apart (20 s)", OutOf(open, all)},
    };
}

// --- Conferences relayed through media channels ---

Figures WsMedia(const Context& context, Layout layout, int n)
{
    // Rooms hold 20, or everyone when there are fewer, and those who do not fill a room are left
    // out: n = 50 gives 2 rooms and 40 users. n must be at least 1, since the size is a divisor.
    const int size = std::min(20, n);
    const int rooms = std::max(1, n / size);
    n = rooms * size;
    Accounts accounts{n, {}, {}};
    // Rooms take consecutive users: with 20 to a room, the second begins at user 21.
    for (int r = 0; r < rooms; ++r)
        accounts.rooms.push_back({"room" + std::to_string(r + 1), r * size + 1, size});
    Server server(context.binary, accounts);
    std::string error;
    if (!server.Start(error))
        return Broken(error);
    const int port = server.port();
    // Sent by each camera, and also the most that is counted for one stream.
    constexpr int kPackets = 10;

    // A member has two sessions: control carries the conference messages, media carries the
    // packets. Only his own thread writes here, and the totals are taken after all threads have
    // ended.
    struct Member {
        ClientLogon control, media;
        std::uint32_t camera = 0, ssrc = 0;
        std::uint16_t camera_port = 0;
        std::map<std::uint32_t, std::pair<std::uint32_t, std::uint16_t>> seen;  // device -> receiver SSRC, port
        std::map<std::uint32_t, int> received;                                  // receiver SSRC -> packets
        bool relays = false;
    };
    std::vector<Member> members(static_cast<size_t>(n));
    Keeper keeper;
    // Expects all n threads, so each must arrive once, whether its setup worked or not.
    Barrier registered(n);
    const auto setup_deadline = Clock::now() + std::chrono::seconds(60 + n / 4);
    const auto start = Clock::now();
    {
        Crowd crowd;
        for (int i = 0; i < n; ++i)
            crowd.Add([&, i] {
                Member& m = members[static_cast<size_t>(i)];
                const std::string from = OfficeAddress(layout, i + 1);
                // Matches the ranges given to the server: thread 20 is user 21 and joins "room2".
                const std::string tag = "room" + std::to_string(i / size + 1);
                m.control = LogOnAsClient(port, from, PasswordLogon(Login(i + 1), "desk"), setup_deadline);
                if (m.control.ok()) {
                    // The media logon may take several tries, during which this thread does not
                    // read the control session. The keeper does so until the logon is over.
                    keeper.Add(m.control.logon.ws.get());
                    m.media = LogOnAsClient(port, from, ChannelLogon(1, m.control.logon.token(), m.control.logon.key()),
                                            setup_deadline);
                    keeper.Remove(m.control.logon.ws.get());
                }
                if (!m.media.ok()) {
                    // One who has no media channel still arrives; otherwise all the others would
                    // wait for him until the deadline.
                    registered.Arrive(setup_deadline);
                    return;
                }
                Ws& ws = *m.control.logon.ws;
                Ws& media = *m.media.logon.ws;
                keeper.Add(&media);  // until the room is complete (a quiet channel that answers no ping is cut)
                // What reaches the member's channel: packets of the cameras he receives, counted by
                // his receiver SSRC.
                auto take = [&](const std::string& frame) {
                    // The packet begins after 10 bytes of frame header, and 12 more are the RTP
                    // header. Byte 11 is therefore the packet's second byte, where 204 marks an
                    // RTCP APP packet: the reachability test's echo, which is not media and must
                    // not be counted.
                    if (const std::uint32_t ssrc = FrameSsrc(frame);
                        ssrc && frame.size() > 10 + 12 && static_cast<std::uint8_t>(frame[11]) != 204)
                        ++m.received[ssrc];
                };
                const std::int64_t me = m.control.logon.body.value("id", 0);
                ws.SendText(json{{"connect_to_conference_request", {{"tag", tag}, {"has_camera", true}}}}.dump());
                while ((m.camera_port == 0 || m.seen.size() < static_cast<size_t>(size - 1))
                       && Clock::now() < setup_deadline) {
                    const auto msg
                        = ws.Recv(std::chrono::duration_cast<std::chrono::milliseconds>(setup_deadline - Clock::now()));
                    if (!msg)
                        break;
                    const std::string name = NameOf(*msg);
                    if (name != "connect_to_conference_response" && name != "device_params" && name != "device_connect")
                        continue;
                    const json body = json::parse(*msg, nullptr, false)[name];
                    if (name == "connect_to_conference_response") {
                        // He leaves the setup with no camera port, so he sends no packets, but he
                        // still reaches the barrier below.
                        if (body.value("result", 0) != 1)
                            break;
                        ws.SendText(kCameraParams);
                    } else if (name == "device_params" && !m.camera) {
                        m.camera = body.value("id", 0u);
                        m.ssrc = body.value("ssrc", 0u);
                        ws.SendText(CameraConnect(m.camera, m.ssrc));
                    } else if (body.value("connect_type", 0) == 1 && body.value("device_id", 0u) == m.camera) {
                        // The port also serves as the sign that the camera is connected: while it
                        // is zero the loop waits, and afterwards no test or packet is sent.
                        m.camera_port = static_cast<std::uint16_t>(body.value("port", 0));
                    } else if (body.value("connect_type", 0) == 2 && body.value("client_id", 0) != me) {
                        // Kept by device, so a repeated announcement replaces the earlier one and
                        // does not count as another camera.
                        m.seen[body.value("device_id", 0u)]
                            = {body.value("receiver_ssrc", 0u), static_cast<std::uint16_t>(body.value("port", 0))};
                    }
                }
                // The roles change over: the control session is now the quiet one, and this thread
                // begins to read the media channel itself.
                keeper.Add(&ws);
                keeper.Remove(&media);
                // Each receiver makes itself known through the channel, then a reachability test on
                // the camera's own SSRC shows the channel relays (its echo comes back).
                for (const auto& [device, r] : m.seen)
                    media.SendBinary(MediaFrame(r.first, r.second, Rtp(r.first, 0)));
                const std::string test = App(m.ssrc, 5, "fence!!!");
                if (m.camera_port) {
                    media.SendBinary(MediaFrame(m.ssrc, m.camera_port, test));
                    // Packets of others may arrive before the echo, so each frame is compared and
                    // also counted. The size check comes first because comparing from position 10
                    // needs a frame at least that long.
                    for (const auto until = Clock::now() + 5s; !m.relays && Clock::now() < until;)
                        if (const auto f = media.Recv(500ms); f && f->size() > 10) {
                            m.relays = f->compare(10, std::string::npos, test) == 0;
                            take(*f);
                        }
                }
                // Everybody's receivers are known before any camera sends; the channel is read
                // meanwhile (a quiet one that answers no ping is cut).
                registered.Arrive(setup_deadline, [&] {
                    // A zero wait takes what has already arrived and returns, so the thread can go
                    // on waiting for the others.
                    while (const auto f = media.Recv(0ms))
                        take(*f);
                });
                // Every camera sends its packets, ten a second; every member counts what reaches him.
                for (int k = 1; k <= kPackets && m.camera_port; ++k) {
                    // Numbered from 1, as the packet that made the receiver known used 0.
                    media.SendBinary(
                        MediaFrame(m.ssrc, m.camera_port, Rtp(m.ssrc, static_cast<std::uint16_t>(k), 200)));
                    std::this_thread::sleep_for(100ms);
                }
                // Reading ends after 2 s of silence, or after 10 s if packets keep coming.
                const auto until = Clock::now() + 10s;
                while (Clock::now() < until) {
                    const auto f = media.Recv(2s);
                    if (!f)
                        break;
                    take(*f);
                }
            });
    }
    const double took = Since(start);
    size_t ready = 0, relaying = 0, streams = 0, everyone = 0, packets = 0;
    for (const Member& m : members) {
        ready += m.media.ok();
        relaying += m.relays;
        size_t mine = 0;
        for (const auto& [device, r] : m.seen)
            if (auto it = m.received.find(r.first); it != m.received.end()) {
                // One packet is enough for a stream to count as delivered; how complete it was
                // shows in the packet total.
                ++mine;
                // Capped per stream, so a surplus in one cannot hide a loss in another: 12 and 8
                // packets count as 18 of 20, not as all.
                packets += static_cast<size_t>(std::min(it->second, kPackets));
            }
        streams += mine;
        everyone += mine == static_cast<size_t>(size - 1);
    }
    // In each room every member receives all the others: 40 users in rooms of 20 make 40 x 19 =
    // 760 streams and 7600 packets.
    const size_t expected = static_cast<size_t>(n) * static_cast<size_t>(size - 1);
    return {
        {"users with a media channel (" + std::to_string(rooms) + " rooms of " + std::to_string(size) + ")",
         OutOf(ready, n)},
        {"media channels whose reachability test came back", OutOf(relaying, n)},
        {"streams delivered (a member's camera to another)", OutOf(streams, expected)},
        {"packets delivered", OutOf(packets, expected * kPackets)},
        {"users who see everyone", OutOf(everyone, n)},
        {"from the first logon to the last packet", Seconds(took)},
    };
}

// --- A burst of token logons ---

namespace {

// Every user's client sends its logon at the same moment: by token (as after a restart or an
// outage), or by password.
Figures Burst(const Context& context, Layout layout, int n, bool by_password)
{
    Server server(context.binary, Accounts{n, {}, {}});
    std::string error;
    if (!server.Start(error))
        return Broken(error);
    const int port = server.port();
    // Every user's client holds its token (as after a restart or an outage) and has its WebSocket
    // open; all send their logons at the same moment. A refused one is tried again a second later
    // for up to 30 s.
    Tally first, last;
    // Guards the times and the list of durations, which all the clients' threads update.
    std::mutex mutex;
    std::vector<double> seconds;
    // Keeps the sockets open until the whole burst is over. Otherwise a served client would
    // disconnect when its thread ended, and the server would have fewer sessions to carry.
    std::vector<std::unique_ptr<Ws>> held(static_cast<size_t>(n));
    Barrier go(n);
    Clock::time_point start{}, end{};
    {
        Crowd crowd;
        for (int i = 0; i < n; ++i)
            crowd.Add([&, i] {
                const std::string from = OfficeAddress(layout, i + 1);
                // Made before the barrier, like the socket, so that neither delays the send or
                // counts in its time.
                const std::string request = by_password ? PasswordLogon(Login(i + 1), "burst")
                                                        : TokenLogon(UserToken(i + 1), "burst");
                auto ws = std::make_unique<Ws>(port, "/", "", false, from.c_str());
                // Waits for the others for at most a minute.
                go.Arrive(Clock::now() + 60s);
                const auto t0 = Clock::now();
                // Stands if the socket did not open or the send failed, since no answer can be
                // expected then.
                int result = kNotUpgraded;
                if (ws->ok() && ws->SendText(request)) {
                    // Password checks take the credential threads' time each: a client waits longer.
                    const auto answer = Await(*ws, "connect_response", t0 + (by_password ? 300s : 30s));
                    // Without an answer, a socket the server closed is told apart from one that
                    // stayed silent. An answer that lacks a result counts as none.
                    result = answer ? answer->value("result", kNoAnswer) : ws->closed() ? kClosed : kNoAnswer;
                }
                first.Add(ResultKind(result));
                if (result != kSuccess) {
                    // The old connection is given up before the pause, so the retry begins with a
                    // fresh one.
                    ws.reset();
                    std::this_thread::sleep_for(1s);
                    // The limit runs from the burst, not from the refusal: a client refused after
                    // 2 s and held back for one has about 27 s left.
                    ClientLogon again = LogOnAsClient(port, from, request, t0 + 30s);
                    result = again.logon.result;
                    ws = std::move(again.logon.ws);
                }
                // Added once per client, with the first result again when that was a success, so
                // this tally covers the whole burst as the first one does.
                last.Add(ResultKind(result));
                std::lock_guard lock(mutex);
                // Clients leave the barrier at slightly different times; the burst begins with the
                // earliest. The default value means that none has been noted yet.
                if (start == Clock::time_point{} || t0 < start)
                    start = t0;
                end = std::max(end, Clock::now());
                // For a client refused at first this includes the second's pause and the retries,
                // so such clients show mainly in the p95.
                if (result == kSuccess)
                    seconds.push_back(Since(t0));
                held[static_cast<size_t>(i)] = std::move(ws);
            });
    }
    // All kinds of failure count as refused here, silence and closed sockets too; the text beside
    // the number splits them up.
    const size_t refused = first.Total() - first.Of("1");
    return {
        {"first tries refused (of " + std::to_string(n) + ")", std::to_string(refused) + " (" + first.Text() + ")"},
        {"served after tries a second apart (30 s)", Served(last)},
        {"send to answer of those served, p50 / p95",
         Seconds(Quantile(seconds, 0.5)) + " / " + Seconds(Quantile(seconds, 0.95))},
        {"from the burst to the last answer", Seconds(std::chrono::duration<double>(end - start).count())},
    };
}

}  // namespace

// The tokens come ready-made from UserToken, so nobody has to log on by password before the burst.
Figures TokenBurst(const Context& context, Layout layout, int n)
{
    return Burst(context, layout, n, false);
}

// The first answer may take up to 300 s here, against 30 s for tokens.
Figures PasswordBurst(const Context& context, Layout layout, int n)
{
    return Burst(context, layout, n, true);
}

// --- Five typos in an office ---

Figures Typos(const Context& context, int colleagues)
{
    // u1 .. u3 mistype their passwords 2, 2 and 1 times; u4 .. u(3 + colleagues) log on after
    // them. All from the office's one address, where each logged on earlier that morning.
    const std::vector<int> mistakes = {2, 2, 1};
    const int typists = static_cast<int>(mistakes.size());
    // With 10 colleagues there are 13 accounts: users 1 to 3 mistype, 4 to 13 do not.
    Server server(context.binary, Accounts{typists + colleagues, {}, {}});
    std::string error;
    if (!server.Start(error))
        return Broken(error);
    const int port = server.port();
    const std::string office = OfficeAddress(Layout::One, 0);
    Tally morning, typed, right_after, later, typists_after;
    PasswordLogons(port, office, 1, typists + colleagues, morning);
    // A complete morning is required: if some could not log on even before the typos, later
    // refusals could not be put down to them.
    if (morning.Of("1") != static_cast<size_t>(typists + colleagues))
        return Broken("the office could not log on: " + morning.Text());
    // The wrong tries come one after another, one user at a time, five in all.
    for (int t = 0; t < typists; ++t)
        for (int k = 0; k < mistakes[static_cast<size_t>(t)]; ++k)
            typed.Add(
                ResultKind(LogOn(port, office, PasswordLogon(Login(t + 1), "desk", "typo-password"), 30s).result));
    // Starts at user 4, so only people who made no mistake are in this figure.
    PasswordLogons(port, office, typists + 1, colleagues, right_after);
    const auto pause = context.smoke ? 1s : 20s;
    // The same colleagues then try again, which shows whether refusals right after the typos have
    // passed by then.
    std::this_thread::sleep_for(pause);
    PasswordLogons(port, office, typists + 1, colleagues, later);
    // Those who mistyped come last, so that their logons cannot affect either of the colleagues'
    // figures.
    PasswordLogons(port, office, 1, typists, typists_after);
    const std::string of = " (of " + std::to_string(colleagues) + "; 7: banned)";
    return {
        {"the office's password logons earlier (all from one address)", morning.Text()},
        {"3 colleagues mistype 2, 2 and 1 times: answered (2: wrong password)", typed.Text()},
        {"the other colleagues' password logons right after, served" + of, Served(right_after)},
        {"the same " + std::to_string(pause.count()) + " s later, served" + of, Served(later)},
        {"then the 3 who mistyped, with their right passwords", typists_after.Text()},
    };
}

}  // namespace office
