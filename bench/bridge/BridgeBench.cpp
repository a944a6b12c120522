// The bridge's translator-to-browser path under load, all on loopback: one publisher's 1200-byte
// video at 100 packets/s into a real translator, which relays it to the media bindings of N
// "video-subscribe" peers, each connected to a browser made of the transport's own client side
// (ICE check, DTLS client, SRTP). Measured: CPU per delivered packet of everything between the
// publisher's send and the browsers' receive (translator, bridge, SRTP, sends), packets/s
// reaching the browsers, loss, added latency (publisher send to browser receive) and threads.
// The ceiling in the same run: bare libsrtp2 protect plus one sendto per packet (libsrtp2 itself,
// not the transport's own RTP protection). Also counted: calls of the malloc family (the
// libraries' included) on the I/O threads and the translator's receive thread, per delivered packet.
//   bridge_bench [--sockets] [N...]   (default 1 10 100 500)
//   --sockets: the translator sends every copy through the bindings' sockets instead of handing
//              it over in memory.
#include "bench/Smoke.h"
#include "foundation/Log.h"
#include "foundation/ServerConfig.h"
#include "media/Translator.h"
#include "media/transport/Packet.h"
#include "bench/support/BrowserReceiver.h"
#include "tests/media/Peer.h"
#include "tests/support/CountingMalloc.h"
#include "tests/webrtc/FakeBrowser.h"
#include "webrtc/bridge/Bridge.h"
#include "webrtc/rtc/IoThread.h"
#include "webrtc/rtc/SrtpSession.h"

#include <spdlog/spdlog.h>
#include <srtp2/srtp.h>

#include <arpa/inet.h>
#include <pthread.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> g_count_allocations{false};
std::atomic<uint64_t> g_allocations{0};

// Whether the calling thread is one whose allocations count: an I/O thread or the translator's.
bool Counted()
{
    thread_local int counted = -1;
    if (counted < 0) {
        char name[16] = {};
        counted = rtc::IoThread::InPool() ||
                  (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && std::strncmp(name, "udp:", 4) == 0);
    }
    return counted;
}

void NoteAllocation()
{
    if (g_count_allocations.load(std::memory_order_relaxed) && Counted())
        g_allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kPacket = 1200;
constexpr int kRate = 100;
constexpr int kSeconds = 5;
constexpr int kWarmupSeconds = 6;
constexpr uint32_t kAuthorSsrc = 1000;

double CpuSeconds(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

using zvbench::NowUs;

int Threads()
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Threads:", 0) == 0)
            return std::atoi(line.c_str() + 8);
    return 0;
}

int UdpSocket(uint16_t& port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int size = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

std::vector<uint8_t> VideoPacket(uint16_t seq, bool idr)
{
    std::vector<uint8_t> p(kPacket, 0x41);
    p[0] = 0x80;
    p[1] = 96;
    Transport::WriteBE16(p.data() + 2, seq);
    Transport::WriteBE32(p.data() + 4, NowUs());  // the send time rides in the clear header
    Transport::WriteBE32(p.data() + 8, kAuthorSsrc);
    p[12] = idr ? 0x65 : 0x41;
    return p;
}

using Receiver = zvbench::BrowserReceiver;

struct Row {
    int n = 0;
    double bridge_us = 0, ceiling_us = 0, pps = 0, loss = 0, sent_loss = 0, allocations = 0;
    uint32_t p50 = 0, p99 = 0;
    int threads = 0;
    size_t silent = 0;  // browsers that got no media: the row's figures mean nothing
};

// Bare libsrtp2 protect (the profile the browsers negotiated) plus one sendto per packet, for the
// same number of packets. The session is libsrtp2's own, set up as the transport's once was for
// sending (any outbound SSRC, retransmissions allowed); rtc::SrtpSession has initialised the library.
double Ceiling(uint64_t packets, rtc::SrtpSession::Profile profile)
{
    std::byte key[64];
    for (auto& b : key)
        b = std::byte{7};
    rtc::SrtpSession initialised(profile, key, rtc::SrtpSession::KeyingMaterialSize(profile), true);
    srtp_policy_t policy{};
    const srtp_profile_t p = profile == rtc::SrtpSession::Profile::AeadAes128Gcm ? srtp_profile_aead_aes_128_gcm
                                                                                  : srtp_profile_aes128_cm_sha1_80;
    srtp_crypto_policy_set_from_profile_for_rtp(&policy.rtp, p);
    srtp_crypto_policy_set_from_profile_for_rtcp(&policy.rtcp, p);
    policy.key = reinterpret_cast<unsigned char*>(key);
    policy.ssrc.type = ssrc_any_outbound;
    policy.window_size = 1024;
    policy.allow_repeat_tx = 1;
    srtp_t srtp = nullptr;
    if (srtp_create(&srtp, &policy) != srtp_err_status_ok) {
        std::fprintf(stderr, "libsrtp2 refused the ceiling's session\n");
        return 0;
    }
    uint16_t sink_port = 0, from_port = 0;
    int sink = UdpSocket(sink_port), from = UdpSocket(from_port);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(sink_port);
    std::vector<uint8_t> source = VideoPacket(0, false);
    std::vector<std::byte> buf(kPacket + rtc::SrtpSession::kMaxOverhead);
    std::thread drain([&] {
        uint8_t b[2048];
        while (recv(sink, b, sizeof b, 0) > 0) {
        }
    });
    const double start = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    for (uint64_t i = 0; i < packets; ++i) {
        std::memcpy(buf.data(), source.data(), kPacket);
        Transport::WriteBE16(buf.data() + 2, uint16_t(i));
        int len = int(kPacket);
        srtp_protect(srtp, buf.data(), &len);
        sendto(from, buf.data(), size_t(len), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    const double cpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start;
    shutdown(sink, SHUT_RDWR);
    close(sink);
    drain.join();
    close(from);
    srtp_dealloc(srtp);
    return cpu * 1e6 / double(packets);
}

Row Run(int n, bool local_delivery)
{
    Row row;
    row.n = n;
    const auto loopback = Transport::IPAddress::Parse("127.0.0.1");
    Translator::Translator translator;
    translator.SetLocalDelivery(local_delivery);
    // The run is far shorter: the publisher, which reads nothing, is not asked again meanwhile.
    translator.SetConsentTimings(3600 * 1000, 7200 * 1000);
    translator.Start(0, false);
    const uint16_t translator_port = translator.GetPort();
    translator.AddTranslation(kAuthorSsrc, Transport::MediaSource::Session(loopback));
    for (int i = 0; i < n; ++i)
        translator.AddReceiver(kAuthorSsrc, 5000 + uint32_t(i), Transport::MediaSource::Session(loopback));
    uint16_t publisher_port = 0;
    const int publisher = UdpSocket(publisher_port);
    auto bridge = RTC::CreateLibDataChannelBridge(Common::ServerConfig::Read());

    struct Sub {
        std::unique_ptr<rtctest::FakeBrowser> browser;
        std::mutex mutex;
        std::string answer;
        uint16_t port = 0;
    };
    std::vector<std::unique_ptr<Sub>> subs;
    for (int i = 0; i < n; ++i) {
        auto s = std::make_unique<Sub>();
        s->browser = std::make_unique<rtctest::FakeBrowser>();
        Sub* raw = s.get();
        RTC::BridgeCallbacks cb;
        // The binding's socket, the server's own, carries its receiver (as the hub hands it over).
        cb.on_media_binding = [&translator, ssrc = 5000 + uint32_t(i)](const Transport::Address& local) {
            translator.SetSource(ssrc, Transport::MediaSource::Socket(local));
        };
        cb.on_answer = [raw](const RTC::Answer& a) {
            std::lock_guard lock(raw->mutex);
            raw->answer = a.sdp;
        };
        cb.on_local_candidate = [raw](const RTC::LocalIceCandidate& c) {
            std::lock_guard lock(raw->mutex);
            // candidate:1 1 UDP prio address port typ host
            char address[64];
            unsigned port = 0;
            if (std::sscanf(c.candidate.c_str(), "candidate:%*s %*u %*s %*u %63s %u", address, &port) == 2)
                raw->port = uint16_t(port);
        };
        RTC::Offer offer;
        // Each browser is a session of its own user, as in a conference: one session, one address
        // and one user hold few peers.
        offer.owner = "bench" + std::to_string(i);
        offer.address = "127.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 2);
        offer.user = i + 1;
        offer.peer_id = "sub" + std::to_string(i);
        offer.conference_tag = "room";
        offer.scope = "video-subscribe";
        offer.sdp = s->browser->offer("recvonly");
        offer.device_id = 7;
        offer.author_ssrc = kAuthorSsrc;
        offer.receiver_ssrc = 5000 + uint32_t(i);
        offer.translator_port = translator_port;
        bridge->HandleBridgeOffer(offer, std::move(cb));
        subs.push_back(std::move(s));
    }
    // Browsers connect on a few threads, so the first still hold their consent when the last is done.
    std::atomic<size_t> next{0};
    std::vector<std::thread> connectors;
    for (int t = 0; t < 8; ++t)
        connectors.emplace_back([&] {
            for (size_t i; (i = next++) < subs.size();) {
                Sub& s = *subs[i];
                for (int wait = 0; wait < 2500; ++wait) {
                    std::lock_guard lock(s.mutex);
                    if (!s.answer.empty() && s.port)
                        break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                std::string answer;
                {
                    std::lock_guard lock(s.mutex);
                    answer = s.answer;
                }
                s.browser->useAnswer(answer, s.port);
                if (!s.browser->check(true) || !s.browser->handshake())
                    std::fprintf(stderr, "subscriber failed to connect\n");
            }
        });
    for (auto& c : connectors)
        c.join();
    std::vector<int> fds;
    for (auto& s : subs) {
        fds.push_back(s->browser->fd());
        int size = 4 << 20;  // as a browser's: the receiving side is not what is measured
        setsockopt(s->browser->fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }

    // The publisher: one datagram per packet to the translator, stamped with the time it leaves.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(translator_port);
    if (!mediatest::IntroduceFrom(publisher, to, kAuthorSsrc))
        std::fprintf(stderr, "the translator did not take the publisher's SSRC\n");
    auto relay = [&](std::vector<uint8_t> p) {
        Transport::WriteBE32(p.data() + 4, NowUs());
        sendto(publisher, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    };
    // Browsers renew their consent every few seconds, as real ones do.
    std::atomic<bool> done{false};
    std::atomic<double> consent_spent{0};  // the consent thread's CPU seconds so far
    std::thread consent([&] {
        std::byte tid[12];
        while (!done) {
            for (auto& s : subs)
                s->browser->sendCheck(true, tid);
            consent_spent = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
            for (int i = 0; i < 20 && !done; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // One packet every 10 ms for `count` packets, numbered on from `first`.
    auto stream = [&](int first, int count) {
        const auto start = Clock::now();
        for (int i = 1; i <= count; ++i) {
            relay(VideoPacket(uint16_t(first + i), false));
            std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000 / kRate));
        }
    };
    // Keyframes until every browser had one (the translator has learned every binding and every
    // gate is open), then stream until every retransmission history is full: a new stream's first
    // seconds also pay the system's first touch of that memory, a long call not.
    {
        Receiver warm;
        warm.Start(fds);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (warm.reached.load() < fds.size() && Clock::now() < deadline) {
            relay(VideoPacket(0, true));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        row.silent = fds.size() - warm.reached.load();
        if (row.silent != 0)
            std::fprintf(stderr, "%zu of %zu browsers had no media\n", fds.size() - warm.reached.load(), fds.size());
        stream(0, kRate * kWarmupSeconds);
        // Whatever queued up meanwhile is sent before the measurement starts.
        uint64_t sent = bridge->GetBridgeStats().rtp_to_browser;
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const uint64_t now = bridge->GetBridgeStats().rtp_to_browser;
            if (now == sent)
                break;
            sent = now;
        }
        warm.Stop();
    }

    row.threads = Threads();

    const uint64_t sent_before = bridge->GetBridgeStats().rtp_to_browser;
    const uint64_t allocations_before = g_allocations.load();
    zvtest::SetAllocationHook(NoteAllocation);
    g_count_allocations = true;
    Receiver receiver;
    receiver.Start(fds);
    const double process_start = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double consent_start = consent_spent;
    const int total = kRate * kSeconds;
    const auto start = Clock::now();
    const double t0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    stream(kRate * kWarmupSeconds, total);
    const double sender_cpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - t0;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t received = receiver.packets.load();
    const double before_stop = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double consent_cpu = consent_spent - consent_start;
    const uint64_t sent = bridge->GetBridgeStats().rtp_to_browser - sent_before;
    g_count_allocations = false;
    const uint64_t allocations = g_allocations.load() - allocations_before;
    receiver.Stop();
    const double process_cpu = before_stop - process_start - sender_cpu - receiver.cpu - consent_cpu;
    done = true;
    consent.join();

    const uint64_t expected = uint64_t(total) * uint64_t(n);
    row.bridge_us = process_cpu * 1e6 / double(std::max<uint64_t>(received, 1));  // per packet delivered
    row.pps = double(received) / wall;
    row.allocations = double(allocations) / double(std::max<uint64_t>(received, 1));
    row.loss = expected ? 1.0 - double(received) / double(expected) : 1.0;
    row.sent_loss = expected ? 1.0 - double(sent) / double(expected) : 1.0;
    auto lat = receiver.latencies;
    std::sort(lat.begin(), lat.end());
    if (!lat.empty()) {
        row.p50 = lat[lat.size() / 2];
        row.p99 = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    }
    row.ceiling_us = Ceiling(std::max<uint64_t>(received, 1), subs.front()->browser->srtpProfile().value_or(
                                                                 rtc::SrtpSession::Profile::Aes128CmSha1_80));
    bridge->EndOwner("bench");
    bridge.reset();
    translator.Stop();
    close(publisher);
    return row;
}

}  // namespace

int main(int argc, char** argv)
{
    bench::TakeSmokeFlag(argc, argv);
    Common::SystemLog();
    Common::ErrorLog();
    spdlog::set_level(spdlog::level::off);
    setenv("ZV_WEBRTC_BIND_ADDRESS", "127.0.0.1", 1);
    setenv("ZV_WEBRTC_ADVERTISE_ADDRESS", "127.0.0.1", 1);
    std::vector<int> ns;
    bool local_delivery = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--sockets") == 0)
            local_delivery = false;
        else
            ns.push_back(std::atoi(argv[i]));
    }
    // Two browsers in the smoke run, so that a bound refusing the second shows.
    if (ns.empty() && bench::Smoke())
        ns = {2};
    if (ns.empty())
        ns = {1, 10, 100, 500};
    std::printf("translator to bindings: %s\n", local_delivery ? "in memory" : "through the sockets");
    std::printf("%6s %14s %14s %8s %14s %12s %8s %9s %9s %9s %8s %11s\n", "N", "bridge us/pkt", "ceiling us/pkt", "ratio",
                "streams/core", "pkts/s", "loss %", "unsent %", "p50 us", "p99 us", "threads", "allocs/pkt");
    bool failed = false;
    for (int n : ns) {
        Row r = Run(n, local_delivery);
        failed = failed || r.silent != 0;
        std::printf("%6d %14.2f %14.2f %7.0f%% %14.0f %12.0f %8.3f %9.3f %9u %9u %8d %11.3f\n", r.n, r.bridge_us, r.ceiling_us,
                    100.0 * r.ceiling_us / r.bridge_us, 1e6 / (r.bridge_us * kRate), r.pps, 100.0 * r.loss,
                    100.0 * r.sent_loss, r.p50, r.p99,
                    r.threads, r.allocations);
        std::fflush(stdout);
    }
    return failed ? 1 : 0;
}
