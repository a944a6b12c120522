// The hub's construction, start sequence, restart flag and destruction.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include <spdlog/spdlog.h>

#include "api/API.h"
#include "hub/accounts/AccountsArea.h"
#include "hub/admin/MailEndpoints.h"
#include "foundation/Config.h"
#include "foundation/Db.h"
#include "foundation/Log.h"
#include "hub/chat/BlobManager.h"
#include "hub/chat/ChatArea.h"
#include "hub/admin/AdminFigures.h"
#include "hub/directory/Contacts.h"
#include "hub/directory/Groups.h"
#include "state/ClientContainer.h"
#include "state/ConferenceContainer.h"
#include "hub/stores/Databases.h"
#include "hub/stores/FolderUpgrade.h"
#include "hub/stores/SchemaVersion.h"
#include "hub/chat/IMManager.h"
#include "hub/chat/TagHistory.h"
#include "hub/logon/LastSeen.h"
#include "hub/stores/MainDbMigration.h"
#include "hub/admin/ServerSettingsArea.h"
#include "hub/jobs/NodeJobs.h"
#include "hub/jobs/RecordingArtifacts.h"
#include "hub/routing/MediaRouting.h"
#include "hub/routing/WSMediaRelay.h"
#include "hub/conference/ConferenceAdmin.h"
#include "hub/conference/ConferenceLists.h"
#include "hub/conference/AttendanceRecords.h"
#include "hub/conference/Calls.h"
#include "hub/conference/ConferenceDevices.h"
#include "hub/conference/ConferenceJoin.h"
#include "hub/conference/ConferenceMembership.h"
#include "hub/conference/Invitations.h"
#include "hub/conference/MediaAnnouncements.h"
#include "hub/conference/MemberActions.h"
#include "hub/conference/MemberNotices.h"
#include "hub/conference/Speakers.h"
#include "hub/logon/LogonSessions.h"
#include "hub/Processor.h"
#include "hub/logon/SSOContexts.h"
#include "hub/admin/UpdateReports.h"
#include "state/UserList.h"
#include "hub/content/StoredContentArea.h"
#include "hub/content/WebFiles.h"
#include "hub/WorkTimer.h"
#include "integration/IntegrationManager.h"
#include "integration/IntegrationStore.h"
#include "protocol/CmdContacts.h"
#include "media/ConferenceStatistics.h"
#include "media/TranslatorPool.h"
#include "nodes/CanManager.h"
#include "nodes/rtc/CanRtcGateway.h"
#include "notify/MailSender.h"
#include "notify/PushNotificationSender.h"
#include "security/Fail2Ban.h"
#include "security/Kerberos.h"
#include "storage/Store.h"
#include "webrtc/WebRTCServer.h"

namespace Processor {

// A database file of the folder, as the start sees it before it writes any.
struct FolderDatabase {
    const char* kind;
    std::string path;
    bool written;  // the start writes it (and makes it where it does not exist)
    bool made;     // an upgrade makes it too, where it does not exist
    // Whether the file holds an older release's schema.
    std::function<bool()> older;
    // Gives the file at `at` (a copy) this release's schema, reading the main database at `main`.
    std::function<bool(const std::string& at, const std::string& main)> migrate;
};

namespace {

// The gateway the hub's WebRTC server fronts, chosen once from [WebRTC] ExternalRtcEnabled: peers
// go to RTC worker nodes, and the in-process gateway serves an offer no node takes; or the
// in-process gateway alone.
std::unique_ptr<IWebRTCGateway> ChooseWebRTCGateway(const Common::ServerConfig& config, CanManager& can)
{
    auto gateway = CreateLibDataChannelGateway(config);
    if (config.webrtc.external_rtc_enabled)
        return CreateCanRtcGateway(can, std::move(gateway), config);
    return gateway;
}

// The files the start keeps: main.db, then those beside it (security.db written only with the ban
// list, integration.db kept only with the integration).
std::vector<FolderDatabase> FolderDatabases(const DatabasePaths& paths, const Common::ServerConfig& config,
                                            const Integration::IntegrationManager& integration,
                                            const std::shared_ptr<spdlog::logger>& error_log)
{
    using Main = const std::string&;
    const auto generation = [](std::string path, std::int64_t known = Stores::kSchemaGeneration) {
        return [path = std::move(path), known] { return Stores::OlderGeneration(path, known); };
    };
    std::vector<FolderDatabase> all = {
        {"main", paths.main, true, false,
         [main = paths.main] {
             std::error_code ec;
             return std::filesystem::exists(main, ec) && MainDbVersionIsOlder(ReadMainDbVersion(main));
         },
         [](const std::string& at, Main) { return UpdateDatabase(at).ok; }},
        {"storage", paths.storage, true, true, generation(paths.storage),
         [](const std::string& at, Main) { return EnsureStorageDatabase(at); }},
        {"history", paths.history, true, true, generation(paths.history),
         [](const std::string& at, Main main) { return EnsureHistoryDatabase(at, main); }},
        {"records", paths.records, true, true, generation(paths.records),
         [](const std::string& at, Main) { return EnsureRecordsDatabase(at); }},
        {"statistics", paths.statistics, true, true, generation(paths.statistics),
         [error_log](const std::string& at, Main) { return ConferenceStatistics::MakeSchema(at, *error_log); }},
        {"security", paths.security, config.security.fail2ban, config.security.fail2ban, generation(paths.security),
         [error_log](const std::string& at, Main) { return Security::Fail2Ban::EnsureSchema(at, *error_log); }},
    };
    if (const std::string path = integration.DatabasePath(paths.main); !path.empty())
        all.push_back({"integration", path, true, true, generation(path, Integration::SchemaVersion()),
                       [&integration](const std::string& at, Main) { return integration.MakeSchema(at); }});
    return all;
}

}  // namespace

Processor::Processor(const Common::ServerConfig& config)
    : ctx_(config),
      sspi_(std::make_unique<SSPIManager>()),
      im_(std::make_unique<IMManager>(ctx_.clients, ctx_.conferences, ctx_.users, ctx_.error_log,
                                      ctx_.config.databases.history)),
      blobs_(std::make_unique<BlobManager>()),
      can_(std::make_unique<CanManager>()),
      mail_(std::make_unique<MailSender>(ctx_.system_log, ctx_.error_log)),
      push_(std::make_unique<PushNotificationSender>(ctx_.system_log, ctx_.error_log)),
      stats_(std::make_unique<ConferenceStatistics>(ctx_.system_log, ctx_.error_log)),
      integration_(std::make_unique<Integration::IntegrationManager>(*this, ctx_.conferences, ctx_.config,
                                                                    ctx_.system_log, ctx_.error_log)),
      api_(std::make_unique<API>(*this, ctx_.clients, ctx_.users,
                                 [this](const Proto::DELIVERY_MESSAGES::Command& c) {
                                     return chat_->DeliverChecked(c);
                                 },
                                 *integration_)),
      timer_(std::make_unique<WorkTimer>(
          WorkTimer::Jobs{[this] { logon_->CleanupExpiredStaleCommandSessions(); }, [this] { last_seen_->Store(); },
                          [this] { CheckUpdates(); }, [this] { return ctx_.db.main; }, push_.get(),
                          [this] { attendance_->RetryCallStatsCloses(); },
                          [this] { devices_->AnnounceBoundDevices(); }},
          ctx_.clients, ctx_.conferences, ctx_.system_log, ctx_.error_log)),
      webrtc_(std::make_unique<WebRTCServer>(ChooseWebRTCGateway(ctx_.config, *can_))),
      fail2ban_(std::make_unique<Security::Fail2Ban>()),
      store_(std::make_unique<Storage::Store>()),
      content_(std::make_unique<StoredContentArea>(
          *store_, StoredContentArea::Hooks{
                       [this](std::string_view token, std::int64_t& id, std::uint32_t& grants) {
                           return GetAccessTokenIdentity(token, id, grants, "blob");
                       },
                       [this](std::string_view tag, std::int64_t id) { return ctx_.conferences.IsConferenceMember(tag, id); },
                       [this](std::int64_t id) { return ctx_.users.GetClient(id).grants; },
                       [this](std::string_view tag, std::int64_t id) {
                           return integration_->CanAccessRecording(tag, id);
                       },
                       [this](std::string_view tag) {
                           db::connection history(db::dbms::sqlite, ctx_.db.history);
                           ConfigureHistoryConnection(history);
                           return ConversationOf(history, tag, ctx_.conferences.GetConferenceFounder(tag));
                       },
                       [this](const ConferenceChat& chat, std::string_view blob_id) {
                           db::connection history(db::dbms::sqlite, ctx_.db.history);
                           ConfigureHistoryConnection(history);
                           return ChatHistoryStore::LinksTo(history, chat, blob_id) == Stores::Lookup::found;
                       },
                       [this](std::int64_t one, std::int64_t other, std::string_view blob_id) {
                           db::connection history(db::dbms::sqlite, ctx_.db.history);
                           ConfigureHistoryConnection(history);
                           return ChatHistoryStore::PairLinksTo(history, one, other, blob_id) ==
                                  Stores::Lookup::found;
                       }},
          ctx_.system_log, ctx_.error_log)),
      web_(std::make_unique<WebFiles>(ctx_)),
      update_check_(std::make_unique<BackgroundRun>(ctx_.error_log)),
      jobs_(std::make_unique<NodeJobs>(
          ctx_, *can_,
          [this](std::string_view account, std::string& token, std::string& error) {
              return IssueServiceAccessToken(account, token, error);
          },
          [this](std::string_view tag) { return stats_->GetActiveSessionId(tag); })),
      recordings_(std::make_unique<RecordingArtifacts>(ctx_, *can_,
                                                       [this](std::string_view token) -> std::int64_t {
                                                           std::int64_t id = -1;
                                                           std::uint32_t grants = 0;
                                                           return GetAccessTokenIdentity(token, id, grants, "") ? id
                                                                                                                : -1;
                                                       })),
      last_seen_(std::make_unique<LastSeenRecorder>(ctx_.db.main, ctx_.error_log)),
      routing_(std::make_unique<MediaRouting>(ctx_, media_ledger_, *can_, webrtc_.get())),
      conference_lists_(std::make_unique<ConferenceLists>(
          ctx_, ConferenceLists::Hooks{[this] { logon_->CleanupExpiredStaleCommandSessions(); }})),
      member_states_(std::make_unique<MemberStates>(ctx_.clients, ctx_.conferences)),
      membership_(std::make_unique<ConferenceMembership>(ctx_)),
      attendance_(std::make_unique<AttendanceRecords>(ctx_, *stats_)),
      announcements_(std::make_unique<MediaAnnouncements>(ctx_.clients, ctx_.conferences, media_ledger_,
                                                          ctx_.translators, ctx_.ids, ctx_.settings, ctx_.handover,
                                                          ctx_.wiring)),
      join_(std::make_unique<ConferenceJoin>(ctx_, *announcements_, *attendance_, *membership_, *conference_lists_,
                                             *integration_)),
      devices_(std::make_unique<ConferenceDevices>(ctx_, media_ledger_, *announcements_, *member_states_)),
      member_actions_(std::make_unique<MemberActions>(ctx_, *announcements_, *member_states_, *join_, *membership_)),
      calls_(std::make_unique<Calls>(ctx_, *push_)),
      speakers_(std::make_unique<Speakers>(ctx_, *announcements_, *member_states_)),
      invitations_(std::make_unique<Invitations>(ctx_, *announcements_, *attendance_, *membership_, *conference_lists_,
                                                 *push_)),
      conference_admin_(std::make_unique<ConferenceAdmin>(
          ctx_, *join_, *membership_, *member_states_, *conference_lists_,
          ConferenceAdmin::DirectoryHooks{[this](const std::vector<Proto::Group>& groups, std::int64_t other) {
              const auto sight = directory_->SightOf(groups, other);
              return ConferenceAdmin::Sight{sight.limited, sight.sees};
          }})),
      logon_(std::make_unique<LogonSessions>(
          ctx_, LogonSessions::ConferenceParts{*join_, *attendance_, *announcements_, *conference_lists_,
                                         *conference_admin_},
          media_ledger_, *sspi_, *fail2ban_, *last_seen_, webrtc_.get(),
          LogonSessions::Hooks{[this](const Session& s) { CanClose(s); },
                               [this](const Session& s) { wsm_->EndSession(s); },
                               [this](const Session& s, std::int64_t user) { return wsm_->OpenChannel(s, user); },
                               [this](std::string_view login, std::string_view name) {
                                   // No password: the account logs on only through single sign-on
                                   // (or a token).
                                   return accounts_->CreateAccount({}, name, login, "", 0, 0, true, false, false, login);
                               },
                               [this](const Session& s, const Proto::AvatarHashes& known) {
                                   directory_->InitialLists(s, known);
                               },
                               [this](std::string_view jti, std::int64_t user_id) {
                                   return integration_->ServiceTokenStands(jti, user_id);
                               }})),
      admin_(std::make_unique<AdminFigures>(
          ctx_, *stats_,
          AdminFigures::HubFacts{[this] { return updates_ ? updates_->InstallationId() : std::string(); },
                                 [this] { return IsMailEnabled(); }, [this] { return GetPkiRootCA(); },
                                 [this] { return updates_available_.load(); }, [this] { return store_ != nullptr; },
                                 [this] { return webrtc_ ? webrtc_->GetStats() : WebRTCGatewayStats{}; },
                                 [this] {
                                     recordings_->IndexFinishedJobs(can_->StatsJson());
                                     CatchUpRecordingReady();
                                 }})),
      groups_(std::make_unique<GroupDirectory>(ctx_)),
      directory_(std::make_unique<ContactDirectory>(ctx_, *groups_, *fail2ban_)),
      accounts_(std::make_unique<AccountsArea>(ctx_, *directory_, *logon_, *routing_)),
      settings_(std::make_unique<ServerSettingsArea>(
          ctx_, *mail_, *push_, [this] { return updates_ ? updates_->InstallationId() : std::string(); },
          updates_available_, restart_requested_)),
      chat_(std::make_unique<ChatArea>(
          ctx_, *im_, *blobs_, *content_, *push_,
          ChatArea::Hooks{[this](std::int64_t id, std::string_view tag) {
                              return membership_->GetUsersConferenceGrants(id, tag);
                          },
                          [this](std::string_view tag) { return stats_->GetActiveSessionId(tag); },
                          [](std::string_view endpoint) { return PushNotificationSender::EndpointAllowed(endpoint); }})),
      wsm_(std::make_unique<WSMediaRelay>(ctx_, [this](Session s, std::string_view frame) {
          blobs_->Delivery(std::move(s), frame);
      }))
{
    // Present at all, even empty, counts.
    ctx_.settings.downgrade_clients = std::getenv("ZV_DOWNGRADECLIENTS") != nullptr ||
                         kiv::config::get_int("User", "DowngradeClients", 0) != 0;
    // A new device is announced to its viewers once a translator bound its author SSRC.
    ctx_.translators.SetOnAuthorBound(
        [noted = devices_->BoundNotifier(), announce = timer_->AnnounceSoon()](std::uint32_t author) {
            noted(author);
            announce();
        });
    // A WebRTC peer that carries a device to a session ends when the session may no longer receive it.
    announcements_->SetWithdrawnHook([this](const Session& viewer, std::uint32_t device_id) {
        if (webrtc_)
            webrtc_->EndReceiving(viewer, device_id);
    });
    can_->SetNodeRegisteredHandler([this](std::string node_id, std::string role, std::vector<std::string> caps) {
        routing_->NodeRegistered(node_id, role, caps);
    });
    jobs_->SetChatMuteUpdate([this](const Session& s, std::string_view request) { chat_->UpdateChatMute(s, request); });
    recordings_->SetRecordingReady([this](std::string_view artifact) { integration_->RecordingReady(artifact); });
    can_->SetJobEventObserver([this](std::string event) { IndexRecordingArtifactFromCanEvent(std::move(event)); });
}

Processor::~Processor()
{
    // Only a server that was really uninstalled says so; an ordinary stop or restart reports
    // nothing.
    if (kiv::config::get_int("User", "Uninstalled", 0) != 0)
        SendUninstalled();
    // No tick may run against a member that is already gone, nor an update check in flight.
    timer_->Stop();
    update_check_.reset();
    // The calls going on end with the stop, and the ends that waited for the history are written.
    attendance_->Stop();
}

bool Processor::Run()
{
    const DatabasePaths paths = ReadDatabasePaths(ctx_.config.databases);
    ctx_.db = paths;
    const std::vector<FolderDatabase> databases = FolderDatabases(paths, ctx_.config, *integration_, ctx_.error_log);
    // One server per folder: a second is refused before it reads or writes a file.
    folder_lock_ = Stores::FolderLock::Take(paths.main, *ctx_.error_log);
    if (!folder_lock_)
        return false;
    // An upgrade a start before left unfinished (killed, or cut off the power) is undone before
    // any file is read: the folder is as the release before left it again. One whose copies all
    // went in place goes on with them instead (the one-time passes from their checkpoints), the
    // release before's files still kept for an undoing.
    upgrade_ = std::make_unique<Stores::FolderUpgrade>(Stores::FolderUpgrade::JournalPath(paths.main),
                                                       ctx_.system_log, ctx_.error_log);
    std::vector<DatabaseFile> written;
    std::vector<std::string> written_paths;
    for (const FolderDatabase& d : databases)
        if (d.written) {
            written.push_back({d.kind, d.path});
            written_paths.push_back(d.path);
        }
    if (!upgrade_->Recover(written_paths))
        return false;
    // An older release never writes into a newer release's schema: the version of every file is
    // looked at before any is written.
    const bool accepted = AcceptSchemaVersions(paths);
    if (!integration_->AcceptSchemaVersion(ctx_.db.main) || !accepted)
        return false;
    // Each step's failure stops the start: the steps log why (critical), those that do not are
    // named here.
    const auto step = [this](const char* name, bool ok) {
        if (!ok)
            ctx_.error_log->critical("Can't start: {0} failed", name);
        return ok;
    };

    const std::string& type = ctx_.config.storage.type;
    const std::string root = ctx_.config.storage.root.value_or(GetInstallPath() + "storage");
    std::string error;
    if (!store_->Open(Storage::Config{type, root}, &error)) {
        ctx_.error_log->critical("Can't initialize object storage (type: {0}, root: {1}, error: {2})", type, root, error);
        return false;
    }
    ctx_.system_log->info("Object storage configured (type: {0}, root: {1})", type, root);

    // Nothing is written while a file cannot be (read-only, locked by another process): the start
    // would stop at that file's step with the others written. The files an older release wrote are
    // then migrated as copies and go in place together; a later step that fails puts them back.
    if (!CheckDatabaseFiles(written) || !UpgradeDatabases(databases))
        return false;
    if (!CheckDBConnection(ctx_.db.main) || !EnsureStorageDatabase(ctx_.db.storage))
        return false;
    mail_routes_ = std::make_unique<MailEndpoints>(
        *this, ctx_.users, ctx_.clients, [this](std::int64_t id) { logon_->EndUserSessions(id); }, ctx_.db.main,
        ctx_.config, ctx_.error_log);
    api_->SetMailRoutes(mail_routes_.get());
    api_->SetBanList(fail2ban_.get());
    const int registrations = ctx_.config.auth.registrations_per_address;
    api_->SetRegistrationsPerAddress(registrations > 0 ? static_cast<unsigned>(registrations) : 0u);
    content_->SetDatabases(ctx_.db.storage, ctx_.db.history);
    GarbageCollectStoredContent();
    if (!EnsureHistoryDatabase(ctx_.db.history, ctx_.db.main) || !EnsureRecordsDatabase(ctx_.db.records))
        return false;
    // Before the statistics settle what an unclean stop left open: their record of each stay is
    // what the calls left open end at.
    if (!attendance_->CloseLeftOpen(ctx_.db.statistics) || !stats_->Open(ctx_.db.statistics))
        return false;
    if (!step("the repair of recording artifacts' storage scopes", RepairRecordingArtifactStorageScopes()))
        return false;
    const MainDbUpdate migrated = UpdateDatabase(ctx_.db.main);
    if (!migrated.ok)
        return false;
    updates_ = std::make_unique<UpdateReports>(ctx_.db.main, ctx_.db.history,
                                               UpdateService::FromSettings(ctx_.config.update), ctx_.error_log);
    // A main database without the installation's tables (no version) has no rows to keep: the
    // server starts and serves no accounts until one is supplied.
    if (!FirstRunActions() && !migrated.to.empty()) {
        step("the first-run bookkeeping", false);
        return false;
    }
    // Served with users or conferences missing, the registries would answer for them wrongly (a
    // login taken would look free): a load that could not read everything stops the start.
    if (!LoadStart() && !migrated.to.empty()) {
        step("the start-up load (main database)", false);
        return false;
    }
    api_->SetKerberosRealm(ctx_.settings.kerberos_realm);
    ctx_.system_log->info("Directory read (users: {0})", directory_->ReadDirectory());
    if (!integration_->Start(ctx_.db.main))
        return false;
    CatchUpRecordingReady();
    if (!step("the one-time pass over the files chat messages shared (history database)",
              BackfillStoredContentMessageAccess()))
        return false;
    mail_->Configure(ctx_.config.mail);
    push_->Configure(ctx_.config.push);

    const bool ban_list = ctx_.config.security.fail2ban;
    const int ban_seconds = std::max(0, ctx_.config.security.ban_seconds);
    ctx_.system_log->info("Fail2Ban configured (enabled: {0}, ban seconds: {1})", ban_list ? "Y" : "N", ban_seconds);
    if (!step("the ban list's start (security database)", fail2ban_->Start(paths.security, ban_list, ban_seconds)))
        return false;
    // Every step went well: the files an upgrade replaced go.
    if (!upgrade_->Commit())
        return false;
    timer_->Start();
    return true;
}

bool Processor::UpgradeDatabases(const std::vector<FolderDatabase>& databases)
{
    std::vector<bool> older;
    for (const FolderDatabase& d : databases)
        older.push_back(d.older());
    if (std::none_of(older.begin(), older.end(), [](bool o) { return o; }))
        return true;
    // Every file the start writes goes through the copies, not only the older ones: the steps
    // after the upgrade (new tables, the one-time passes and their marks) write into files an
    // undoing must take back. And those the start makes: an older release must find none of this
    // release's beside its own.
    std::vector<const FolderDatabase*> upgraded;
    std::vector<Stores::FolderUpgrade::File> files;
    std::error_code ec;
    for (std::size_t i = 0; i < databases.size(); ++i)
        if (older[i] || databases[i].written || (databases[i].made && !std::filesystem::exists(databases[i].path, ec))) {
            upgraded.push_back(&databases[i]);
            files.push_back({databases[i].kind, databases[i].path});
        }
    if (!upgrade_->Copy(std::move(files)))
        return false;
    // The history's founders are looked up in the main database as this release has it (main.db
    // is always written, so always copied).
    const std::string main = Stores::FolderUpgrade::CopyOf(databases.front().path);
    for (const FolderDatabase* d : upgraded) {
        if (!d->migrate(Stores::FolderUpgrade::CopyOf(d->path), main)) {
            ctx_.error_log->critical("Can't start: the upgrade of the {0} database \"{1}\" failed (made on its "
                                     "copy); every file is put back as the release before left it",
                                     d->kind, d->path);
            return false;
        }
    }
    return upgrade_->PutInPlace();
}

void Processor::CatchUpRecordingReady()
{
    if (!integration_->Enabled())
        return;
    std::vector<Integration::IndexedRecording> recent;
    for (auto& [artifact, indexed_at] : recordings_->IndexedWithin(Integration::IntegrationManager::kReadyCatchUpSec))
        recent.push_back({std::move(artifact), indexed_at});
    integration_->CatchUpRecordingReady(recent);
}

bool Processor::GetSecureEnabled() const
{
    return true;
}

bool Processor::GetNeedRestart()
{
    // An operator's (or a test's) restart request: the file named by [System] RestartRequestFile
    // (off unless set) is removed and counts as one request.
    const std::string& request_file = ctx_.config.system.restart_request_file;
    if (!request_file.empty()) {
        std::error_code ec;
        if (std::filesystem::remove(request_file, ec))
            restart_requested_.store(true, std::memory_order_release);
    }
    if (!restart_requested_.load(std::memory_order_acquire))
        return false;
    restart_requested_.store(false, std::memory_order_release);
    return true;
}

}  // namespace Processor
