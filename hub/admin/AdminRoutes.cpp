/*
 * Answers the HTTP routes for server settings, mail and password reset. The request is first
 * matched against the three administrator routes, whose token is checked in one place before any
 * of them runs; the mail invitation and password reset routes come after that check and go
 * straight to the mail endpoints. A request that matches no route gives nullopt, which tells the
 * caller that it was not handled here.
 */
#include "hub/admin/AdminRoutes.h"

#include <nlohmann/json.hpp>

#include "hub/admin/MailEndpoints.h"
#include "hub/seam/IProcessor.h"

namespace Processor {

namespace {

constexpr int kGet = 2;
constexpr int kPost = 4;
// Two bits, 0x200000 and 0x100000; the test below passes when either is set.
constexpr std::uint32_t kAdministrator = 0x300000;

// The path after its one leading "/" and version prefix, without the query.
std::string_view CutPath(std::string_view target)
{
    // Without a query, find gives npos and substr keeps the whole target. "/v1/mail/test?x=1" ends
    // up as "mail/test".
    target = target.substr(0, target.find('?'));
    if (!target.empty() && target.front() == '/')
        target.remove_prefix(1);
    if (target.rfind("v1.0/", 0) == 0)
        target.remove_prefix(5);
    else if (target.rfind("v1/", 0) == 0)
        target.remove_prefix(3);
    return target;
}

}  // namespace

std::optional<std::string> HandleMailAndSettingsRoutes(IProcessor& hub, MailEndpoints& mail, std::string_view token,
                                                       int method, std::string_view category, std::string_view body,
                                                       int* status)
{
    const std::string_view path = CutPath(category);
    const bool get = method == kGet, post = method == kPost;
    const bool settings = get && category.find("admin_server_settings") != std::string_view::npos;
    const bool save = post && category.find("admin_save_server_settings") != std::string_view::npos;
    const bool test_mail = post && path == "mail/test";
    if (settings || save || test_mail) {
        std::int64_t id = -1;
        std::uint32_t rights = 0;
        // A token that is not accepted counts as no rights, whatever the call left in the
        // variable.
        if (!hub.GetAccessTokenIdentity(token, id, rights, "api"))
            rights = 0;
        // No rights at all gives 401; rights without an administrator bit, such as 0x1, give 403.
        if ((rights & kAdministrator) == 0) {
            *status = rights == 0 ? 401 : 403;
            return rights == 0 ? R"({"code":401,"message":"Unauthorized"})" : R"({"code":403,"message":"Forbidden"})";
        }
    }
    if (settings)
        return hub.GetAdminServerSettings();
    if (save) {
        std::string error;
        if (hub.SaveAdminServerSettings(body, error))
            return R"({"message":"OK","result":200})";
        *status = 400;
        return nlohmann::json{{"message", error.empty() ? "Server settings were not saved" : error}, {"result", 400}}
            .dump();
    }
    if (test_mail)
        return mail.SendTestMail(body, status);
    if (post && path == "mail/invite")
        return mail.SendMailInvite(token, body, status);
    if (post && path == "password_reset/request")
        return mail.RequestPasswordReset(body, status);
    if (post && path == "password_reset/confirm")
        return mail.ConfirmPasswordReset(body, status);
    return std::nullopt;
}

}  // namespace Processor
