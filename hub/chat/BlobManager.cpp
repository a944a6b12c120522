/*
 * Builds the test blob's frame for load requests and acknowledges received frames that carry the
 * same id. Both directions share one layout: 4 header bytes, 16 id bytes, then data.
 */
#include "hub/chat/BlobManager.h"

#include <random>

#include "foundation/Guid.h"
#include "seam/IWSSession.h"
#include "protocol/CmdBlobs.h"

namespace Processor {

namespace {

// Blob frame header (little-endian 0x01000002): the first byte 2 marks a blob frame.
constexpr unsigned char kHeader[4] = {0x02, 0x00, 0x00, 0x01};
constexpr std::size_t kIdAt = 4, kDataAt = 20;

bool IsAlnum(unsigned v)
{
    return (v >= '0' && v <= '9') || (v >= 'A' && v <= 'Z') || (v >= 'a' && v <= 'z');
}

}  // namespace

std::string BlobManager::TestFrame()
{
    // One generator per thread, so concurrent calls need no lock.
    thread_local std::minstd_rand random{std::random_device{}()};
    std::string frame(kTestFrameSize, '\0');
    // Stops one byte short, so the final byte stays zero.
    for (std::size_t i = 0; i + 1 < kTestFrameSize; ++i) {
        // Draws again until the value is a letter or digit, which 62 of the 127 values are.
        unsigned v = 0;
        do
            v = static_cast<unsigned>(random() % 127);
        while (!IsAlnum(v));
        frame[i] = static_cast<char>(v);
    }
    Common::Guid id;
    id.FromString(std::string(kTestBlobId));
    // Header and id replace the first 20 random characters.
    for (std::size_t i = 0; i < 4; ++i)
        frame[i] = static_cast<char>(kHeader[i]);
    for (std::size_t i = 0; i < 16; ++i)
        frame[kIdAt + i] = static_cast<char>(id.bytes[i]);
    return frame;
}

void BlobManager::LoadBlobs(const std::shared_ptr<IWSSession>& session, const Proto::LOAD_BLOBS::Command& request)
{
    for (const auto& guid : request.guids)
        if (guid == kTestBlobId)
            session->write(TestFrame());
}

void BlobManager::Delivery(const std::shared_ptr<IWSSession>& session, std::string_view frame)
{
    // A shorter frame has no complete id, and the loop below would read past its end.
    if (frame.size() < kDataAt)
        return;
    Common::Guid id;
    for (std::size_t i = 0; i < 16; ++i)
        id.bytes[i] = static_cast<std::uint8_t>(frame[kIdAt + i]);
    if (id.ToString(false) != kTestBlobId)
        return;
    const Proto::Blob ack(-1, -1, kTestBlobId, Proto::BlobType::Undefined, Proto::BlobStatus::Delivered,
                          Proto::BlobAction::Delivery, "", "", "", false);
    session->write(Proto::DELIVERY_BLOBS::Command({ack}).Serialize());
}

}  // namespace Processor
