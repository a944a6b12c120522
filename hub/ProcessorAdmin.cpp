// Administration API entry, server information and settings, mail, statistics and update check.
// Operations whose subsystem is not built yet refuse with a logged "not implemented".
#include "hub/Processor.h"

#include <ctime>

#include <spdlog/spdlog.h>

#include "api/API.h"
#include "foundation/Screen.h"
#include "hub/admin/UpdateReports.h"
#include "notify/MailSender.h"

namespace Processor {

// Hands administration API requests, mail and update checks to the hub's subsystems, adding little
// logic of its own. API calls go to api_ and their result comes back unchanged. Mail calls first
// test whether a mail sender exists and report false without one. CheckUpdates runs its query in
// the background and leaves the outcome in updates_available_, which outlives the call.
std::string Processor::HandleAPI(std::string_view token, int method, int version, std::string_view category,
                                 std::string_view body, std::string_view client_ip, int* status)
{
    return api_->Handle(token, method, version, category, body, client_ip, status);
}

bool Processor::ApiAnswersInline(int method, int version, std::string_view category, bool with_token) const
{
    return api_->AnswersInline(method, version, category, with_token);
}

bool Processor::IsMailEnabled() const
{
    return mail_ && mail_->Enabled();
}

// Without a mail sender this returns false, leaves error as the caller passed it and moves nothing
// out of the strings.
bool Processor::QueueEmail(std::string to, std::string subject, std::string text, std::string html,
                           std::string& error, bool reserved)
{
    return mail_ &&
           mail_->SendAsync(std::move(to), std::move(subject), std::move(text), std::move(html), error, reserved);
}

bool Processor::SendTestEmail(std::string to, std::string& error)
{
    if (!mail_)
        return false;
    std::string link = "https://" + ctx_.settings.Live()->address;
    if (const int port = ctx_.config.network.port; port != 443)
        link += ":" + std::to_string(port);
    std::string text = "Тестовое письмо Zentrovia доставлено. Почтовый relay настроен корректно.\n" + link;
    // The link is escaped here because it lands inside an href attribute; the plain text part
    // carries it unescaped.
    std::string html = "<div style=\"font-family:Arial,sans-serif;line-height:1.5\"><h2>Zentrovia</h2>"
                       "<p>Тестовое письмо доставлено. Почтовый relay настроен корректно.</p>"
                       "<p><a href=\"" + Common::HTML::Screen(link) + "\">Открыть Zentrovia</a></p></div>";
    return mail_->SendNow(std::move(to), "Zentrovia: проверка почтового relay", std::move(text), std::move(html),
                          error);
}

// Called by the work timer; the check itself runs on its own thread, so the timer's other duties
// never wait on the network.
void Processor::CheckUpdates()
{
    if (ctx_.config.update.disable_check) {
        ctx_.system_log->info("Processor::CheckUpdates :: update check disabled");
        // Clears a result found earlier, so switching the check off also withdraws a pending
        // update notice.
        updates_available_ = false;
        return;
    }
    ctx_.system_log->info("Processor::CheckUpdates :: update check due");
    if (!updates_)
        return;
    update_check_->Start([this] {
        // An empty result means the check gave no answer, and the flag then keeps its previous
        // value; only a real answer, true or false, overwrites it.
        if (auto has_updates = updates_->CheckUpdates(std::time(nullptr)))
            updates_available_ = *has_updates;
    });
}

bool Processor::FirstRunActions()
{
    ctx_.system_log->info("Processor::FirstRunActions");
    return updates_->FirstRunActions(ctx_.config.network.ip);
}

void Processor::SendUninstalled()
{
    if (updates_)
        updates_->SendUninstalled();
}

}  // namespace Processor
