#pragma once
// The server settings of the administration panel: the document the panel reads and the save that
// validates it, writes table enterprise and the INI file, applies what can be applied at once
// (live values, translators, mail and push senders) and asks for the hub's restart.
#include <atomic>
#include <functional>
#include <string>
#include <string_view>

namespace Processor {

class HubContext;
class MailSender;
class PushNotificationSender;
namespace Settings {
struct Live;
}

class ServerSettingsArea {
public:
    ServerSettingsArea(HubContext& ctx, MailSender& mail, PushNotificationSender& push,
                       std::function<std::string()> installation_id, std::atomic<bool>& updates_available,
                       std::atomic<bool>& restart_requested);

    std::string Document();
    // True when stored (and the restart requested); false with the reason, nothing changed.
    bool Save(std::string_view json, std::string& error);

private:
    Settings::Live LiveValues() const;

    HubContext& ctx_;
    MailSender& mail_;
    PushNotificationSender& push_;
    std::function<std::string()> installation_id_;
    std::atomic<bool>& updates_available_;
    std::atomic<bool>& restart_requested_;
};

}  // namespace Processor
