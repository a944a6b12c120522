// The hub's construction, start sequence, restart flag and destruction.
#include <cstdlib>
#include <filesystem>

#include <spdlog/spdlog.h>

#include "api/API.h"
#include "foundation/Config.h"
#include "foundation/Db.h"
#include "foundation/Log.h"
#include "hub/BlobManager.h"
#include "hub/state/ClientContainer.h"
#include "hub/state/ConferenceContainer.h"
#include "hub/Databases.h"
#include "hub/IMManager.h"
#include "hub/LastSeen.h"
#include "hub/MainDbMigration.h"
#include "hub/NodeJobs.h"
#include "hub/RecordingArtifacts.h"
#include "hub/Processor.h"
#include "hub/SSOContexts.h"
#include "hub/UpdateReports.h"
#include "hub/state/UserList.h"
#include "hub/WorkTimer.h"
#include "integration/IntegrationManager.h"
#include "media/ConferenceStatistics.h"
#include "media/TranslatorPool.h"
#include "media/WSMServer.h"
#include "nodes/CanManager.h"
#include "notify/MailSender.h"
#include "notify/PushNotificationSender.h"
#include "security/Fail2Ban.h"
#include "security/Kerberos.h"
#include "storage/Store.h"
#include "webrtc/WebRTCServer.h"

namespace Processor {

Processor::Processor()
    : system_log_(Common::SystemLog()),
      error_log_(Common::ErrorLog()),
      sspi_(std::make_unique<SSPIManager>()),
      clients_(std::make_unique<ClientContainer>()),
      conferences_(std::make_unique<ConferenceContainer>()),
      translators_(std::make_unique<TranslatorPool>()),
      users_(std::make_unique<UserList>()),
      im_(std::make_unique<IMManager>(*clients_, *conferences_, *users_)),
      blobs_(std::make_unique<BlobManager>(*clients_, *conferences_, *users_)),
      can_(std::make_unique<CanManager>()),
      mail_(std::make_unique<MailSender>(system_log_, error_log_)),
      push_(std::make_unique<PushNotificationSender>(system_log_, error_log_)),
      stats_(std::make_unique<ConferenceStatistics>(system_log_, error_log_)),
      integration_(std::make_unique<Integration::IntegrationManager>(*this, *conferences_, system_log_, error_log_)),
      api_(std::make_unique<API>(*this, *clients_, *users_, *im_, *integration_)),
      timer_(std::make_unique<WorkTimer>(*this, *clients_, *conferences_)),
      webrtc_(std::make_unique<WebRTCServer>(can_.get())),
      fail2ban_(std::make_unique<Security::Fail2Ban>()),
      store_(std::make_unique<Storage::Store>(Storage::Config{"fs", ""})),
      update_check_(std::make_unique<BackgroundRun>()),
      node_jobs_(std::make_unique<NodeJobs>(
          *can_, *clients_,
          [this](std::string_view account, std::string& token, std::string& error) {
              return IssueServiceAccessToken(account, token, error);
          },
          [this](std::string_view tag) { return stats_->GetActiveSessionId(tag); })),
      recordings_(std::make_unique<RecordingArtifacts>(
          *can_, RecordingPaths{main_db_path_, records_db_path_, storage_db_path_})),
      last_seen_(std::make_unique<LastSeenRecorder>(main_db_path_)),
      wsm_(MakeWSMServer())
{
    // Present at all, even empty, counts.
    downgrade_clients_ = std::getenv("ZV_DOWNGRADECLIENTS") != nullptr ||
                         kiv::config::get_int("User", "DowngradeClients", 0) != 0;
    can_->SetNodeRegisteredHandler([this](std::string node_id, std::string role, std::vector<std::string> caps) {
        NotifyWSMClientsWebRTCRoutesAvailable(std::move(node_id), std::move(role), std::move(caps));
    });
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
}

bool Processor::Run()
{
    const DatabasePaths paths = ReadDatabasePaths();
    main_db_path_ = paths.main;
    storage_db_path_ = paths.storage;
    history_db_path_ = paths.history;
    records_db_path_ = paths.records;
    stats_db_path_ = paths.statistics;

    std::string type = Common::GetEnvConfigString("ZV_STORAGE_TYPE", "Storage", "Type", "fs");
    std::string root = Common::GetEnvConfigString("ZV_STORAGE_ROOT", "Storage", "Root", GetInstallPath() + "storage");
    std::string error;
    if (!store_->Open(Storage::Config{type, root}, &error)) {
        error_log_->critical("Can't initialize object storage (type: {0}, root: {1}, error: {2})", type, root, error);
        return false;
    }
    system_log_->info("Object storage configured (type: {0}, root: {1})", store_->config().type, store_->config().root);

    if (!CheckDBConnection(main_db_path_) || !EnsureStorageDatabase(storage_db_path_))
        return false;
    GarbageCollectStoredContent();
    if (!EnsureHistoryDatabase(history_db_path_) || !EnsureRecordsDatabase(records_db_path_))
        return false;
    if (!stats_->Open(stats_db_path_))
        return false;
    RepairRecordingArtifactStorageScopes();
    UpdateDatabase(main_db_path_);
    updates_ = std::make_unique<UpdateReports>(main_db_path_, history_db_path_, UpdateService::FromSettings());
    FirstRunActions();
    LoadStart();
    if (!integration_->Start(main_db_path_))
        return false;
    BackfillStoredContentMessageAccess();
    mail_->Configure();
    push_->Configure();

    const bool ban_list = Security::Fail2BanEnabledSetting();
    system_log_->info("Fail2Ban configured (enabled: {0})", ban_list ? "Y" : "N");
    fail2ban_->Start(paths.security, ban_list);
    timer_->Start();
    return true;
}

bool Processor::GetSecureEnabled() const
{
    return true;
}

bool Processor::GetNeedRestart()
{
    // An operator's (or a test's) restart request: the file named by [System] RestartRequestFile
    // (off unless set) is removed and counts as one request.
    const std::string request_file =
        Common::GetEnvConfigString("ZV_RESTART_REQUEST_FILE", "System", "RestartRequestFile", "");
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

void Processor::NotImplemented(const char* operation) const
{
    error_log_->warn("Processor::{} :: not implemented", operation);
}

void Processor::Skipped(const char* step) const
{
    system_log_->info("Processor::{} :: skipped, not built yet", step);
}

}  // namespace Processor
