/*
 * Builds the update check, the installation reports and the id range request, and reads their
 * replies. Each of these methods first tests that its base address is set; those that take text
 * also pass it through Refused, then encode it with EncodeFormValue. Call does the network work
 * for all of them and hands back the reply body as plain text, so a failure reaches its callers as
 * an empty string. The object holds only its addresses and options, and the request methods are
 * const, so no call depends on an earlier one.
 */
#include "notify/UpdateService.h"

#include <algorithm>
#include <initializer_list>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "foundation/Log.h"
#include "foundation/Version.h"

namespace Processor {

namespace {

// Values go into a query or form text: one holding a line break is refused.
bool Refused(std::string_view request, std::initializer_list<std::string_view> values)
{
    // The first value with a line break refuses the whole request. The log gets the name of the
    // request, not the value.
    for (auto v : values) {
        if (v.find_first_of("\r\n") != std::string_view::npos) {
            Common::ErrorLog()->warn("UpdateService: {} not sent, a value holds a line break", request);
            return true;
        }
    }
    return false;
}

// Reads a JSON integer, or a string made only of digits. With at most 18 digits the string fits a
// signed 64-bit number, so std::stoll cannot throw: "42" gives 42, while "-1", "4.0" and "" give
// nullopt.
std::optional<std::int64_t> WholeNumber(const nlohmann::json& v)
{
    if (v.is_number_integer())
        return v.get<std::int64_t>();
    if (!v.is_string())
        return std::nullopt;
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoll(s);
}

}  // namespace

UpdateService::UpdateService(std::string update_url, std::string api_url, Transport::OutboundOptions options)
    : update_url_(std::move(update_url)), api_url_(std::move(api_url)), options_(options)
{
}

// A time limit outside the range is moved to its nearest end: 0 becomes 1 second and 500 becomes
// 120.
UpdateService UpdateService::FromSettings(const Common::ServerConfig::Update& settings)
{
    return UpdateService(settings.service_url, settings.api_url,
                         {.timeout = std::chrono::seconds(std::clamp(settings.timeout_sec, 1, 120))});
}

std::string UpdateService::Call(const std::string& base, std::string_view target, std::string_view method,
                                std::string_view body) const
{
    // An address that isn't set is a normal state, so it returns before the check below can log an
    // error.
    if (base.empty())
        return {};
    std::string scheme, host, port;
    Transport::ParseURI(base, scheme, host, port);
    // The replies change what this server stores: they must come from a verified peer.
    if (scheme != "https" || host.empty() || host.find('/') != std::string::npos) {
        Common::ErrorLog()->error("UpdateService: the service address must be https://host[:port] ({})", base);
        return {};
    }
    // The client lives for this one request, which lets the method be const and leaves no
    // connection open between calls.
    Transport::HTTPClient client(Transport::ProxyConfig{}, {}, options_);
    client.Connect(base);
    return client.Request(target, method, body);
}

std::optional<bool> UpdateService::CheckForUpdate(std::string_view customer, std::string_view email,
                                                  const CallStats& calls) const
{
    if (!HasUpdateService())
        return std::nullopt;
    if (Refused("update check", {customer, email}))
        return std::nullopt;
    // Only the customer and the mail address need encoding. The other values are the program's own
    // constants and decimal numbers.
    const std::string target = "/server/updcheck/?version=" + std::string(Common::kServerVersion) +
                               "&customer=" + EncodeFormValue(customer) + "&os=" + std::string(kSystemName) +
                               "&email=" + EncodeFormValue(email) + "&callscount=" + std::to_string(calls.count) +
                               "&avgtime=" + std::to_string(calls.average) +
                               "&mintime=" + std::to_string(calls.minimum) +
                               "&maxtime=" + std::to_string(calls.maximum);
    // The reply is searched for the marker anywhere in its text. The empty body of a failed
    // request doesn't hold it, so the result is then false, not nullopt.
    return Call(update_url_, target, "GET", "").find("HASUPD") != std::string::npos;
}

void UpdateService::SendInstalled(std::string_view installation_id) const
{
    // The address is tested first, so a server without an update service logs no warning about a
    // refused value.
    if (!HasUpdateService() || Refused("install report", {installation_id}))
        return;
    // The reply is dropped, so the caller can't tell a delivered report from a failed one.
    Call(update_url_, "/server/install/", "POST",
         "version=" + std::string(Common::kServerVersion) + "&os=" + std::string(kSystemName) +
             "&instid=" + EncodeFormValue(installation_id));
}

void UpdateService::SendUpdated(std::string_view old_version, std::string_view installation_id,
                                std::string_view customer) const
{
    if (!HasUpdateService() || Refused("update report", {old_version, installation_id, customer}))
        return;
    // The old version is the caller's text and is encoded; the new one is this build's own
    // constant.
    Call(update_url_, "/server/update/", "POST",
         "old_version=" + EncodeFormValue(old_version) + "&version=" + std::string(Common::kServerVersion) +
             "&os=" + std::string(kSystemName) + "&instid=" + EncodeFormValue(installation_id) +
             "&customer=" + EncodeFormValue(customer));
}

void UpdateService::SendUninstalled(std::string_view installation_id) const
{
    if (!HasUpdateService() || Refused("uninstall report", {installation_id}))
        return;
    Call(update_url_, "/server/uninstall/", "POST", "instid=" + EncodeFormValue(installation_id));
}

std::optional<IdRange> UpdateService::FetchIdRange() const
{
    if (!HasApiService())
        return std::nullopt;
    // An empty body isn't valid JSON, so a failed request and a malformed reply both end as
    // nullopt and share the one log line below.
    auto range = ParseIdRange(Call(api_url_, "/server/range/", "GET", ""));
    if (!range)
        Common::ErrorLog()->critical("Can't set the id range");
    return range;
}

std::string EncodeFormValue(std::string_view value)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    // The bytes must be unsigned: a negative char would make the shift below give a negative index
    // into the digit table.
    for (unsigned char c : value) {
        // The ranges are spelled out because the character tests of the C library depend on the
        // locale.
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The upper four bits give the first digit and the lower four the second: a space,
            // 0x20, becomes %20.
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::optional<IdRange> ParseIdRange(std::string_view reply)
{
    // With exceptions turned off, a syntax error gives a discarded value, which is not an object
    // and so fails the next test.
    const auto doc = nlohmann::json::parse(reply, nullptr, false);
    if (!doc.is_object())
        return std::nullopt;
    IdRange range;
    // Each key is paired with a pointer into the local range, so the loop fills the record
    // directly. A return on a bad member drops the half-filled record.
    for (auto [name, field] : {std::pair{"users", &range.users}, std::pair{"conferences", &range.conferences},
                               std::pair{"groups", &range.groups}}) {
        const auto it = doc.find(name);
        if (it == doc.end())
            return std::nullopt;
        const auto value = WholeNumber(*it);
        // Zero is refused like a missing member: users 1000, conferences "2000" and groups 0 give
        // nullopt for the whole reply.
        if (!value || *value <= 0)
            return std::nullopt;
        *field = *value;
    }
    return range;
}

}  // namespace Processor
