#pragma once
// The hub's side of a client's blob channel. It serves one fixed test blob, with which clients
// check the channel and measure its throughput: a load request for it is answered with one
// 102,400-byte binary frame (header, id, random letters and digits, a final zero byte), and a
// received frame carrying its id is acknowledged with "delivery_blobs". Nothing is stored.
#include <memory>
#include <string>
#include <string_view>

class IWSSession;

namespace Proto::LOAD_BLOBS {
class Command;
}

namespace Processor {

class BlobManager {
public:
    static constexpr std::string_view kTestBlobId = "00000000-0000-0000-0000-000000000001";
    static constexpr std::size_t kTestFrameSize = 102400;

    // The test blob's frame, built anew (random content) on every call.
    static std::string TestFrame();

    void LoadBlobs(const std::shared_ptr<IWSSession>& session, const Proto::LOAD_BLOBS::Command& request);
    // One blob frame (first byte 2) of a session.
    void Delivery(const std::shared_ptr<IWSSession>& session, std::string_view frame);
};

}  // namespace Processor
