#pragma once
// The hub: owns every service of the server for one pass of the service loop and implements the
// hub interface. Built with the default constructor, started once with Run, destroyed at stop
// or restart. Its operations are spread over the Processor*.cpp files of this folder, one or a few
// per area.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "seam/IProcessor.h"
#include "seam/StaticContent.h"
#include "seam/StorageUpload.h"
#include "seam/StoredContent.h"
#include "state/Client.h"
#include "hub/context/HubContext.h"
#include "hub/routing/MediaLedger.h"
#include "protocol/AvatarHashes.h"

namespace spdlog {
class logger;
}
namespace Security {
class Fail2Ban;
}
namespace Storage {
class Store;
}
namespace Integration {
class IntegrationManager;
}
namespace Auth {
struct ServerCtx;
}
namespace db {
class connection;
}
namespace Proto {
class Message;
}

namespace Processor {

namespace Stores {
class FolderLock;
class FolderUpgrade;
}
struct FolderDatabase;
template <class Context>
class BasicSSPIManager;
using SSPIManager = BasicSSPIManager<Auth::ServerCtx>;
class ClientContainer;
class ConferenceContainer;
class UserList;
class IMManager;
class BlobManager;
class StoredContentArea;
class WebFiles;
class AccountsArea;
class CanManager;
class NodeJobs;
class RecordingArtifacts;
class MailSender;
class MailEndpoints;
class PushNotificationSender;
class ConferenceStatistics;
class API;
class AdminFigures;
class GroupDirectory;
class ContactDirectory;
class WorkTimer;
class WebRTCServer;
class TranslatorPool;
class WSMediaRelay;
class MediaRouting;
class ConferenceLists;
class MemberStates;
class ConferenceMembership;
class AttendanceRecords;
class MediaAnnouncements;
class ConferenceJoin;
class ConferenceDevices;
class MemberActions;
class Calls;
class Speakers;
class Invitations;
class ConferenceAdmin;
class ChatArea;
class LogonSessions;
class ServerSettingsArea;
class LastSeenRecorder;
class UpdateReports;
class BackgroundRun;
struct Client;
enum class ConnectionType : std::int32_t;

class Processor final : public IProcessor {
public:
    explicit Processor(const Common::ServerConfig& config);
    ~Processor() override;
    Processor(const Processor&) = delete;
    Processor& operator=(const Processor&) = delete;

    std::string GetDataFromFile(const std::string& path) override;
    StaticContent GetStaticContent(std::string_view path) const override;
    StoredContent GetStoredContent(std::string_view token, std::string_view id, std::string_view range) const override;
    bool CreateStoredContent(std::string_view token, std::string_view data, std::string_view content_type,
                             std::string& id, StorageError& error, std::string_view address) override;
    bool StoreContent(std::string_view token, std::string_view id, std::string_view data, std::string_view content_type,
                      StorageError& error, std::string_view address) override;
    StorageUpload StartStoredContentUpload(std::string_view token, std::string_view content_type,
                                           std::string_view filename, std::uint64_t total_size,
                                           std::string_view scope, std::string_view address) override;
    StorageUpload AppendStoredContentUpload(std::string_view token, std::string_view upload_id, std::uint64_t offset,
                                            std::string_view chunk, std::string_view address) override;
    StorageUpload CompleteStoredContentUpload(std::string_view token, std::string_view upload_id) override;
    std::string GetBinFile(std::string_view name) const override;
    std::string GetDocFile(std::string_view name) const override;
    std::string GetPkiPage() const override;
    std::string GetPkiRootCA() const override;
    std::int64_t CreateGroup(std::int64_t parent_id, std::string_view name, std::string_view tag,
                             std::string_view password, bool limited, std::string_view guid,
                             std::int64_t owner_id) override;
    bool EditGroup(std::int64_t id, std::int64_t parent_id, std::string_view name, std::string_view tag,
                   std::int64_t owner_id, std::string_view password, int limited, std::string_view guid) override;
    bool DeleteGroup(std::int64_t id) override;
    std::string GetGroupTag(std::int64_t id) override;
    bool IsGroupTagDuplicated(std::string_view tag) override;
    std::int64_t CreateUser(const std::vector<Proto::Group>& groups, std::string_view name, std::string_view login,
                            std::string_view password, int number, std::uint64_t time_limit, bool grant1, bool grant10,
                            bool grant20, std::string_view guid) override;
    bool EditUser(std::int64_t id, const std::vector<Proto::Group>& groups, std::string_view name,
                  std::string_view login, std::string_view password, int number, std::int64_t time_limit, int grant1,
                  int grant10, int grant20, std::string_view guid, std::string_view avatar, std::string_view position,
                  std::string_view phone, std::string_view email, std::string_view bio, std::string_view birth_date,
                  std::string_view gender, std::string_view digital_footprint, bool has_avatar, bool has_position,
                  bool has_phone, bool has_email, bool has_bio, bool has_birth_date, bool has_gender,
                  bool has_digital_footprint, std::int64_t grants, bool replace_groups) override;
    bool DeleteUser(std::int64_t id) override;
    std::int64_t CreateUserWithProfile(const std::vector<Proto::Group>& groups, std::string_view name,
                                       std::string_view login, std::string_view password, int number,
                                       std::uint64_t time_limit, const UserProfile& profile) override;
    std::int64_t SaveGroupWithMembers(std::int64_t id, std::int64_t parent_id, std::string_view name,
                                      std::string_view tag, std::int64_t owner_id, std::string_view password,
                                      bool limited, const std::set<std::int64_t>* members,
                                      bool& members_failed) override;
    std::int64_t SaveConferenceWithSchedule(std::int64_t id, std::string_view name, std::string_view tag,
                                            std::string_view descr, std::int64_t founder_id, int type, int grants,
                                            std::string_view avatar, const std::vector<ScheduleEntry>* schedule,
                                            std::string& error, bool& schedule_failed) override;
    void RefreshContactLists() override;
    void LoadUsersList(std::string_view text) override;
    void ChangeUserSetting(std::string_view key, std::string_view value) override;
    std::int64_t SaveConference(std::int64_t id, std::string_view name, std::string_view tag, std::string_view descr,
                                std::int64_t founder_id, int type, int grants, std::string_view avatar,
                                std::string& error) override;
    bool DeleteConf(std::string_view id) override;
    void ShutdownConf(std::string_view id) override;
    void RefreshConferenceLists() override;
    std::string EditConfMembers(std::string_view conference_id, std::string_view members,
                                std::string_view action) override;
    bool SetConferenceMembers(std::int64_t conference_id, const std::vector<Proto::Member>& members) override;
    bool ReplaceConferenceSchedule(std::int64_t conference_id, const std::vector<ScheduleEntry>& rows) override;
    std::string EditScheduleConf(std::string_view ignored, std::string_view conference_id, std::string_view schedule_id,
                                 std::string_view time, std::string_view monday, std::string_view tuesday,
                                 std::string_view wednesday, std::string_view thursday, std::string_view friday,
                                 std::string_view saturday, std::string_view sunday, std::string_view time_limit,
                                 std::string_view action) override;
    bool GetSecureEnabled() const override;
    bool GetAllowRegisterOnClient() const override;
    bool GetNeedRestart() override;
    void UserUpdate(Session session, const Proto::USER_UPDATE_REQUEST::Command& cmd) override;
    void SSONegotiate(Session session, const Proto::SSO_NEGOTIATE_REQUEST::Command& cmd) override;
    void Logon(Session session, const Proto::CONNECT_REQUEST::Command& cmd) override;
    bool IsAddressBanned(std::string_view client_ip) override;
    void Logout(Session session, bool explicit_logout) override;
    void SetMaxBitrate(Session session, const Proto::SET_MAX_BITRATE::Command& cmd) override;
    void GroupList(Session session) override;
    void SearchContact(Session session, const Proto::SEARCH_CONTACT::Command& cmd) override;
    void ConferencesList(Session session) override;
    void ConnectToConference(Session session, const Proto::CONNECT_TO_CONFERENCE_REQUEST::Command& cmd) override;
    void DisconnectFromConference(Session session) override;
    void GetNewDeviceParams(Session session, const Proto::DEVICE_PARAMS::Command& cmd) override;
    void AddCaptureDevice(Session session, const Proto::DEVICE_CONNECT::Command& cmd) override;
    void DeleteCaptureDevice(Session session, const Proto::DEVICE_DISCONNECT::Command& cmd) override;
    void AddReceiverToTranslation(Session session, const Proto::RENDERER_CONNECT::Command& cmd) override;
    void DeleteReceiverFromTranslation(Session session, const Proto::RENDERER_DISCONNECT::Command& cmd) override;
    void ChangeResolution(Session session, const Proto::RESOLUTION_CHANGE::Command& cmd) override;
    void MicrophoneActive(Session session, const Proto::MICROPHONE_ACTIVE::Command& cmd) override;
    void CallRequest(Session session, const Proto::CALL_REQUEST::Command& cmd) override;
    void CallResponse(Session session, const Proto::CALL_RESPONSE::Command& cmd) override;
    void UpdateContacts(Session session, const Proto::CONTACTS_UPDATE::Command& cmd) override;
    void UpdateGroup(Session session, const Proto::GROUP_UPDATE_REQUEST::Command& cmd) override;
    void UpdateConference(Session session, const Proto::CONFERENCE_UPDATE_REQUEST::Command& cmd) override;
    void CreateTempConference(Session session, const Proto::CREATE_TEMP_CONFERENCE::Command& cmd) override;
    void SendConnectToConference(Session session, const Proto::SEND_CONNECT_TO_CONFERENCE::Command& cmd) override;
    void TurnSpeaker(Session session) override;
    void WantSpeak(Session session, const Proto::WANT_SPEAK::Command& cmd) override;
    void DeclineConferenceInvite(Session session, const Proto::SCHEDULE_CONNECT::Command& cmd) override;
    void DeliveryMessages(Session session, const Proto::DELIVERY_MESSAGES::Command& cmd) override;
    void LoadMessages(Session session, const Proto::LOAD_MESSAGES::Command& cmd) override;
    void LoadBlobs(Session session, const Proto::LOAD_BLOBS::Command& cmd) override;
    void RequestMediaAddresses(Session session) override;
    void WebRTCOffer(Session session, const Proto::WEBRTC_OFFER::Command& cmd) override;
    void WebRTCIceCandidate(Session session, const Proto::WEBRTC_ICE_CANDIDATE::Command& cmd) override;
    void WebRTCRoutes(Session session) override;
    void PushSubscriptionUpdate(Session session, const Proto::PUSH_SUBSCRIPTION_UPDATE::Command& cmd) override;
    void MemberAction(Session session, const Proto::MEMBER_ACTION::Command& cmd) override;
    void CanOpen(Session session, std::string_view bearer_token) override;
    void CanMessage(Session session, std::string_view text) override;
    void CanClose(Session session) override;
    bool HandleClientDiagnosticCommand(Session session, std::string_view text) override;
    std::string GetCanStats() override;
    std::string SubmitCanJob(std::string_view job_json, int* status) override;
    std::string SubmitClientCanJob(std::string_view job_json, std::int64_t client_id, int* status) override;
    std::string CancelCanJob(std::string_view json, int* status) override;
    std::string CancelConferenceCanJob(std::string_view json, std::string_view job_type,
                                       std::string_view conference_tag, int* status) override;
    void WSBinary(Session session, std::string_view frame) override;
    std::string HandleAPI(std::string_view token, int method, int version, std::string_view category,
                          std::string_view body, std::string_view client_ip, int* status) override;
    bool ApiAnswersInline(int method, int version, std::string_view category, bool with_token) const override;
    std::string SessionLoginOfToken(std::string_view token) const override;
    std::vector<std::pair<std::string, std::string>> LogonAddresses() override;
    bool GetAccessTokenIdentity(std::string_view token, std::int64_t& client_id, std::uint32_t& grants,
                                std::string_view scope) const override;
    std::string RefreshAccessToken(std::string_view body, std::string_view client_ip, int* status) override;
    std::string LogoutAccessToken(std::string_view token, std::string_view body, int* status) override;
    bool IssueServiceAccessToken(std::string_view account, std::string& token, std::string& error) const override;
    bool IssueServiceAccessTokenForClient(std::int64_t client_id, std::string_view account,
                                          const std::vector<std::string>& scopes, std::string& token,
                                          std::string& error) const override;
    void RedirectUser(std::string_view login, std::string_view address) override;
    std::string GetServerInfo(bool full) override;
    std::string GetAdminServerSettings() override;
    bool SaveAdminServerSettings(std::string_view json, std::string& error) override;
    bool IsMailEnabled() const override;
    bool QueueEmail(std::string to, std::string subject, std::string text, std::string html,
                    std::string& error, bool reserved = false) override;
    bool SendTestEmail(std::string to, std::string& error) override;
    std::string GetMediaStats() override;
    std::string GetStorageStats() override;
    std::string GetRecordingsArchive() override;
    std::string GetConferenceStatistics() override;
    ReviewResult SubmitConferenceReview(std::int64_t client_id, std::string_view conference_tag, int rating,
                                        std::string_view comment, std::string& error) override;
    std::vector<std::string> GetActiveConferenceTags() override;
    std::string GetActiveConferencesJson() override;
    void GetAPIGroups(std::int64_t parent_id, int depth, std::vector<Proto::Group>& out) const override;
    void CheckUpdates() override;
    bool Run() override;

    // Steps of the start and stop that belong to other subsystems.
    void GarbageCollectStoredContent();
    bool RepairRecordingArtifactStorageScopes();
    bool FirstRunActions();
    bool LoadStart();
    // The one-time passes over what chat messages shared; false when one could not finish.
    bool BackfillStoredContentMessageAccess();
    void SendUninstalled();
    bool CheckConferenceUpdateRights(std::int64_t user_id, const Proto::CONFERENCE_UPDATE_REQUEST::Command& cmd) const;
    // Observer of the CAN node service.
    void IndexRecordingArtifactFromCanEvent(std::string event_json);

private:
    // The partner integration hears again of the recordings indexed lately, so that one whose
    // "recording.ready" never reached its queue (a crash between the two, a busy database) gets it.
    void CatchUpRecordingReady();
    // The files of the folder an older release wrote, migrated as copies and put in place
    // together (Stores::FolderUpgrade); false (logged critical) when that fails.
    bool UpgradeDatabases(const std::vector<FolderDatabase>& databases);

    // The lock on the data folder, taken by Run before it reads or writes a file and held for the
    // hub's life: a second server on the folder is refused. Goes after the upgrade, whose undoing
    // it covers.
    std::unique_ptr<Stores::FolderLock> folder_lock_;
    // The upgrade of the folder's databases under way, made by Run. The first member after the
    // lock, so the last but it to go: a start that failed after the upgraded files went in place puts back the files they
    // replaced once every other member, and every connection of theirs, is gone.
    std::unique_ptr<Stores::FolderUpgrade> upgrade_;
    // Services, built in this order and destroyed in reverse; the WebSocket-media server is the
    // last member (media over WebSocket).
    HubContext ctx_;
    std::unique_ptr<SSPIManager> sspi_;
    std::unique_ptr<IMManager> im_;
    std::unique_ptr<BlobManager> blobs_;
    std::unique_ptr<CanManager> can_;
    std::unique_ptr<MailSender> mail_;
    std::unique_ptr<PushNotificationSender> push_;
    std::unique_ptr<ConferenceStatistics> stats_;
    std::unique_ptr<Integration::IntegrationManager> integration_;
    std::unique_ptr<MailEndpoints> mail_routes_;  // made once the database paths are known
    std::unique_ptr<API> api_;
    std::unique_ptr<WorkTimer> timer_;
    std::unique_ptr<WebRTCServer> webrtc_;
    std::unique_ptr<Security::Fail2Ban> fail2ban_;
    std::unique_ptr<Storage::Store> store_;
    std::unique_ptr<StoredContentArea> content_;
    std::unique_ptr<WebFiles> web_;
    // Made by Run once the database paths are known; the update check runs on its own thread.
    std::unique_ptr<UpdateReports> updates_;
    std::unique_ptr<BackgroundRun> update_check_;
    // The hub's side of the worker nodes: job submission, client diagnostics, recording artefacts.
    std::unique_ptr<NodeJobs> jobs_;
    std::unique_ptr<RecordingArtifacts> recordings_;

    std::atomic<bool> updates_available_{false};
    std::atomic<bool> restart_requested_{false};

    // --- start-up load and accounts ---

    std::unique_ptr<LastSeenRecorder> last_seen_;

    // Which SSRCs and devices the relay has given each session (shared by the areas that wire
    // media).
    MediaLedger media_ledger_;

    // --- areas (built from the context after the services they name) ---
    std::unique_ptr<MediaRouting> routing_;
    // The conferences: the lists and the shared pieces first, then the classes that run the
    // conference commands, each holding the pieces it uses.
    std::unique_ptr<ConferenceLists> conference_lists_;
    std::unique_ptr<MemberStates> member_states_;
    std::unique_ptr<ConferenceMembership> membership_;
    std::unique_ptr<AttendanceRecords> attendance_;
    std::unique_ptr<MediaAnnouncements> announcements_;
    std::unique_ptr<ConferenceJoin> join_;
    std::unique_ptr<ConferenceDevices> devices_;
    std::unique_ptr<MemberActions> member_actions_;
    std::unique_ptr<Calls> calls_;
    std::unique_ptr<Speakers> speakers_;
    std::unique_ptr<Invitations> invitations_;
    std::unique_ptr<ConferenceAdmin> conference_admin_;
    std::unique_ptr<LogonSessions> logon_;
    std::unique_ptr<AdminFigures> admin_;
    std::unique_ptr<GroupDirectory> groups_;
    std::unique_ptr<ContactDirectory> directory_;
    std::unique_ptr<AccountsArea> accounts_;
    std::unique_ptr<ServerSettingsArea> settings_;
    std::unique_ptr<ChatArea> chat_;

    // --- media over WebSocket ---
    // Declared last: built after the translator pool and the registries it asks, and destroyed
    // first, so no relay socket outlives them.
    std::unique_ptr<WSMediaRelay> wsm_;
};


}  // namespace Processor
