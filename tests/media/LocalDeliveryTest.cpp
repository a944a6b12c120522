// The relay handing its copies in memory to receivers of this process (Transport::LocalDelivery):
// only a receiver bound to 127.0.0.1 that registered this translator's port as its sender gets
// them so; everything else, and whatever such a receiver refuses (stopped), still goes through the
// socket.
#include "media/Translator.h"
#include "media/transport/LocalDelivery.h"
#include "Peer.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

using mediatest::App;
using mediatest::Bytes;
using mediatest::Peer;
using mediatest::Rtp;
using Transport::Address;
using Transport::IPAddress;
namespace LocalDelivery = Transport::LocalDelivery;

namespace {

const IPAddress kLocal = IPAddress::Parse("127.0.0.1");
constexpr uint32_t kAuthor = 0x20000001;
constexpr uint32_t kReceiver = 0x20000002;

// Stands in for a media binding of this process: keeps what it is handed.
struct Taker : Transport::LocalReceiver {
    bool accept = true;
    std::mutex mutex;
    std::vector<Bytes> taken;
    int flushes = 0;

    Taken Deliver(const uint8_t* data, size_t size) override
    {
        std::lock_guard lock(mutex);
        if (accept)
            taken.emplace_back(data, data + size);
        return accept ? Taken::Yes : Taken::Refused;
    }
    void Flush() override
    {
        std::lock_guard lock(mutex);
        ++flushes;
    }
};

}  // namespace

TEST(LocalDelivery, FindsOnlyTheRegisteredSenderOnLoopback)
{
    auto taker = std::make_shared<Taker>();
    const Address bound = Address::Parse("127.0.0.1", 40001);
    const Address sender = Address::Parse("127.0.0.1", 40002);
    LocalDelivery::Register(bound, sender, taker);
    struct Case {
        const char* what;
        Address to, from;
        bool found;
    } cases[] = {
        {"registered sender", bound, sender, true},
        {"the sender in its IPv4-mapped form", bound, Address::Parse("::ffff:127.0.0.1", 40002), true},
        {"another port of the same host", bound, Address::Parse("127.0.0.1", 40003), false},
        {"another loopback host", bound, Address::Parse("127.0.0.2", 40002), false},
        {"another receiver port", Address::Parse("127.0.0.1", 40004), sender, false},
        {"a receiver that is not on 127.0.0.1", Address::Parse("10.0.0.1", 40001), sender, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LocalDelivery::Find(c.to, c.from) != nullptr, c.found) << c.what;

    // Only the owner of a registration removes it; a newer registration replaces it.
    Taker other;
    LocalDelivery::Unregister(bound, &other);
    EXPECT_EQ(LocalDelivery::Find(bound, sender), taker);
    auto newer = std::make_shared<Taker>();
    LocalDelivery::Register(bound, sender, newer);
    LocalDelivery::Unregister(bound, taker.get());
    EXPECT_EQ(LocalDelivery::Find(bound, sender), newer);
    LocalDelivery::Unregister(bound, newer.get());
    EXPECT_EQ(LocalDelivery::Find(bound, sender), nullptr);
    // A receiver that is gone is not found, even while still registered.
    const Transport::LocalReceiver* raw = nullptr;
    {
        auto gone = std::make_shared<Taker>();
        raw = gone.get();
        LocalDelivery::Register(bound, sender, gone);
    }
    EXPECT_EQ(LocalDelivery::Find(bound, sender), nullptr);
    LocalDelivery::Unregister(bound, raw);
}

TEST(LocalDelivery, TranslatorHandsCopiesOverOnlyWhereRegisteredAndAccepted)
{
    enum class Setup { Registered, OtherSender, Refusing, TurnedOff };
    for (Setup setup : {Setup::Registered, Setup::OtherSender, Setup::Refusing, Setup::TurnedOff}) {
        SCOPED_TRACE(static_cast<int>(setup));
        Translator::Translator translator;
        translator.SetLocalDelivery(setup != Setup::TurnedOff);
        translator.Start(0, false);
        const uint16_t port = translator.GetPort();
        translator.AddTranslation(kAuthor, Transport::MediaSource::Session(kLocal));
        translator.AddReceiver(kAuthor, kReceiver, Transport::MediaSource::Session(kLocal));

        Peer author, binding;
        const Address bound = Address::Parse("127.0.0.1", binding.port());
        auto taker = std::make_shared<Taker>();
        taker->accept = setup != Setup::Refusing;
        LocalDelivery::Register(bound, Address::Parse("127.0.0.1", setup == Setup::OtherSender ? port + 1 : port),
                                taker);

        // The binding makes itself known through the socket, as a media binding does; the echo
        // of its reachability test shows the translator has learned it.
        ASSERT_TRUE(mediatest::Introduce(binding, port, kReceiver));
        ASSERT_TRUE(mediatest::Introduce(author, port, kAuthor));

        author.SendTo(port, Rtp(kAuthor, 1));
        author.SendTo(port, Rtp(kAuthor, 2));
        if (setup == Setup::Registered) {
            // The echo to the author is a fence: the copies were handled before it.
            author.SendTo(port, Rtp(kAuthor, 3));
            const Bytes fence = App(kAuthor, 5);
            author.SendTo(port, fence);
            ASSERT_EQ(author.Receive(), fence);
            std::lock_guard lock(taker->mutex);
            // The author's hello bound it at once and was handed over first.
            ASSERT_EQ(taker->taken.size(), 4u);
            EXPECT_TRUE(mediatest::IsHello(taker->taken[0]));
            taker->taken.erase(taker->taken.begin());
            EXPECT_EQ(taker->taken[0], Rtp(kAuthor, 1));
            EXPECT_EQ(taker->taken[2], Rtp(kAuthor, 3));
            EXPECT_GE(taker->flushes, 1);
            EXPECT_TRUE(binding.DrainQueued().empty());
        } else {
            EXPECT_EQ(binding.Receive(), Rtp(kAuthor, 1));
            EXPECT_EQ(binding.Receive(), Rtp(kAuthor, 2));
            std::lock_guard lock(taker->mutex);
            EXPECT_TRUE(taker->taken.empty());
        }
        translator.Stop();
        LocalDelivery::Unregister(bound, taker.get());
    }
}
