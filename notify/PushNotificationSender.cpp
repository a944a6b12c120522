#include <nlohmann/json.hpp>

#include "notify/PushNotificationSender.h"

namespace Processor {

PushNotificationSender::PushNotificationSender(std::shared_ptr<spdlog::logger> system,
                                               std::shared_ptr<spdlog::logger> error)
    : system_(std::move(system)), error_(std::move(error))
{
}

void PushNotificationSender::Configure() {}

bool PushNotificationSender::HasSubscriptions(const std::string&, long long) const
{
    return false;
}

void PushNotificationSender::SendToClientAsync(const std::string&, long long, std::string, std::string, std::string,
                                               std::string, const nlohmann::json&)
{
}

}  // namespace Processor
