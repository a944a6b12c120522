#pragma once
// The maker's web services as this server calls them: the update check, the installation reports
// (install, update, uninstall) and the one-time id range. Their base addresses are the settings
// [Update] ServiceUrl and [Update] ApiUrl (ZV_UPDATE_SERVICE_URL, ZV_UPDATE_API_URL), "https://host"
// with an optional port; empty by default, and then nothing is sent and nothing is logged.
// [Update] TimeoutSec (ZV_UPDATE_TIMEOUT_SEC, 1-120, default 30) bounds each network step.
//
// Every call is synchronous on the calling thread, one verified HTTPS connection per request.
// Values are percent-encoded; a value holding CR or LF is refused with a warning.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/ServerConfig.h"
#include "notify/HttpClient.h"

namespace Processor {

inline constexpr std::string_view kSystemName = "macOS";

// Durations of the calls of the last day, in seconds.
struct CallStats {
    std::int64_t count = 0;
    std::int64_t average = 0;
    std::int64_t minimum = 0;
    std::int64_t maximum = 0;
};

// Where the main database's id sequences are to start.
struct IdRange {
    std::int64_t users = 0;
    std::int64_t conferences = 0;
    std::int64_t groups = 0;
};

class UpdateService {
public:
    UpdateService(std::string update_url, std::string api_url, Transport::OutboundOptions options = {});
    // The addresses and time limit of the settings record.
    static UpdateService FromSettings(const Common::ServerConfig::Update& settings);

    bool HasUpdateService() const { return !update_url_.empty(); }
    bool HasApiService() const { return !api_url_.empty(); }

    // Whether the service announces a newer version; nullopt when nothing was asked (no address,
    // a refused value) - a failed request counts as "no update".
    std::optional<bool> CheckForUpdate(std::string_view customer, std::string_view email,
                                       const CallStats& calls) const;
    void SendInstalled(std::string_view installation_id) const;
    void SendUpdated(std::string_view old_version, std::string_view installation_id,
                     std::string_view customer) const;
    void SendUninstalled(std::string_view installation_id) const;
    // The id range; nullopt without an API address or after a failure (logged).
    std::optional<IdRange> FetchIdRange() const;

private:
    // The reply body of one request ("" after a failure or when nothing was sent).
    std::string Call(const std::string& base, std::string_view target, std::string_view method,
                     std::string_view body) const;

    std::string update_url_, api_url_;
    Transport::OutboundOptions options_;
};

// Every byte but ASCII letters, digits and "-._~" as %XX.
std::string EncodeFormValue(std::string_view value);
// The reply of the id range: "users", "conferences" and "groups", each a whole number above 0
// (a JSON number or a string of digits); nullopt otherwise.
std::optional<IdRange> ParseIdRange(std::string_view reply);

}  // namespace Processor
