#include "integration/IntegrationManager.h"

#include <cstdlib>

#include <spdlog/spdlog.h>

#include "foundation/Config.h"

namespace Integration {

IntegrationManager::IntegrationManager(Processor::IProcessor& hub, Processor::ConferenceContainer& conferences,
                                       std::shared_ptr<spdlog::logger> system, std::shared_ptr<spdlog::logger> error)
    : hub_(hub), conferences_(conferences), system_(std::move(system)), error_(std::move(error))
{
}

bool IntegrationManager::Start(std::string_view main_db_path)
{
    if (Common::GetEnvConfigInt("ZV_INTEGRATION_ENABLED", "Integration", "Enabled", 0) == 0) {
        system_->info("Partner integration disabled");
        return true;
    }
    error_->critical("Partner integration is enabled but not available in this server (main db: {0})",
                     main_db_path);
    return false;
}

ConferenceAccess IntegrationManager::ResolveConference(std::string_view, std::string_view) const
{
    return {};
}

unsigned IntegrationManager::ApplyRoleGrants(const ConferenceAccess&, unsigned grants) const
{
    return grants;
}

void IntegrationManager::ConferenceConnected(const ConferenceAccess&, long long, long long, unsigned) {}

std::string IntegrationManager::Handle(std::string_view, int, std::string_view, std::string_view, int* status)
{
    *status = 501;
    return R"({"message":"Not implemented","result":501})";
}

}  // namespace Integration
