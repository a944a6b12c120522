// The router: version, path, partner prefix, route tables and the rights gate.
#include "api/API.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <spdlog/spdlog.h>

#include "api/MailRoutes.h"
#include "api/Records.h"
#include "api/ViewJson.h"
#include "foundation/Config.h"
#include "foundation/Db.h"
#include "foundation/Digest.h"
#include "foundation/Log.h"
#include "foundation/LogText.h"
#include "hub/stores/Write.h"
#include "seam/IProcessor.h"
#include "integration/IntegrationManager.h"
#include "security/Fail2Ban.h"

namespace Processor {

namespace {

// The code serves twice, as the HTTP status and as the result code in the body, so the two cannot
// differ. status is written unchecked and must not be null.
std::string Refusal(int* status, std::uint32_t code, std::string_view message)
{
    *status = static_cast<int>(code);
    return ::API::RESULT::Command(code, message, {}).Serialize();
}

// What a route's handler is given.
struct Call {
    // The references and views here own nothing: a Call is good only while the Handle call that
    // made it runs, and a handler must copy whatever it wants to keep longer.
    API& api;
    std::string_view token;
    std::string_view target;  // as received: version and query included
    std::string_view body;
    int* status;
    std::string_view client_ip;
    API::Caller caller;  // the gate's user and effective rights (admin routes)
};
using Handler = std::string (*)(Call&);

// Contains searches the whole target, query included; Equals compares with the path that CutPath
// leaves, so its words carry neither a leading slash nor a version.
enum class Match { Contains, Equals };
enum class Gate {
    None,   // anybody
    Admin,  // platform owner or administrator
    Own,    // the handler decides
};

// The handler is a plain function pointer, which is why the lambdas in the tables capture nothing
// and take all they need from the Call. That also lets the tables be constexpr.
struct Route {
    Match match;
    std::string_view word;
    Gate gate;
    Handler handler;
    bool inline_without_token = false;  // answered from memory when no token comes with it
};

// The group list's page: the decimal digits right after the first "?page=" (0 when there are none
// or too many), -1 without "?page=".
int GroupListPage(std::string_view target)
{
    const auto at = target.find("?page=");
    if (at == std::string_view::npos)
        return -1;
    // 6 is the length of "?page=". For "/v1/group_list?page=12&x=1" the rest is "12&x=1";
    // from_chars stops at the '&' and the page is 12.
    const std::string_view rest = target.substr(at + 6);
    int page = 0;
    // The first character is tested because from_chars would take a minus sign: "?page=-3" gives 0
    // here, not -3. A number too big for an int sets ec and gives 0 as well.
    if (rest.empty() || rest.front() < '0' || rest.front() > '9' ||
        std::from_chars(rest.data(), rest.data() + rest.size(), page).ec != std::errc())
        return 0;
    return page;
}

// First match wins.
constexpr std::array kGetRoutes = {
    Route{Match::Contains, "server_info", Gate::None,
          [](Call& c) { return c.api.GetServerInfo((c.api.GetTokenGrants(c.token) & kAdminRights) != 0); }, true},
    Route{Match::Contains, "access_policy", Gate::Admin,
          [](Call& c) { return c.api.GetAccessPolicy(c.token, c.caller.grants); }},
    Route{Match::Contains, "admin_dashboard", Gate::Admin, [](Call& c) { return c.api.GetAdminDashboard(c.status); }},
    Route{Match::Contains, "recordings", Gate::Own,
          [](Call& c) { return c.api.GetRecordingsArchive(c.token, c.status); }},
    Route{Match::Contains, "admin_server_settings", Gate::Admin, [](Call& c) { return c.api.GetAdminServerSettings(); }},
    Route{Match::Contains, "admin_users", Gate::Admin, [](Call& c) { return c.api.GetAdminUsers(c.status); }},
    Route{Match::Contains, "admin_groups", Gate::Admin, [](Call& c) { return c.api.GetAdminGroups(c.status); }},
    Route{Match::Contains, "admin_conferences", Gate::Admin,
          [](Call& c) {
              // Without a conference_id in the query, or with one that is no number, the id passed
              // on is 0.
              return c.api.GetAdminConferences(HasQueryParam(c.target, "summary", "1"),
                                               GetQueryIntParam(c.target, "conference_id"));
          }},
    Route{Match::Contains, "admin_can", Gate::Admin, [](Call& c) { return c.api.GetAdminCan(); }},
    Route{Match::Contains, "group_list", Gate::Admin,
          [](Call& c) { return c.api.GetGroupList(c.api.GetTokenOwner(c.token), GroupListPage(c.target)); }},
    Route{Match::Contains, "user_list", Gate::Admin, [](Call& c) { return c.api.GetUserList(); }},
    Route{Match::Contains, "conference_list", Gate::Admin, [](Call& c) { return c.api.GetConferenceList(); }},
};

// Order matters, as the first match wins and Contains also matches inside longer words.
// "admin_delete_group" must stand before "delete_group", "admin_delete_user" before "delete_user",
// and "admin_save_conference_members" before "admin_save_conference"; the other way round the
// shorter word would take the longer one's requests. A new word needs checking against those above
// and below it.
constexpr std::array kPostRoutes = {
    Route{Match::Equals, "mail/test", Gate::Admin, [](Call& c) { return c.api.SendTestMail(c.body, c.status); }},
    Route{Match::Equals, "mail/invite", Gate::Own,
          [](Call& c) { return c.api.SendMailInvite(c.token, c.body, c.status); }},
    Route{Match::Equals, "password_reset/request", Gate::None,
          [](Call& c) { return c.api.RequestPasswordReset(c.body, c.client_ip, c.status); }},
    Route{Match::Equals, "password_reset/confirm", Gate::None,
          [](Call& c) { return c.api.ConfirmPasswordReset(c.body, c.status); }},
    Route{Match::Contains, "register_user", Gate::None,
          [](Call& c) { return c.api.RegisterUserFrom(c.client_ip, c.body, c.status); }},
    Route{Match::Contains, "auth_refresh", Gate::None,
          [](Call& c) { return c.api.hub().RefreshAccessToken(c.body, c.client_ip, c.status); }},
    Route{Match::Contains, "auth_logout", Gate::None,
          [](Call& c) { return c.api.hub().LogoutAccessToken(c.token, c.body, c.status); }},
    Route{Match::Contains, "create_group", Gate::Admin, [](Call& c) { return c.api.CreateGroup(c.body, c.status); }},
    Route{Match::Contains, "admin_save_group", Gate::Admin,
          [](Call& c) { return c.api.SaveAdminGroup(c.body, c.status); }},
    Route{Match::Contains, "admin_delete_group", Gate::Admin,
          [](Call& c) { return c.api.DeleteAdminGroup(c.body, c.status); }},
    Route{Match::Contains, "edit_group", Gate::Admin, [](Call& c) { return c.api.EditGroup(c.body, c.status); }},
    Route{Match::Contains, "delete_group", Gate::Admin, [](Call& c) { return c.api.DeleteGroup(c.body, c.status); }},
    Route{Match::Contains, "create_user", Gate::Admin,
          [](Call& c) { return c.api.CreateUser(c.caller, c.body, c.status); }},
    Route{Match::Contains, "admin_save_user", Gate::Admin,
          [](Call& c) { return c.api.SaveAdminUser(c.caller, c.body, c.status); }},
    Route{Match::Contains, "admin_save_server_settings", Gate::Admin,
          [](Call& c) { return c.api.SaveAdminServerSettings(c.caller, c.body, c.status); }},
    Route{Match::Contains, "admin_delete_user", Gate::Admin,
          [](Call& c) { return c.api.DeleteAdminUser(c.caller, c.body, c.status); }},
    Route{Match::Contains, "edit_user", Gate::Admin,
          [](Call& c) { return c.api.EditUser(c.caller, c.body, c.status); }},
    Route{Match::Contains, "redirect_user", Gate::Admin, [](Call& c) { return c.api.RedirectUser(c.body, c.status); }},
    Route{Match::Contains, "delete_user", Gate::Admin,
          [](Call& c) { return c.api.DeleteUser(c.caller, c.body, c.status); }},
    Route{Match::Contains, "send_message", Gate::Admin,
          [](Call& c) { return c.api.SendMessage(c.token, c.body, c.status); }},
    Route{Match::Contains, "admin_save_conference_members", Gate::Admin,
          [](Call& c) { return c.api.SaveAdminConferenceMembers(c.body, c.status); }},
    Route{Match::Contains, "admin_save_conference", Gate::Admin,
          [](Call& c) { return c.api.SaveAdminConference(c.body, c.status); }},
    Route{Match::Contains, "admin_delete_conference", Gate::Admin,
          [](Call& c) { return c.api.DeleteAdminConference(c.body, c.status); }},
    Route{Match::Contains, "admin_shutdown_conference", Gate::Admin,
          [](Call& c) { return c.api.ShutdownAdminConference(c.body, c.status); }},
    Route{Match::Contains, "admin_kick_conference_member", Gate::Admin,
          [](Call& c) { return c.api.KickAdminConferenceMember(c.body, c.status); }},
    Route{Match::Contains, "conference_transcriber_start", Gate::Own,
          [](Call& c) { return c.api.StartConferenceTranscriber(c.token, c.body, c.status); }},
    Route{Match::Contains, "conference_transcriber_stop", Gate::Own,
          [](Call& c) { return c.api.StopConferenceTranscriber(c.token, c.body, c.status); }},
    Route{Match::Contains, "conference_review", Gate::Own,
          [](Call& c) { return c.api.SubmitConferenceReview(c.token, c.body, c.status); }},
    Route{Match::Contains, "admin_can_submit_job", Gate::Admin,
          [](Call& c) { return c.api.SubmitAdminCanJob(c.body, c.status); }},
    Route{Match::Contains, "admin_can_cancel_job", Gate::Admin,
          [](Call& c) { return c.api.CancelAdminCanJob(c.body, c.status); }},
};

// The path the tables compare with "equals": no query, one leading "/" and one version prefix off.
std::string_view CutPath(std::string_view target)
{
    // Without a '?' find gives npos and substr keeps the whole target. "/v1/mail/test?x=1" becomes
    // "/v1/mail/test" here, then "v1/mail/test", and "mail/test" in the end.
    std::string_view path = target.substr(0, target.find('?'));
    if (path.starts_with('/'))
        path.remove_prefix(1);
    if (path.starts_with("v1.0/"))
        path.remove_prefix(5);
    else if (path.starts_with("v1/"))
        path.remove_prefix(3);
    return path;
}

// The partners' token exchange: a refused secret (401) is a guess, counted by the ban list like a
// wrong password at the logon, and the exchange is refused while the address is banned. (The
// refresh endpoint counts its unknown tokens in the hub, which alone tells them from raced ones.)
bool IsTokenExchange(int method, std::string_view path)
{
    // Takes the path from CutPath, so the exchange is recognised with or without a version prefix
    // or a query.
    return method == API::Post && path == "integration/auth/token";
}

// The result points into the constant tables, so it stays valid for good. It is null when no word
// matches and for a method other than GET and POST, which Dispatch answers with 400.
const Route* FindRoute(int method, std::string_view target, std::string_view path)
{
    // Generic because the two tables are arrays of different sizes. The return type is spelled out
    // since the lambda returns both a Route pointer and nullptr, from which none could be deduced.
    const auto find = [&](const auto& table) -> const Route* {
        for (const Route& r : table)
            if (r.match == Match::Equals ? path == r.word : target.find(r.word) != std::string_view::npos)
                return &r;
        return nullptr;
    };
    if (method == API::Post)
        return find(kPostRoutes);
    if (method == API::Get)
        return find(kGetRoutes);
    return nullptr;
}

}  // namespace

API::API(IProcessor& hub, ClientContainer& clients, UserList& users, Deliver deliver,
         Integration::IntegrationManager& integration)
    : hub_(hub), clients_(clients), users_(users), deliver_(std::move(deliver)), integration_(integration)
{
}

// Refuses unknown versions, then wraps Dispatch in the ban check for the token exchange. *status
// must hold a value before the call, normally the success code: some handlers, such as the one for
// server_info, never write it, and then the caller's value stands.
std::string API::Handle(std::string_view token, int method, int version, std::string_view target,
                        std::string_view body, std::string_view client_ip, int* status)
{
    if (version == Unsupported)
        return Refusal(status, 501, "Version unsupported");
    const std::string_view path = CutPath(target);
    constexpr auto kPartners = Security::InterfaceType::API;
    // Decided once, so that the check before Dispatch and the count after it cover the same
    // requests. Without a ban list or a client address there is nothing to count against, and the
    // exchange runs unguarded.
    const bool guarded = bans_ && !client_ip.empty() && IsTokenExchange(method, path);
    // Asked before Dispatch, so a banned address gets its 403 without its secret being looked at,
    // and a right secret does not help it while the ban lasts.
    if (guarded && bans_->CheckBanned(client_ip, kPartners)) {
        *status = 403;
        return Dump(JsonError(403, "Banned"));
    }
    std::string answer = Dispatch(token, method, version, target, path, body, client_ip, status);
    // Only a 401 counts as a failed guess; an exchange refused with 400, for instance, adds
    // nothing to the ban list.
    if (guarded && *status == 401) {
        bans_->AddFail(client_ip, kPartners);
        // spdlog::get returns null for a logger that is not registered, hence this test before
        // each use of a log.
        if (const auto log = spdlog::get("Error"))
            log->warn("API :: partner credentials refused (client: {0})", client_ip);
    }
    return answer;
}

std::string API::Dispatch(std::string_view token, int method, int version, std::string_view target,
                          std::string_view path, std::string_view body, std::string_view client_ip, int* status)
{
    // 12 is the length of "integration/". This stands before the table lookup, since a partner
    // path that contains a table word would otherwise match a Contains route. No gate is applied
    // here: the token goes along for the manager to judge, and what the manager throws is not
    // turned into a 400 below.
    if (path.size() >= 12 && path.starts_with("integration/"))
        return integration_.Handle(token, method, path, body, status);

    const Route* route = FindRoute(method, target, path);
    if (!route) {
        // The target goes through RedactTarget and only the size of the body is logged, so the
        // body's content stays out of the log.
        if (const auto log = spdlog::get("System"))
            log->warn("API bad request (method: {}, version: {}, query: '{}', body_size: {})", method, version,
                      Common::RedactTarget(target), body.size());
        return Refusal(status, 400, "Bad request");
    }
    Call call{*this, token, target, body, status, client_ip, {}};
    // Only Admin routes look the token up here. Handlers behind None and Own get a default caller
    // and must work from the token itself, so a route whose handler reads c.caller needs the Admin
    // gate.
    if (route->gate == Gate::Admin) {
        // The caller is reset when the hub does not accept the token, so that nothing written to
        // it before the refusal counts. The test below relies on a default Caller having no
        // grants.
        if (!hub_.GetAccessTokenIdentity(token, call.caller.id, call.caller.grants, "api"))
            call.caller = {};
        // One bit of kAdminRights is enough to pass. Grants of 0 give 401, whether the token was
        // refused or carries no rights; grants with none of the admin bits give 403.
        if ((call.caller.grants & kAdminRights) == 0)
            return call.caller.grants == 0 ? Refusal(status, 401, "Unauthorized") : Refusal(status, 403, "Forbidden");
    }
    // Handlers may read JSON members without checking types, as the exceptions that raises end as
    // a 400 here. Both catches are needed: nlohmann's exceptions do not derive from
    // std::out_of_range. Other exceptions pass through to the caller of Handle.
    try {
        return route->handler(call);
    } catch (const nlohmann::json::exception&) {
        // A member of another JSON type than its record reads, or a group without its id.
        return Refusal(status, 400, "Bad request");
    } catch (const std::out_of_range&) {
        return Refusal(status, 400, "Bad request");
    }
}

// Tells beforehand whether Handle can answer at once. It repeats the order of Handle and Dispatch
// (version, partner prefix, table), so a change there must be made here too. GET "/v1/server_info"
// gives true without a token and false with one; a request that matches no route gives false.
bool API::AnswersInline(int method, int version, std::string_view target, bool with_token) const
{
    if (version == Unsupported)
        return true;
    const std::string_view path = CutPath(target);
    if (path.size() >= 12 && path.starts_with("integration/"))
        return false;
    const Route* route = FindRoute(method, target, path);
    return route && route->inline_without_token && !with_token;
}

std::string API::RegisterUserFrom(std::string_view client_ip, std::string_view body, int* status)
{
    // Claimed before the account is made, so an address over its limit is refused with nothing
    // written.
    RegistrationShare::Place place = registrations_.Claim(client_ip);
    if (!place) {
        if (const auto log = spdlog::get("Error"))
            log->warn("API :: registration refused, the address made as many as it may within the hour (client: "
                      "{0}, limit: {1})",
                      client_ip, registrations_.Limit());
        return Refusal(status, 429, "Too many registrations from this address");
    }
    std::string answer = RegisterUser(body, status);
    // Only a 2xx answer keeps the place. Keep is not reached when RegisterUser throws either, as
    // it may on a body with wrong member types, which Dispatch then answers with 400.
    if (*status >= 200 && *status <= 299)
        place.Keep();
    return answer;
}

// 0 stands both for a token the hub does not accept and for one without rights; callers cannot
// tell the two apart.
std::uint32_t API::GetTokenGrants(std::string_view token) const
{
    std::int64_t id = -1;
    std::uint32_t grants = 0;
    return hub_.GetAccessTokenIdentity(token, id, grants, "api") ? grants : 0;
}

// -1 when the hub does not accept the token, whatever it may have written to id.
std::int64_t API::GetTokenOwner(std::string_view token) const
{
    std::int64_t id = -1;
    std::uint32_t grants = 0;
    return hub_.GetAccessTokenIdentity(token, id, grants, "api") ? id : -1;
}

std::string API::GetServerInfo(bool full)
{
    return hub_.GetServerInfo(full);
}

std::string API::GetAdminServerSettings()
{
    return hub_.GetAdminServerSettings();
}

std::string API::SaveAdminServerSettings(const Caller& caller, std::string_view body, int* status)
{
    // The owner may change every setting and skips the comparison. For other administrators the
    // current settings are compared with the body, and the name of a member that needs the owner
    // refuses the whole save, not just that member.
    if (!AccountRights::IsOwner(caller.grants)) {
        // Parsed with exceptions off: text that is no JSON gives a discarded value instead of
        // throwing, so such a body still goes on to the checks below.
        const std::string_view member =
            AccountRights::OwnerOnlySetting(nlohmann::json::parse(hub_.GetAdminServerSettings(), nullptr, false),
                                            nlohmann::json::parse(body, nullptr, false));
        if (!member.empty()) {
            if (const auto log = spdlog::get("Error"))
                log->warn("API :: settings change refused, it needs the owner (member: {0}, client_id: {1})", member,
                          caller.id);
            *status = 403;
            return Dump(JsonError(403, "Forbidden"));
        }
    }
    std::string error;
    // Success leaves *status as the caller set it; only the refusals write it. The hub's own error
    // text is passed on, with a general one in its place when it gave none.
    if (hub_.SaveAdminServerSettings(body, error))
        return R"({"message":"OK","result":200})";
    *status = 400;
    return Dump(JsonError(400, error.empty() ? "Server settings were not saved" : error.c_str()));
}

namespace {

// The answer of the four mail routes when mail_ is not set: they stay in the table, so the client
// gets a 501 and not the 400 of an unknown path.
std::string NoMail(int* status)
{
    *status = 501;
    return Dump(JsonError(501, "Not implemented"));
}

}  // namespace

std::string API::SendMailInvite(std::string_view access_token, std::string_view body, int* status)
{
    // The route's gate is Own, so the token has not been checked yet and is handed on for the mail
    // side to judge.
    return mail_ ? mail_->SendMailInvite(access_token, body, status) : NoMail(status);
}

std::string API::SendTestMail(std::string_view body, int* status)
{
    return mail_ ? mail_->SendTestMail(body, status) : NoMail(status);
}

std::string API::RequestPasswordReset(std::string_view body, std::string_view client_ip, int* status)
{
    // Open to anybody, without a token; the client address is the only thing passed on that tells
    // requesters apart.
    return mail_ ? mail_->RequestPasswordReset(body, client_ip, status) : NoMail(status);
}

std::string API::ConfirmPasswordReset(std::string_view body, int* status)
{
    return mail_ ? mail_->ConfirmPasswordReset(body, status) : NoMail(status);
}

std::string API::GetAdminCan()
{
    return hub_.GetCanStats();
}

namespace {

// A job member of another JSON type than the job reads: refused in the form of the job routes'
// other answers.
template <class Call>
std::string CanJobRoute(int* status, Call&& call)
{
    // Caught here, before Dispatch's own catch would answer in the form of Refusal. Only JSON
    // exceptions are taken; a std::out_of_range still goes up to Dispatch. Call is the template's
    // parameter here, not the struct of the routes.
    try {
        return call();
    } catch (const nlohmann::json::exception&) {
        *status = 400;
        return Dump(JsonError(400, "Bad request"));
    }
}

}  // namespace

std::string API::SubmitAdminCanJob(std::string_view body, int* status)
{
    return CanJobRoute(status, [&] { return hub_.SubmitCanJob(body, status); });
}

std::string API::CancelAdminCanJob(std::string_view body, int* status)
{
    return CanJobRoute(status, [&] { return hub_.CancelCanJob(body, status); });
}

// Only the SHA-256 of the token is stored, so the token cannot be read back from the table:
// whoever issues it must hand it over now.
void API::IssueToken(std::string_view name, std::string_view token, unsigned grants)
{
    db::connection con(db::dbms::sqlite, kiv::config::get_string("Db", "APIDb", "api.db"));
    Processor::Stores::Write w(con);
    w.Step("token", "insert into auth (name, token, grants) values (?, ?, ?)",
           {name, Common::Sha256Hex(token), static_cast<long long>(grants)});
    w.Commit();
}

void API::RevokeToken(std::string_view token)
{
    db::connection con(db::dbms::sqlite, kiv::config::get_string("Db", "APIDb", "api.db"));
    Processor::Stores::Write w(con);
    // Must hash exactly as IssueToken does, or the row is not found. Rows are chosen by the hash
    // alone, whatever their name.
    w.Step("token", "delete from auth where token = ?", {Common::Sha256Hex(token)});
    w.Commit();
}

std::string Trim(std::string text)
{
    constexpr std::string_view kBlank = " \t\n\r";
    const size_t first = text.find_first_not_of(kBlank);
    // A text that is empty or all blanks ends here, so below there is at least one character to
    // keep.
    if (first == std::string::npos)
        return {};
    // For "  ab \n" first is 2 and the last character kept is at 3, so the text is cut from 4 on
    // and then loses its first 2, leaving "ab". With no blank at the end, erase starts at size(),
    // which is allowed and removes nothing.
    text.erase(text.find_last_not_of(kBlank) + 1);
    text.erase(0, first);
    return text;
}

bool HasQueryParam(std::string_view query, std::string_view name, std::string_view value)
{
    // Name and value are looked for as written, without percent-decoding.
    std::string needle(name);
    needle += '=';
    needle += value;
    return query.find(needle) != std::string_view::npos;
}

// 0 stands for an absent parameter, for a value without a number and for one out of range, so
// callers cannot tell these from a real 0. "?conference_id=42&summary=1" gives 42.
long long GetQueryIntParam(std::string_view query, std::string_view name)
{
    std::string needle(name);
    needle += '=';
    const size_t at = query.find(needle);
    if (at == std::string_view::npos)
        return 0;
    std::string_view value = query.substr(at + needle.size());
    value = value.substr(0, value.find_first_of("&#"));
    // strtoll needs a terminating zero, which a string_view does not promise, hence the copy.
    const std::string text(value);
    // strtoll sets errno on overflow but does not clear it on success, so an ERANGE left by an
    // earlier call would make a good number read as 0.
    errno = 0;
    char* end = nullptr;
    const long long number = std::strtoll(text.c_str(), &end, 10);
    // end still at the start means that no digits were read. Text after the digits is ignored:
    // "42abc" gives 42.
    if (end == text.c_str() || errno == ERANGE)
        return 0;
    return number;
}

std::string MainDbPath()
{
    return kiv::config::get_string("Db", "MainDb", "main.db");
}

}  // namespace Processor
