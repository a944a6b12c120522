#include "hub/admin/MailEndpoints.h"

#include <algorithm>
#include <ctime>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include "foundation/AddressKey.h"
#include "foundation/Digest.h"
#include "foundation/Screen.h"
#include "foundation/Text.h"
#include "hub/stores/MailStateStore.h"
#include "hub/logon/Passwords.h"
#include "hub/logon/tokens/RefreshTokens.h"
#include "hub/admin/ServerSettings.h"
#include "seam/IProcessor.h"
#include "seam/IWSSession.h"
#include "state/ClientContainer.h"
#include "state/UserList.h"
#include "integration/IntegrationText.h"

namespace Processor {

namespace {

using nlohmann::json;

constexpr std::int64_t kHour = 3600;
// Password reset requests per hour for one e-mail address (those from one address are a setting,
// [Auth] ResetsPerAddress). There is no bound for everyone: requests from other addresses never
// keep a user's own reset from going out.
constexpr std::int64_t kResetsPerRecipient = 3;
// Invitations per hour: by one sender, by one sender to one address, and to one address from all
// senders together (accounts are free: the sender's bounds alone let anyone bomb an address).
constexpr std::int64_t kInvitesPerSender = 30, kInvitesPerSenderAndRecipient = 5, kInvitesPerRecipient = 10;
// The longest link an invitation carries.
constexpr std::size_t kMaxLinkBytes = 2048;
constexpr const char* kButtonStyle =
    "display:inline-block;padding:12px 18px;background:#087f73;color:white;text-decoration:none;border-radius:8px";
constexpr const char* kDivStyle = "font-family:Arial,sans-serif;line-height:1.5;color:#172033";
constexpr const char* kFootStyle = "font-size:12px;color:#667085";
constexpr const char* kResetSent = "Если адрес зарегистрирован, письмо для восстановления будет отправлено";

std::string Reply(const char* message)
{
    return json{{"message", message}, {"ok", true}}.dump();
}

std::string Error(int* status, int code, std::string_view message)
{
    *status = code;
    return json{{"message", message}, {"result", code}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
    return std::string(s);
}

std::string Normalised(std::string_view email)
{
    std::string s = Trim(email);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return s;
}

// The string member, or `def` when absent. A member of another type throws (the request gets no
// reply), as for every handler of the API.
std::string Member(const json& body, const char* name, const char* def = "")
{
    const auto it = body.find(name);
    return it == body.end() ? std::string(def) : it->get<std::string>();
}

// A text that goes into a mail as one line: every run of control characters and line or
// paragraph separators becomes one space, and blanks at both ends go.
std::string OneLine(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    bool gap = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t skip = 0;
        if (c < 0x20 || c == 0x7f)
            skip = 1;
        else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85)
            skip = 2;  // NEL
        else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9))
            skip = 3;  // LINE SEPARATOR, PARAGRAPH SEPARATOR
        if (skip == 0) {
            if (gap && !out.empty() && out.back() != ' ')
                out += ' ';
            gap = false;
            out += text[i];
            continue;
        }
        gap = true;
        i += skip - 1;
    }
    return Trim(out);
}

// A link as a mail carries it: bounded, and without blanks or control characters, which would
// break it or the lines around it.
bool LinkFits(std::string_view link)
{
    return link.size() <= kMaxLinkBytes &&
           std::none_of(link.begin(), link.end(), [](char ch) {
               const auto c = static_cast<unsigned char>(ch);
               return c <= 0x20 || c == 0x7f;
           });
}

// A reset token: 32 random bytes, URL-safe base64 without padding (43 characters).
std::string MakeResetToken()
{
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return {};
    return Common::toBase64Url(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes));
}

}  // namespace

std::string HtmlEscape(std::string_view text)
{
    // The shared screen, with the apostrophe as a numeric reference, which every mail reader knows.
    std::string out = Common::HTML::Screen(text);
    for (auto p = out.find("&apos;"); p != std::string::npos; p = out.find("&apos;", p + 5))
        out.replace(p, 6, "&#39;");
    return out;
}

MailEndpoints::MailEndpoints(IProcessor& hub, UserList& users, ClientContainer& clients, EndSessions end_sessions,
                             std::string main_db_path, const Common::ServerConfig& config,
                             std::shared_ptr<spdlog::logger> error_log, Clock now)
    : hub_(hub), users_(users), clients_(clients), end_sessions_(std::move(end_sessions)),
      main_db_path_(std::move(main_db_path)),
      public_base_url_(Integration::PublicBaseUrl(config)),
      reset_token_ttl_sec_(std::clamp(config.mail.reset_token_ttl_sec, 300, 86400)),
      resets_per_address_(std::max(0, config.auth.resets_per_address)),
      error_log_(std::move(error_log)),
      now_(std::move(now))
{
    if (!now_)
        now_ = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
}

std::string MailEndpoints::SendMailInvite(std::string_view access_token, std::string_view body, int* status)
{
    std::int64_t id = -1;
    std::uint32_t rights = 0;
    if (!hub_.GetAccessTokenIdentity(access_token, id, rights, "api"))
        id = -1;
    if (id < 1)
        return Error(status, 401, "Unauthorized");
    if (!hub_.IsMailEnabled())
        return Error(status, 503, "Email delivery is not configured");
    const json request = json::parse(body, nullptr, false);
    if (!request.is_object())
        return Error(status, 400, "Bad request");
    const std::string email = Normalised(Member(request, "email"));
    const std::string link = Trim(Member(request, "link"));
    const std::string title = OneLine(Member(request, "title"));
    const std::string kind = Member(request, "kind", "conference");

    const std::string& base = public_base_url_;
    const bool link_ok = link == base || link.rfind(base + "/", 0) == 0 || link.rfind(base + "?", 0) == 0;
    if (!Settings::IsValidMailAddress(email) || !link_ok || !LinkFits(link) || title.size() > 200 ||
        (kind != "conference" && kind != "platform"))
        return Error(status, 400, "Invalid email invitation");

    const std::int64_t now = now_();
    const std::string recipient = Common::Sha256Hex(email);
    MailStateStore store(main_db_path_);
    store.Cleanup(now);
    const auto by_sender = store.CountEvents(id, "invite", now - kHour, "");
    const auto to_recipient = store.CountEvents(id, "invite", now - kHour, recipient);
    const auto from_all = store.CountToRecipient("invite", now - kHour, recipient);
    if (!by_sender || !to_recipient || !from_all)
        return Error(status, 503, "Email delivery is temporarily unavailable");
    if (*by_sender >= kInvitesPerSender || *to_recipient >= kInvitesPerSenderAndRecipient ||
        *from_all >= kInvitesPerRecipient)
        return Error(status, 429, "Email invitation limit exceeded");

    const std::string inviter = OneLine(users_.GetName(id));
    const bool conference = kind == "conference";
    std::string subject = conference ? "Приглашение на совещание Zentrovia" : "Приглашение в Zentrovia";
    std::string text = (inviter.empty() ? std::string("Вас приглашают") : inviter + " приглашает вас") +
                       (conference ? " на совещание «" : " в «") + (title.empty() ? "Zentrovia" : title) + "».\n\n" +
                       link + "\n\nЕсли вы не ожидали это письмо, просто проигнорируйте его.";
    std::string html =
        std::string("<div style=\"") + kDivStyle + "\"><h2 style=\"margin:0 0 16px\">Zentrovia</h2><p><strong>" +
        HtmlEscape(inviter.empty() ? "Пользователь Zentrovia" : inviter) + "</strong> приглашает вас " +
        (conference ? "на совещание" : "в Zentrovia") + ":</p><p style=\"font-size:18px\"><strong>" +
        HtmlEscape(!title.empty() ? title : conference ? "Совещание Zentrovia" : "Zentrovia") +
        "</strong></p><p><a href=\"" + HtmlEscape(link) + "\" style=\"" + kButtonStyle +
        "\">Подключиться</a></p><p style=\"" + kFootStyle +
        "\">Если вы не ожидали это письмо, просто проигнорируйте его.</p></div>";

    std::string error;
    if (!hub_.QueueEmail(email, std::move(subject), std::move(text), std::move(html), error))
        return Error(status, 503, error.empty() ? "Email was not queued" : error);
    store.RecordEvent(id, recipient, "invite", now);
    return Reply("Email queued");
}

std::string MailEndpoints::SendTestMail(std::string_view body, int* status)
{
    const json request = json::parse(body, nullptr, false);
    const std::string email = request.is_object() ? Normalised(Member(request, "email")) : std::string();
    if (!Settings::IsValidMailAddress(email))
        return Error(status, 400, "Invalid recipient email");
    std::string error;
    if (!hub_.SendTestEmail(email, error))
        return Error(status, 502, error.empty() ? "SMTP test failed" : error);
    return Reply("Test email sent");
}

std::string MailEndpoints::RequestPasswordReset(std::string_view body, std::string_view client_ip, int* status)
{
    if (!hub_.IsMailEnabled())
        return Error(status, 503, "Password recovery email is not configured");
    const json request = json::parse(body, nullptr, false);
    const std::string email = request.is_object() ? Normalised(Member(request, "email")) : std::string();
    if (!Settings::IsValidMailAddress(email))
        return Error(status, 400, "Invalid email");

    const std::int64_t now = now_();
    const std::string recipient = Common::Sha256Hex(email);
    // The requester is counted by its address's digest (an IPv6 address by its /64), kept beside
    // the recipients' digests.
    const std::string requester = Common::Sha256Hex("address:" + Common::LimitKey(client_ip));
    MailStateStore store(main_db_path_);
    store.Cleanup(now);
    const auto from_requester = store.CountEvents(0, "password_reset_request", now - kHour, requester);
    const auto to_recipient = store.CountEvents(0, "password_reset", now - kHour, recipient);
    // Refused before the address is looked up, so the answer tells nothing about it.
    if (!from_requester || !to_recipient)
        return Error(status, 503, "Password recovery is temporarily unavailable");
    // An address past its bound is told so, as at the other rate bounds: the answer depends on
    // what the address asked, never on the account.
    if (resets_per_address_ > 0 && *from_requester >= resets_per_address_) {
        error_log_->warn("Password reset refused, the address made as many requests as it may within the hour "
                         "(client: {0}, limit: {1})",
                         client_ip, resets_per_address_);
        return Error(status, 429, "Too many password reset requests from this address");
    }
    // One e-mail address's bound is kept from the requester: the answer says nothing of it.
    if (*to_recipient >= kResetsPerRecipient) {
        error_log_->warn("Password reset not sent, the e-mail address had as many requests as it may within the "
                         "hour (recipient: {0}, client: {1}, limit: {2})",
                         recipient.substr(0, 12), client_ip, kResetsPerRecipient);
        return Reply(kResetSent);
    }
    store.RecordEvent(0, requester, "password_reset_request", now);
    store.RecordEvent(0, recipient, "password_reset", now);

    // An address that several accounts hold names no one account: no link is sent for it.
    bool shared = false;
    const auto user = store.FindUserByEmail(email, &shared);
    if (shared)
        error_log_->warn("Password reset refused: several accounts hold the address (recipient: {0})",
                         recipient.substr(0, 12));
    if (!user)
        return Reply(kResetSent);
    const std::string token = MakeResetToken();
    if (token.empty()) {
        error_log_->error("Password reset token generation failed");
        return Reply(kResetSent);
    }
    const std::string token_hash = Common::Sha256Hex(token);
    const int ttl = reset_token_ttl_sec_;
    if (token_hash.empty() || !store.IssueResetToken(token_hash, user->id, email, now, now + ttl))
        return Reply(kResetSent);

    const std::string link = public_base_url_ + "/login?reset_token=" + token;
    const std::string greeting = user->name.empty() ? "Здравствуйте" : "Здравствуйте, " + user->name;
    const std::string validity = "Ссылка действует " + std::to_string(ttl / 60) +
                                 " минут и может быть использована один раз. Если вы не запрашивали "
                                 "восстановление, проигнорируйте письмо.";
    std::string text =
        greeting + "!\n\nДля установки нового пароля Zentrovia откройте ссылку:\n" + link + "\n\n" + validity;
    std::string html = std::string("<div style=\"") + kDivStyle + "\"><h2>Восстановление доступа Zentrovia</h2><p>" +
                       HtmlEscape(greeting) + "!</p><p>Нажмите кнопку, чтобы установить новый пароль:</p><p><a href=\"" +
                       HtmlEscape(link) + "\" style=\"" + kButtonStyle + "\">Изменить пароль</a></p><p style=\"" +
                       kFootStyle + "\">" + validity + "</p></div>";
    // A reset may take the room of the mail queue kept for resets; when even that is full, the
    // request is not answered as sent.
    std::string error;
    if (!hub_.QueueEmail(email, "Восстановление доступа Zentrovia", std::move(text), std::move(html), error,
                         true)) {
        store.DeleteResetToken(token_hash);
        error_log_->warn("Password reset email queue failed: {}", error);
        return Error(status, 503, "Password recovery is temporarily unavailable");
    }
    return Reply(kResetSent);
}

std::string MailEndpoints::ConfirmPasswordReset(std::string_view body, int* status)
{
    const json request = json::parse(body, nullptr, false);
    if (!request.is_object())
        return Error(status, 400, "Bad request");
    const std::string token = Member(request, "token");
    const std::string password = Member(request, "password");
    if (token.size() < 32 || token.size() > 256 || password.size() < 8 || password.size() > 128)
        return Error(status, 400, "Invalid or expired reset link");
    // The token is checked before the password is hashed: a bogus link costs no hash.
    const std::string token_hash = Common::Sha256Hex(token);
    MailStateStore store(main_db_path_);
    const auto user_id = store.OpenResetTokenUser(token_hash, now_());
    if (!user_id)
        return Error(status, 400, "Invalid or expired reset link");
    const std::string hash = Password::Hash(password);
    if (hash.empty())
        return Error(status, 503, "Password could not be set");

    // The registry takes the new password before it is stored, as an account edit does: a logon
    // that checked the old one and completes later sees itself overtaken. The new password ends
    // every token of the account, the live sessions' included.
    const auto replaced = users_.SetPassword(*user_id, hash);
    const auto id =
        store.ConsumeResetToken(token_hash, now_(), hash, LiveAccessTokens(clients_, *user_id, main_db_path_, *error_log_));
    if (!id) {
        if (replaced)
            users_.ReplacePassword(*user_id, hash, *replaced);
        return Error(status, 400, "Invalid or expired reset link");
    }
    end_sessions_(*id);
    return Reply("Password updated");
}

}  // namespace Processor
