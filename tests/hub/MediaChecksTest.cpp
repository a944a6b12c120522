// What a session may do with device ids and SSRCs: the ledger of what the hub issued, who may
// receive whose device, and the check of a WebRTC offer, on real registries.
#include <gtest/gtest.h>

#include "state/ClientContainer.h"
#include "state/ConferenceContainer.h"
#include "hub/routing/MediaChecks.h"
#include "hub/routing/MediaLedger.h"
#include "protocol/CmdWebRTC.h"
#include "tests/hub/FakeSession.h"

namespace {

using Processor::MediaLedger;
using Proto::DeviceType;

// An owner is a user id with a connection id, so two sessions of one user count as two owners.
TEST(MediaLedger, IssuedIdsBelongToTheirSessionOnly)
{
    MediaLedger ledger;
    const MediaLedger::Owner a{10, 1}, b{10, 2};
    // The device id and the SSRC are kept as a pair: knowing one of them is not enough for
    // IsIssued, while IsIssuedSsrc looks at the SSRC alone.
    ledger.Issue(a, 1000, 5000);
    EXPECT_TRUE(ledger.IsIssued(a, 1000, 5000));
    EXPECT_FALSE(ledger.IsIssued(a, 1000, 5001));  // another SSRC with the id
    EXPECT_FALSE(ledger.IsIssued(b, 1000, 5000));  // the same user's other session
    EXPECT_TRUE(ledger.IsIssuedSsrc(a, 5000));
    EXPECT_FALSE(ledger.IsIssuedSsrc(b, 5000));

    // Each session keeps only its newest ids.
    for (std::uint32_t i = 0; i < MediaLedger::kIssuedPerOwner; ++i)
        ledger.Issue(b, 2000 + i, 6000 + i);
    // The loop has filled b's allowance exactly, so this one more pushes out the oldest pair, 2000
    // with 6000, and 2001 with 6001 becomes the oldest kept.
    ledger.Issue(b, 9999, 9999);
    EXPECT_FALSE(ledger.IsIssued(b, 2000, 6000));
    EXPECT_TRUE(ledger.IsIssued(b, 2001, 6001));

    // Sessions that are gone lose what they were given.
    EXPECT_EQ(ledger.PruneOwners([&](const MediaLedger::Owner& o) { return o == a; }), 1u);
    // The predicate names the owners to keep, and the return value counts those removed. Here a
    // stays and b goes.
    EXPECT_EQ(ledger.OwnerCount(), 1u);
    EXPECT_FALSE(ledger.IsIssued(b, 9999, 9999));
    EXPECT_TRUE(ledger.IsIssued(a, 1000, 5000));
}

TEST(MediaLedger, ReceiversFollowTheirDevice)
{
    MediaLedger ledger;
    // The arguments are the device, its author SSRC and the translator port.
    ledger.SetTranslation(1000, 5000, 5060);
    ledger.SetTranslation(1000, 7777, 5061);  // the first translation stays, as on the translators
    // Has to be an ASSERT, because the lines below dereference the result.
    ASSERT_TRUE(ledger.GetTranslation(1000));
    EXPECT_EQ(ledger.GetTranslation(1000)->author, 5000u);
    EXPECT_EQ(ledger.GetTranslation(1000)->port, 5060);

    const MediaLedger::Owner viewer{9, 1};
    ledger.AddReceiver(1, 1000, viewer);
    ledger.AddReceiver(2, 1000, viewer);
    ledger.AddReceiver(2, 1001, viewer);  // a receiver moves to another device
    // Receiver 2 was added to device 1000 first and then to 1001. A receiver has one device at a
    // time, so the second call took it off the first list.
    EXPECT_EQ(ledger.ReceiversOf(1000), std::vector<std::uint32_t>{1});
    EXPECT_EQ(ledger.ReceiverDevice(2), 1001u);
    // Ending a device also ends its receivers: 1 is forgotten with device 1000, while 2 survives
    // because it had moved to 1001.
    ledger.DeleteTranslation(1000);
    EXPECT_FALSE(ledger.GetTranslation(1000));
    EXPECT_FALSE(ledger.ReceiverDevice(1));
    EXPECT_EQ(ledger.ReceiverDevice(2), 1001u);
}

// ClaimReceiver, unlike AddReceiver, can refuse: it returns false when the same viewer already has
// a receiver for the device.
TEST(MediaLedger, AViewerIsGivenOneReceiverPerDevice)
{
    MediaLedger ledger;
    const MediaLedger::Owner viewer{9, 1}, other{9, 2};
    EXPECT_TRUE(ledger.ClaimReceiver(10, 1000, viewer));
    EXPECT_FALSE(ledger.ClaimReceiver(11, 1000, viewer)) << "a second announcement of the same device";
    // A refused claim leaves nothing behind, so number 11 is not tied to any device.
    EXPECT_FALSE(ledger.ReceiverDevice(11));
    // The other session of the same user has its own claim on the device, and the same viewer may
    // claim a different device.
    EXPECT_TRUE(ledger.ClaimReceiver(12, 1000, other));
    EXPECT_TRUE(ledger.ClaimReceiver(13, 1001, viewer));

    // Once the reception ends (a withdrawal, a leave, the device's end) the device may come again.
    ledger.DeleteReceiver(10);
    EXPECT_TRUE(ledger.ClaimReceiver(14, 1000, viewer));
    // No translation was ever set for 1001, yet the call still ends receiver 13, which frees the
    // device for a new claim.
    ledger.DeleteTranslation(1001);
    EXPECT_TRUE(ledger.ClaimReceiver(15, 1001, viewer));

    // What was given is remembered, so a late renderer_disconnect is known for the viewer's own.
    EXPECT_TRUE(ledger.WasGiven(viewer, 10));
    // Receiver 10 was deleted above, but the memory of having given it stays with the viewer it
    // was given to and does not extend to the user's other session.
    EXPECT_FALSE(ledger.WasGiven(other, 10));
    EXPECT_FALSE(ledger.WasGiven(viewer, 12));
    // Keeps only the other session, so the viewer's memory of past receivers goes too.
    ledger.PruneOwners([&](const MediaLedger::Owner& o) { return o == other; });
    EXPECT_FALSE(ledger.WasGiven(viewer, 10));
}

// Three participants of conference "c": a presenter, a speaker and an ordinary participant, plus
// an outsider in no conference. Each has a camera and a microphone.
class MediaChecks : public ::testing::Test {
protected:
    // The conference has to exist before Add puts anyone in it. Device bases 100 to 400 keep the
    // ids apart and let the tables below tell the owner from the first digit: 301 is the ordinary
    // participant's camera.
    void SetUp() override
    {
        conferences_.AddConference("c", 7, "C", "", Proto::ConferenceType{0}, 1, 0, false);
        Add(presenter_, 1, 0x400, 100);
        Add(speaker_, 2, 0x800, 200);
        Add(ordinary_, 3, 0, 300);
        Add(outsider_, 4, 0, 400, false);
    }

    // Gives the session a camera and a microphone and announces both in the ledger. For base 200
    // the camera is 201 with author SSRC 201 * 10 + 1 = 2011 on port 5060, and the microphone is
    // 202 with 2021 on port 5061. With join false the user has devices but no membership.
    void Add(const Processor::SessionPtr& s, std::int64_t id, std::uint32_t flags, std::int32_t device_base,
             bool join = true)
    {
        clients_.AddClient(s, Proto::MemberType::Ordinary, "u" + std::to_string(id), "U", id, {}, 0, 0, 0,
                           "key" + std::to_string(id), "", "");
        clients_.AddDevice(s, device_base + 1, DeviceType::Camera, 0, "cam", "");
        clients_.AddDevice(s, device_base + 2, DeviceType::Microphone, 0, "mic", "");
        ledger_.SetTranslation(device_base + 1, (device_base + 1) * 10 + 1, 5060);
        ledger_.SetTranslation(device_base + 2, (device_base + 2) * 10 + 1, 5061);
        if (join)
            conferences_.TryAddClient("c", id, s, flags, 0, true, true, false);
    }

    bool May(const Processor::SessionPtr& owner, const Processor::SessionPtr& viewer, DeviceType type)
    {
        return Processor::MayReceiveDevice(conferences_, "c", owner, viewer, type);
    }

    // Returns the reason for a refusal, or an empty string when the offer is accepted. The pair
    // {5060, 2} stands for two translator ports, 5060 and 5061.
    std::string Check(const Processor::SessionPtr& s, const Proto::WEBRTC_OFFER::Command& offer)
    {
        return Processor::CheckWebRTCOffer(clients_, conferences_, ledger_, {5060, 2}, s, offer);
    }

    Processor::ClientContainer clients_;
    Processor::ConferenceContainer conferences_;
    MediaLedger ledger_;
    Processor::SessionPtr presenter_ = hubtest::NewSession(), speaker_ = hubtest::NewSession(),
                          ordinary_ = hubtest::NewSession(), outsider_ = hubtest::NewSession();
};

TEST_F(MediaChecks, OwnersAndWhoMayReceive)
{
    EXPECT_EQ(Processor::FindDeviceOwner(clients_, 201).id, 2);
    // An id of -1 means that no client has the device.
    EXPECT_EQ(Processor::FindDeviceOwner(clients_, 999).id, -1);

    // Both sides must be in the conference. A speaker's devices reach the other participants,
    // while an ordinary participant's camera reaches only the presenter and its owner. Type 8,
    // neither camera nor microphone, skips the role rule but not the membership one.
    struct Case {
        const char* name;
        Processor::SessionPtr owner, viewer;
        DeviceType type;
        bool may;
    } cases[] = {
        {"a speaker's camera, to an ordinary one", speaker_, ordinary_, DeviceType::Camera, true},
        {"a speaker's microphone, to the presenter", speaker_, presenter_, DeviceType::Microphone, true},
        {"an ordinary camera, to another ordinary one", ordinary_, speaker_, DeviceType::Camera, false},
        {"an ordinary microphone, to a speaker", ordinary_, speaker_, DeviceType::Microphone, false},
        {"an ordinary camera, to the presenter", ordinary_, presenter_, DeviceType::Camera, true},
        {"one's own camera", ordinary_, ordinary_, DeviceType::Camera, true},
        {"a speaker's camera, to an outsider", speaker_, outsider_, DeviceType::Camera, false},
        {"an outsider's camera, to the presenter", outsider_, presenter_, DeviceType::Camera, false},
        {"a speaker's other device type, to an ordinary one", speaker_, ordinary_, DeviceType{8}, true},
        {"any device type, to an outsider", speaker_, outsider_, DeviceType{8}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(May(c.owner, c.viewer, c.type), c.may) << c.name;
}

TEST_F(MediaChecks, WebRTCOffers)
{
    // Makes 77 a receiver SSRC of the ordinary session; 78 in the table belongs to nobody.
    clients_.AddSSRC(ordinary_, 77);
    // Issued only: 303 has no device entry and no translation. The connection id must come from
    // the container, as the ledger would not match another one to this session.
    ledger_.Issue({3, clients_.GetConnectionId(ordinary_)}, 303, 3030);

    using Offer = Proto::WEBRTC_OFFER::Command;
    const std::string audio_sub(Proto::kScopeAudioSubscribe), video_sub(Proto::kScopeVideoSubscribe);
    // The four numbers at the end of an offer are device, author SSRC, receiver SSRC and port, and
    // a zero means not given and is not compared. A subscription must name the port of that
    // device, so 5061 fails for camera 201, whereas an offer without a device may use either
    // translator port.
    struct Case {
        const char* name;
        Processor::SessionPtr session;
        Offer offer;
        bool ok;
    } cases[] = {
        {"subscribe to a visible camera", ordinary_, Offer("p", "c", video_sub, "sdp", 201, 2011, 77, 5060), true},
        {"subscribe without numbers", ordinary_, Offer("p", "", video_sub, "sdp", 201, 0, 0, 0), true},
        {"subscribe in another conference", ordinary_, Offer("p", "other", video_sub, "sdp", 201, 0, 0, 0), false},
        {"subscribe to an invisible camera", speaker_, Offer("p", "c", video_sub, "sdp", 301, 0, 0, 0), false},
        {"subscribe with a foreign receiver ssrc", ordinary_, Offer("p", "c", video_sub, "sdp", 201, 0, 78, 0), false},
        {"subscribe with a wrong author ssrc", ordinary_, Offer("p", "c", video_sub, "sdp", 201, 2012, 0, 0), false},
        {"subscribe with a wrong port", ordinary_, Offer("p", "c", video_sub, "sdp", 201, 2011, 0, 5061), false},
        {"audio scope for a camera", ordinary_, Offer("p", "c", audio_sub, "sdp", 201, 0, 0, 0), false},
        {"outsider subscribes", outsider_, Offer("p", "", video_sub, "sdp", 201, 0, 0, 0), false},
        {"publish one's own device", ordinary_, Offer("p", "c", "video", "sdp", 301, 3011, 0, 5060), true},
        {"publish an issued, not yet announced device", ordinary_, Offer("p", "c", "video", "sdp", 303, 3030, 0, 5061),
         true},
        {"publish another's device", ordinary_, Offer("p", "c", "video", "sdp", 201, 2011, 0, 5060), false},
        {"publish one's device with another author", ordinary_, Offer("p", "c", "video", "sdp", 301, 2011, 0, 0),
         false},
        {"general offer with a translator port", ordinary_, Offer("p", "c", "audio", "sdp", 0, 0, 0, 5061), true},
        {"general offer with another port", ordinary_, Offer("p", "c", "audio", "sdp", 0, 0, 0, 22), false},
        {"general offer with a foreign author ssrc", ordinary_, Offer("p", "c", "audio", "sdp", 0, 2011, 0, 0), false},
    };
    // The message after << is built only on a failure, so the second Check runs just to print the
    // reason.
    for (const auto& c : cases)
        EXPECT_EQ(Check(c.session, c.offer).empty(), c.ok) << c.name << ": " << Check(c.session, c.offer);
}

}  // namespace
