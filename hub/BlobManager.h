#pragma once
// Binary blob frames of client sessions. Minimal form until blobs are built: frames are ignored.
#include <memory>
#include <string_view>

class IWSSession;

namespace Processor {

class ClientContainer;
class ConferenceContainer;
class UserList;

class BlobManager {
public:
    BlobManager(ClientContainer& clients, ConferenceContainer& conferences, UserList& users)
        : clients_(clients), conferences_(conferences), users_(users)
    {
    }

    // One blob frame (first byte 2) of a session; ignored for now.
    void Delivery(std::shared_ptr<IWSSession>, std::string_view) {}

private:
    [[maybe_unused]] ClientContainer& clients_;
    [[maybe_unused]] ConferenceContainer& conferences_;
    [[maybe_unused]] UserList& users_;
};

}  // namespace Processor
