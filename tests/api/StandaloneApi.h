#pragma once
// The administration API object on its own, over a hub stand-in and empty registries, reading the
// main database that the current configuration names.
#include "foundation/ServerConfig.h"
#include "api/API.h"
#include "foundation/Log.h"
#include "state/ClientContainer.h"
#include "state/ConferenceContainer.h"
#include "state/UserList.h"
#include "integration/IntegrationManager.h"

namespace zvtest {

struct StandaloneApi {
    explicit StandaloneApi(Processor::IProcessor& hub)
        : integration(hub, conferences, Common::ServerConfig::Read(), Common::SystemLog(), Common::ErrorLog()),
          api(hub, clients, users, nullptr, integration)
    {
    }

    Processor::ClientContainer clients;
    Processor::ConferenceContainer conferences;
    Processor::UserList users;
    Integration::IntegrationManager integration;
    Processor::API api;
};

}  // namespace zvtest
