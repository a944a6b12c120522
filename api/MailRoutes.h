#pragma once
// The administration API's mail routes (invitations, the relay test, password reset by mailed
// link). The hub serves them, as they need its mail hooks and the reset tokens of the main
// database; the router only gates and calls them.
#include <string>
#include <string_view>

namespace Processor {

class MailRoutes {
public:
    virtual ~MailRoutes() = default;
    virtual std::string SendMailInvite(std::string_view access_token, std::string_view body, int* status) = 0;
    virtual std::string SendTestMail(std::string_view body, int* status) = 0;
    // `client_ip`: the client's address (the forwarded one behind a trusted proxy), which the
    // request limits count by.
    virtual std::string RequestPasswordReset(std::string_view body, std::string_view client_ip, int* status) = 0;
    virtual std::string ConfirmPasswordReset(std::string_view body, int* status) = 0;
};

}  // namespace Processor
