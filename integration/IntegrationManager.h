#pragma once
// The partner integration. Minimal form until it is built: it starts only when disabled, and no
// conference is a partner room.
#include <memory>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}
namespace Processor {
class IProcessor;
class ConferenceContainer;
}  // namespace Processor

namespace Integration {

// What the integration says about a conference a client joins.
struct ConferenceAccess {
    bool partner = false;
    std::string role;  // "teacher", "student" or empty
    std::string external_id;
};

class IntegrationManager {
public:
    IntegrationManager(Processor::IProcessor& hub, Processor::ConferenceContainer& conferences,
                       std::shared_ptr<spdlog::logger> system, std::shared_ptr<spdlog::logger> error);

    // Enabled by ZV_INTEGRATION_ENABLED, else [Integration] Enabled (default 0). Disabled: logs
    // "Partner integration disabled" and true. Enabled: false (logged), as it cannot run yet.
    bool Start(std::string_view main_db_path);

    ConferenceAccess ResolveConference(std::string_view tag, std::string_view join_token) const;
    unsigned ApplyRoleGrants(const ConferenceAccess& access, unsigned grants) const;
    void ConferenceConnected(const ConferenceAccess& access, long long conference_id, long long client_id,
                             unsigned grants);

    // One request of the partner API: `path` begins with "integration/". Until the partner API
    // exists every request is answered 501 {"message":"Not implemented","result":501}.
    std::string Handle(std::string_view token, int method, std::string_view path, std::string_view body,
                       int* status);

private:
    [[maybe_unused]] Processor::IProcessor& hub_;
    [[maybe_unused]] Processor::ConferenceContainer& conferences_;
    std::shared_ptr<spdlog::logger> system_, error_;
};

}  // namespace Integration
