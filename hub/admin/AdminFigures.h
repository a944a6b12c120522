#pragma once
// The hub's administration figures: server information, media, storage and recording statistics,
// conference reviews, the running conferences, and the redirect of a user's clients.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "seam/ConferenceReview.h"
#include "webrtc/gateway/IWebRTCGateway.h"

namespace Processor {

class HubContext;
class ConferenceStatistics;

class AdminFigures {
public:
    // What only the hub itself knows, asked at the time of the request.
    struct HubFacts {
        std::function<std::string()> installation_id;
        std::function<bool()> mail_enabled;
        std::function<std::string()> pki_root_ca;
        std::function<bool()> has_updates;
        std::function<bool()> has_object_store;
        // The WebRTC gateway's peer counts (all zero without a gateway).
        std::function<WebRTCGatewayStats()> webrtc_stats;
        // Indexes the recordings that finished jobs report (and tells the partner integration),
        // before the archive is read.
        std::function<void()> index_reported_recordings;
    };

    AdminFigures(HubContext& ctx, ConferenceStatistics& stats, HubFacts facts);

    std::string GetServerInfo(bool full);
    std::string GetMediaStats();
    std::string GetStorageStats();
    std::string GetRecordingsArchive();
    std::string GetConferenceStatistics();
    ReviewResult SubmitConferenceReview(std::int64_t client_id, std::string_view conference_tag, int rating,
                                        std::string_view comment, std::string& error);
    std::vector<std::string> GetActiveConferenceTags();
    std::string GetActiveConferencesJson();
    void RedirectUser(std::string_view login, std::string_view address);

private:
    bool PkiEnabled();

    HubContext& ctx_;
    ConferenceStatistics& stats_;
    HubFacts facts_;
    std::atomic<std::int64_t> pki_due_{0};  // steady-clock ticks: when the PKI state is looked at again
    std::atomic<bool> pki_enabled_{false};
};

}  // namespace Processor
