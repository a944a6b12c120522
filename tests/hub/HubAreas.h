#pragma once
// The hub's context and its logon and conference areas, built the way the hub builds them but
// without the front end, the node service and the media servers: tests drive the areas directly
// and look at the registries in the context. The conference pieces are those the logon and the
// administration hold (lists, member states, memberships, attendance, announcements, join and
// leave); the conference lists are real and are written to the sessions as in the hub.
#include <filesystem>
#include <functional>
#include <string>

#include "foundation/ServerConfig.h"
#include "hub/context/HubContext.h"
#include "hub/stores/Databases.h"
#include "hub/logon/LastSeen.h"
#include "hub/routing/MediaLedger.h"
#include "hub/logon/SSOContexts.h"
#include "hub/WorkTimer.h"
#include "hub/conference/AttendanceRecords.h"
#include "hub/conference/ConferenceAdmin.h"
#include "hub/conference/ConferenceJoin.h"
#include "hub/conference/ConferenceLists.h"
#include "hub/conference/ConferenceMembership.h"
#include "hub/conference/MediaAnnouncements.h"
#include "hub/conference/MemberNotices.h"
#include "hub/logon/LogonSessions.h"
#include "hub/routing/WSMediaRelay.h"
#include "integration/IntegrationManager.h"
#include "media/ConferenceStatistics.h"
#include "notify/PushNotificationSender.h"
#include "security/Fail2Ban.h"
#include "security/Kerberos.h"
#include "tests/Server/Http/NullProcessor.h"
#include "tests/support/Process.h"

namespace zvtest {

struct HubAreas {
    using Session = Processor::IProcessor::Session;

    // Loads main.db at `main_db` into the context (settings, conferences, users, translators).
    // The conference lists take the time from `now` when given.
    explicit HubAreas(const std::string& main_db, Processor::ConferenceLists::Clock now = {})
        : lists(ctx, Processor::ConferenceLists::Hooks{[this] { logon.CleanupExpiredStaleCommandSessions(); }},
                std::move(now))
    {
        ctx.db.main = main_db;
        // The chat history beside it, as the server keeps one: a new conference's tag is checked
        // against the conversations there.
        ctx.db.history = (std::filesystem::path(main_db).parent_path() / "history.db").string();
        Processor::EnsureHistoryDatabase(ctx.db.history);
        ctx.LoadStart();
    }

    // The settings as the test configured them before building the areas; translators the test
    // gave no start port of their own (the default, or none readable: one port for every hub) get
    // ports of their own, so hubs run side by side. Counted as the start-up load counts them.
    static Common::ServerConfig Settings()
    {
        Common::ServerConfig config = Common::ServerConfig::Read();
        auto& media = config.media;
        const auto in_range = [](int v) { return v >= 0 && v <= 65535; };
        const int count = in_range(media.translator_count) ? media.translator_count : 1;
        if (count > 0 && (!in_range(media.translator_start_port) ||
                          media.translator_start_port == Common::Setting::kTranslatorStartPort.def))
            media.translator_start_port = FreeUdpPorts(count);
        return config;
    }
    Processor::HubContext ctx{Settings()};
    Processor::MediaLedger ledger;
    Processor::SSPIManager sspi;
    Security::Fail2Ban fail2ban;
    Processor::PushNotificationSender push{ctx.system_log, ctx.error_log};
    Processor::ConferenceStatistics stats{ctx.system_log, ctx.error_log};
    NullProcessor no_hub;
    Integration::IntegrationManager integration{no_hub, ctx.conferences, ctx.config, ctx.system_log, ctx.error_log};
    Processor::LastSeenRecorder last_seen{ctx.db.main, ctx.error_log};
    Processor::ConferenceLists lists;
    Processor::MemberStates member_states{ctx.clients, ctx.conferences};
    Processor::ConferenceMembership membership{ctx};
    Processor::AttendanceRecords attendance{ctx, stats};
    Processor::MediaAnnouncements announcements{ctx.clients, ctx.conferences, ledger, ctx.translators,
                                                ctx.ids, ctx.settings, ctx.handover, ctx.wiring};
    Processor::ConferenceJoin join{ctx, announcements, attendance, membership, lists, integration};
    // Without the directory: every user sees every other.
    Processor::ConferenceAdmin admin{ctx, join, membership, member_states, lists, {}};
    // No node channels here; a principal seen for the first time gets no account; the directory's
    // lists at logon are empty.
    Processor::LogonSessions logon{
        ctx, Processor::LogonSessions::ConferenceParts{join, attendance, announcements, lists, admin}, ledger, sspi, fail2ban, last_seen, nullptr,
        Processor::LogonSessions::Hooks{[](const Session&) {}, [this](const Session& s) { media_relay.EndSession(s); },
                                        [this](const Session& s, std::int64_t user) {
                                            return media_relay.OpenChannel(s, user);
                                        },
                                        [](std::string_view, std::string_view) { return std::int64_t{-1}; }, {}, {}}};
    // The hub's periodic work over these areas (ticked by hand).
    Processor::WorkTimer timer{Processor::WorkTimer::Jobs{[this] { logon.CleanupExpiredStaleCommandSessions(); },
                                                          [this] { last_seen.Store(); }, [] {},
                                                          [this] { return ctx.db.main; }, &push,
                                                          [this] { attendance.RetryCallStatsCloses(); }, {}},
                               ctx.clients, ctx.conferences, ctx.system_log, ctx.error_log};
    // Last, as in the hub: no relay socket outlives the registries it asks. Blob frames go nowhere.
    Processor::WSMediaRelay media_relay{ctx, [](Session, std::string_view) {}};
};

}  // namespace zvtest
