// A channel proving its control session's address of the other family while the session announces
// devices: each device is registered at the translator either before the proof, which then hands
// it the address, or after it, when its registration does.
#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "hub/conference/ConferenceDevices.h"
#include "media/TranslatorPool.h"
#include "protocol/CmdDevices.h"
#include "tests/hub/LogonFixture.h"
#include "tests/media/Peer.h"

namespace {

using hubtest::HubLogon;
using hubtest::Session;
using nlohmann::json;

// Alice's WebSocket runs over ::1 and her RTP from 127.0.0.1, which her blob channel proves while
// she announces devices; every device's media from there then reaches a receiver (run under
// ThreadSanitizer too).
TEST_F(HubLogon, AProofRacingDeviceAnnouncementsReachesEveryDevice)
{
    Start();
    const Session control = LogOn("alice", "alice-pw", "", "::1");
    const json reply = control->Reply();
    ASSERT_EQ(reply["result"], 1);
    Processor::ConferenceDevices devices(hub->ctx, hub->ledger, hub->announcements, hub->member_states);
    const Processor::MediaLedger::Owner owner{reply["id"].get<std::int64_t>(),
                                              reply["connection_id"].get<std::int32_t>()};

    // Devices before, while and after the channel logs on. A session holds a few devices at once:
    // until the announcer sees the proof it keeps the last few it announced and takes the older
    // ones away, then it announces a few more.
    constexpr std::uint32_t kFirstDevice = 5000, kFirstAuthor = 0x50000000, kFirstReceiver = 0x60000000;
    constexpr std::uint32_t kKept = Processor::ConferenceDevices::kDevicesPerSession / 2;
    constexpr std::uint32_t kAfter = Processor::ConferenceDevices::kDevicesPerSession - kKept;
    std::atomic<std::uint32_t> announced{0};
    std::atomic<bool> proved{false};
    std::thread announcer([&] {
        std::uint32_t after = 0;
        for (std::uint32_t i = 0; after < kAfter; ++i) {
            const bool was_proved = proved;
            if (!was_proved && i >= kKept)
                devices.DeleteCaptureDevice(
                    control, Proto::DEVICE_DISCONNECT::Command(Proto::DeviceType::Camera, kFirstDevice + i - kKept, 0));
            hub->ledger.Issue(owner, kFirstDevice + i, kFirstAuthor + i);
            Proto::DEVICE_CONNECT::Command cmd;
            cmd.device_type = Proto::DeviceType::Camera;
            cmd.device_id = kFirstDevice + i;
            cmd.author_ssrc = kFirstAuthor + i;
            devices.AddCaptureDevice(control, cmd);
            announced = i + 1;
            after += was_proved ? 1 : 0;
        }
    });
    while (announced < kKept)
        std::this_thread::yield();
    const Session blob = Channel(2, reply["access_token"].get<std::string>());  // from 127.0.0.1
    proved = true;
    announcer.join();
    ASSERT_EQ(blob->Reply()["result"], 1);
    // The devices the session holds now: the last ones announced.
    const std::uint32_t end = announced;
    const std::uint32_t first = end - Processor::ConferenceDevices::kDevicesPerSession;
    ASSERT_EQ(clients().GetDevices(control).size(), end - first);

    Processor::TranslatorPool& pool = hub->ctx.translators;
    const std::uint16_t port = pool.GetStartPort();
    mediatest::Peer author, receiver;
    author.SetSecret(reply["session_secret"].get<std::string>());  // her client answers the challenges
    for (std::uint32_t i = first; i < end; ++i) {
        pool.AddReceiver(kFirstDevice + i, kFirstReceiver + i, Transport::MediaSource::Session("127.0.0.1"));
        ASSERT_TRUE(mediatest::Introduce(receiver, port, kFirstReceiver + i)) << "receiver " << i - first;
        ASSERT_TRUE(mediatest::Introduce(author, port, kFirstAuthor + i)) << "device " << i;
    }
    for (std::uint32_t i = first; i < end; ++i)
        author.SendTo(port, mediatest::Rtp(kFirstAuthor + i, i));
    std::set<std::uint32_t> relayed;
    while (relayed.size() < end - first) {
        const auto got = receiver.Receive();
        if (!got)
            break;
        relayed.insert(mediatest::GetBE32(*got, 8));
    }
    EXPECT_EQ(relayed.size(), end - first);
}

}  // namespace
