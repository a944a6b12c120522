#pragma once
// The administration API router. Minimal form until the API is built: it routes no category.
#include <string>
#include <string_view>

namespace Integration {
class IntegrationManager;
}

namespace Processor {

class IProcessor;
class ClientContainer;
class UserList;
class IMManager;

class API {
public:
    API(IProcessor& hub, ClientContainer& clients, UserList& users, IMManager& im,
        Integration::IntegrationManager& integration);

    // One request: method in Beast's verb numbers, the category after "api/". Every category is
    // answered 400 {"result":400,"message":"Bad request"} for now (logged).
    std::string Handle(std::string_view token, int method, int version, std::string_view category,
                       std::string_view body, int* status);

private:
    [[maybe_unused]] IProcessor& hub_;
    [[maybe_unused]] ClientContainer& clients_;
    [[maybe_unused]] UserList& users_;
    [[maybe_unused]] IMManager& im_;
    [[maybe_unused]] Integration::IntegrationManager& integration_;
};

}  // namespace Processor
