#pragma once
// The administration routes of the mail, password-reset and server-settings operations, answered
// ahead of the API router until the router serves them itself: "admin_server_settings" (GET),
// "admin_save_server_settings", "mail/test" (administrators only), "mail/invite" (any signed-in
// user), "password_reset/request" and "password_reset/confirm" (anybody).
#include <optional>
#include <string>
#include <string_view>

namespace Processor {

class IProcessor;
class MailEndpoints;

// The answer for one of these routes (method in Beast's verb numbers, category as it follows
// "api/"); nullopt for every other request.
std::optional<std::string> HandleMailAndSettingsRoutes(IProcessor& hub, MailEndpoints& mail, std::string_view token,
                                                       int method, std::string_view category, std::string_view body,
                                                       int* status);

}  // namespace Processor
