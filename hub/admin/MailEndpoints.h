#pragma once
// The administration API's mail routes: invitations by e-mail ("mail/invite"), the relay test
// ("mail/test") and password reset by mailed link ("password_reset/request" and
// "password_reset/confirm"). Mail goes through the hub's mail hooks; rate limits and reset tokens
// live in the main database (MailStateStore). Each call writes the HTTP status only where it
// differs from the preset 200 and returns the JSON body.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/MailRoutes.h"
#include "foundation/ServerConfig.h"

namespace spdlog {
class logger;
}

namespace Processor {

class IProcessor;
class UserList;
class ClientContainer;

class MailEndpoints final : public MailRoutes {
public:
    using Clock = std::function<std::int64_t()>;  // Unix seconds
    // Ends every session of the user (a confirmed reset logs him off everywhere).
    using EndSessions = std::function<void(std::int64_t user_id)>;

    MailEndpoints(IProcessor& hub, UserList& users, ClientContainer& clients, EndSessions end_sessions,
                  std::string main_db_path, const Common::ServerConfig& config,
                  std::shared_ptr<spdlog::logger> error_log, Clock now = {});

    std::string SendMailInvite(std::string_view access_token, std::string_view body, int* status) override;
    std::string SendTestMail(std::string_view body, int* status) override;
    // Limits per hour: [Auth] ResetsPerAddress requests from one address (0: no bound), answered
    // 429 past it, and 3 for one e-mail address, past which a request is answered like any other
    // and sends nothing. Both are logged.
    std::string RequestPasswordReset(std::string_view body, std::string_view client_ip, int* status) override;
    std::string ConfirmPasswordReset(std::string_view body, int* status) override;

private:
    IProcessor& hub_;
    UserList& users_;
    ClientContainer& clients_;
    EndSessions end_sessions_;
    std::string main_db_path_;
    std::string public_base_url_;
    int reset_token_ttl_sec_;
    std::int64_t resets_per_address_;  // within an hour; 0: no bound
    std::shared_ptr<spdlog::logger> error_log_;
    Clock now_;
};

// "&", "<", ">", '"' and "'" as HTML entities.
std::string HtmlEscape(std::string_view text);

}  // namespace Processor
