#pragma once
// The Web Push sender. Minimal form until notifications are built: push counts as disabled.
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace spdlog {
class logger;
}

namespace Processor {

class PushNotificationSender {
public:
    PushNotificationSender(std::shared_ptr<spdlog::logger> system, std::shared_ptr<spdlog::logger> error);
    // Reads and applies the [Push] settings.
    void Configure();
    // False while push is disabled.
    bool HasSubscriptions(const std::string& main_db_path, long long client_id) const;
    // Ignored while push is disabled.
    void SendToClientAsync(const std::string& main_db_path, long long client_id, std::string title, std::string body,
                           std::string url, std::string type, const nlohmann::json& extra);

private:
    [[maybe_unused]] std::shared_ptr<spdlog::logger> system_, error_;
};

}  // namespace Processor
