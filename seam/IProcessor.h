#pragma once
// The hub interface: the only way the front end, the administration API and the partner
// integration reach the hub. Processor::Processor (hub/Processor.h) is its one implementation.
// The operations keep this order; client-command operations take the peer first and the parsed
// command second and answer through the session.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "seam/ConferenceReview.h"

class IWSSession;

namespace Proto {
class Group;
class Member;
}  // namespace Proto
namespace Proto::USER_UPDATE_REQUEST { class Command; }
namespace Proto::SSO_NEGOTIATE_REQUEST { class Command; }
namespace Proto::CONNECT_REQUEST { class Command; }
namespace Proto::SET_MAX_BITRATE { class Command; }
namespace Proto::SEARCH_CONTACT { class Command; }
namespace Proto::CONNECT_TO_CONFERENCE_REQUEST { class Command; }
namespace Proto::DEVICE_PARAMS { class Command; }
namespace Proto::DEVICE_CONNECT { class Command; }
namespace Proto::DEVICE_DISCONNECT { class Command; }
namespace Proto::RENDERER_CONNECT { class Command; }
namespace Proto::RENDERER_DISCONNECT { class Command; }
namespace Proto::RESOLUTION_CHANGE { class Command; }
namespace Proto::MICROPHONE_ACTIVE { class Command; }
namespace Proto::CALL_REQUEST { class Command; }
namespace Proto::CALL_RESPONSE { class Command; }
namespace Proto::CONTACTS_UPDATE { class Command; }
namespace Proto::GROUP_UPDATE_REQUEST { class Command; }
namespace Proto::CONFERENCE_UPDATE_REQUEST { class Command; }
namespace Proto::CREATE_TEMP_CONFERENCE { class Command; }
namespace Proto::SEND_CONNECT_TO_CONFERENCE { class Command; }
namespace Proto::WANT_SPEAK { class Command; }
namespace Proto::SCHEDULE_CONNECT { class Command; }
namespace Proto::DELIVERY_MESSAGES { class Command; }
namespace Proto::LOAD_MESSAGES { class Command; }
namespace Proto::LOAD_BLOBS { class Command; }
namespace Proto::WEBRTC_OFFER { class Command; }
namespace Proto::WEBRTC_ICE_CANDIDATE { class Command; }
namespace Proto::PUSH_SUBSCRIPTION_UPDATE { class Command; }
namespace Proto::MEMBER_ACTION { class Command; }

namespace Processor {

struct StaticContent;
struct StoredContent;
struct StorageUpload;
struct StorageError;

// One row of a conference's schedule as the administration writes it: the start (Unix seconds,
// or seconds after midnight for a weekly row), the weekdays (bit 0 Sunday; 0: a single meeting)
// and the length in seconds (0: open-ended).
struct ScheduleEntry {
    std::int64_t time = 0;
    std::uint32_t week_days = 0;
    std::int64_t duration = 0;
};

// What an administrator's creation of an account stores besides the account itself: the full
// rights mask and the eight profile texts (as given; the hub escapes them as an edit does).
struct UserProfile {
    std::uint32_t grants = 0;
    std::string avatar, position, phone, email, bio, birth_date, gender, digital_footprint;
};

class IProcessor {
public:
    using Session = std::shared_ptr<IWSSession>;

    // Web files, downloads and the root-CA pages.
    virtual std::string GetDataFromFile(const std::string& path) = 0;
    virtual StaticContent GetStaticContent(std::string_view path) const = 0;

    // Stored content. `address` is the caller's, the forwarded one behind a trusted proxy (what it
    // reserves of the disk is counted by it).
    virtual StoredContent GetStoredContent(std::string_view token, std::string_view id,
                                           std::string_view range) const = 0;
    virtual bool CreateStoredContent(std::string_view token, std::string_view data, std::string_view content_type,
                                     std::string& id, StorageError& error, std::string_view address) = 0;
    virtual bool StoreContent(std::string_view token, std::string_view id, std::string_view data,
                              std::string_view content_type, StorageError& error, std::string_view address) = 0;
    virtual StorageUpload StartStoredContentUpload(std::string_view token, std::string_view content_type,
                                                   std::string_view filename, std::uint64_t total_size,
                                                   std::string_view scope, std::string_view address) = 0;
    virtual StorageUpload AppendStoredContentUpload(std::string_view token, std::string_view upload_id,
                                                    std::uint64_t offset, std::string_view chunk,
                                                    std::string_view address) = 0;
    virtual StorageUpload CompleteStoredContentUpload(std::string_view token, std::string_view upload_id) = 0;

    virtual std::string GetBinFile(std::string_view name) const = 0;
    virtual std::string GetDocFile(std::string_view name) const = 0;
    virtual std::string GetPkiPage() const = 0;
    virtual std::string GetPkiRootCA() const = 0;

    // Directory administration.
    virtual std::int64_t CreateGroup(std::int64_t parent_id, std::string_view name, std::string_view tag,
                                     std::string_view password, bool limited, std::string_view guid,
                                     std::int64_t owner_id) = 0;
    // The edits and deletions tell whether they were stored (a failure is logged by the hub).
    // EditGroup: limited other than 0 and -1 sets the flag, and nothing clears it; a parent id or
    // owner id below 0 (owner 0 too) and an empty name, tag, password or guid keep what is stored.
    virtual bool EditGroup(std::int64_t id, std::int64_t parent_id, std::string_view name, std::string_view tag,
                           std::int64_t owner_id, std::string_view password, int limited,
                           std::string_view guid) = 0;
    virtual bool DeleteGroup(std::int64_t id) = 0;
    virtual std::string GetGroupTag(std::int64_t id) = 0;
    virtual bool IsGroupTagDuplicated(std::string_view tag) = 0;
    virtual std::int64_t CreateUser(const std::vector<Proto::Group>& groups, std::string_view name,
                                    std::string_view login, std::string_view password, int number,
                                    std::uint64_t time_limit, bool grant1, bool grant10, bool grant20,
                                    std::string_view guid) = 0;
    virtual bool EditUser(std::int64_t id, const std::vector<Proto::Group>& groups, std::string_view name,
                          std::string_view login, std::string_view password, int number, std::int64_t time_limit,
                          int grant1, int grant10, int grant20, std::string_view guid, std::string_view avatar,
                          std::string_view position, std::string_view phone, std::string_view email,
                          std::string_view bio, std::string_view birth_date, std::string_view gender,
                          std::string_view digital_footprint, bool has_avatar, bool has_position, bool has_phone,
                          bool has_email, bool has_bio, bool has_birth_date, bool has_gender,
                          bool has_digital_footprint, std::int64_t grants, bool replace_groups) = 0;
    virtual bool DeleteUser(std::int64_t id) = 0;
    // The administration panel's saves: each writes its record and what comes with it in one
    // transaction, record first; nothing is stored when either part fails.
    // A new account with its profile: the new id, -1 when nothing was stored.
    virtual std::int64_t CreateUserWithProfile(const std::vector<Proto::Group>& groups, std::string_view name,
                                               std::string_view login, std::string_view password, int number,
                                               std::uint64_t time_limit, const UserProfile& profile) = 0;
    // Creates (id 0) or changes a group and, when `members` is given, makes it the group's complete
    // set of members. The group's id, -1 when nothing was stored (`members_failed` tells whether
    // the member part failed the write).
    virtual std::int64_t SaveGroupWithMembers(std::int64_t id, std::int64_t parent_id, std::string_view name,
                                              std::string_view tag, std::int64_t owner_id, std::string_view password,
                                              bool limited, const std::set<std::int64_t>* members,
                                              bool& members_failed) = 0;
    // SaveConference with the conference's whole schedule replaced by `schedule` when given; 0
    // with the reason in `error` when nothing was stored (`schedule_failed` tells whether the
    // schedule part failed the write).
    virtual std::int64_t SaveConferenceWithSchedule(std::int64_t id, std::string_view name, std::string_view tag,
                                                    std::string_view descr, std::int64_t founder_id, int type,
                                                    int grants, std::string_view avatar,
                                                    const std::vector<ScheduleEntry>* schedule, std::string& error,
                                                    bool& schedule_failed) = 0;
    virtual void RefreshContactLists() = 0;
    virtual void LoadUsersList(std::string_view text) = 0;
    virtual void ChangeUserSetting(std::string_view key, std::string_view value) = 0;
    virtual std::int64_t SaveConference(std::int64_t id, std::string_view name, std::string_view tag,
                                        std::string_view descr, std::int64_t founder_id, int type, int grants,
                                        std::string_view avatar, std::string& error) = 0;
    // False when the stored conference could not be changed.
    virtual bool DeleteConf(std::string_view id) = 0;
    virtual void ShutdownConf(std::string_view id) = 0;
    virtual void RefreshConferenceLists() = 0;
    virtual std::string EditConfMembers(std::string_view conference_id, std::string_view members,
                                        std::string_view action) = 0;
    virtual bool SetConferenceMembers(std::int64_t conference_id, const std::vector<Proto::Member>& members) = 0;
    // Replaces the conference's whole schedule in one write; false when nothing was changed.
    virtual bool ReplaceConferenceSchedule(std::int64_t conference_id, const std::vector<ScheduleEntry>& rows) = 0;
    virtual std::string EditScheduleConf(std::string_view ignored, std::string_view conference_id,
                                         std::string_view schedule_id, std::string_view time,
                                         std::string_view monday, std::string_view tuesday,
                                         std::string_view wednesday, std::string_view thursday,
                                         std::string_view friday, std::string_view saturday,
                                         std::string_view sunday, std::string_view time_limit,
                                         std::string_view action) = 0;

    virtual bool GetSecureEnabled() const = 0;
    virtual bool GetAllowRegisterOnClient() const = 0;
    // True once per restart request (the request is cleared); called by the service loop only.
    virtual bool GetNeedRestart() = 0;

    // Client commands.
    virtual void UserUpdate(Session session, const Proto::USER_UPDATE_REQUEST::Command& cmd) = 0;
    virtual void SSONegotiate(Session session, const Proto::SSO_NEGOTIATE_REQUEST::Command& cmd) = 0;
    virtual void Logon(Session session, const Proto::CONNECT_REQUEST::Command& cmd) = 0;
    // Whether the ban list holds the client address for the client application's password logons
    // (a ban that has not lifted; from memory; any thread).
    virtual bool IsAddressBanned(std::string_view client_ip) = 0;
    // explicit: the client said "disconnect"; false when the connection ended.
    virtual void Logout(Session session, bool explicit_logout) = 0;
    virtual void SetMaxBitrate(Session session, const Proto::SET_MAX_BITRATE::Command& cmd) = 0;
    virtual void GroupList(Session session) = 0;
    virtual void SearchContact(Session session, const Proto::SEARCH_CONTACT::Command& cmd) = 0;
    virtual void ConferencesList(Session session) = 0;
    virtual void ConnectToConference(Session session, const Proto::CONNECT_TO_CONFERENCE_REQUEST::Command& cmd) = 0;
    virtual void DisconnectFromConference(Session session) = 0;
    virtual void GetNewDeviceParams(Session session, const Proto::DEVICE_PARAMS::Command& cmd) = 0;
    virtual void AddCaptureDevice(Session session, const Proto::DEVICE_CONNECT::Command& cmd) = 0;
    virtual void DeleteCaptureDevice(Session session, const Proto::DEVICE_DISCONNECT::Command& cmd) = 0;
    virtual void AddReceiverToTranslation(Session session, const Proto::RENDERER_CONNECT::Command& cmd) = 0;
    virtual void DeleteReceiverFromTranslation(Session session, const Proto::RENDERER_DISCONNECT::Command& cmd) = 0;
    virtual void ChangeResolution(Session session, const Proto::RESOLUTION_CHANGE::Command& cmd) = 0;
    virtual void MicrophoneActive(Session session, const Proto::MICROPHONE_ACTIVE::Command& cmd) = 0;
    virtual void CallRequest(Session session, const Proto::CALL_REQUEST::Command& cmd) = 0;
    virtual void CallResponse(Session session, const Proto::CALL_RESPONSE::Command& cmd) = 0;
    virtual void UpdateContacts(Session session, const Proto::CONTACTS_UPDATE::Command& cmd) = 0;
    virtual void UpdateGroup(Session session, const Proto::GROUP_UPDATE_REQUEST::Command& cmd) = 0;
    virtual void UpdateConference(Session session, const Proto::CONFERENCE_UPDATE_REQUEST::Command& cmd) = 0;
    virtual void CreateTempConference(Session session, const Proto::CREATE_TEMP_CONFERENCE::Command& cmd) = 0;
    virtual void SendConnectToConference(Session session, const Proto::SEND_CONNECT_TO_CONFERENCE::Command& cmd) = 0;
    virtual void TurnSpeaker(Session session) = 0;
    virtual void WantSpeak(Session session, const Proto::WANT_SPEAK::Command& cmd) = 0;
    virtual void DeclineConferenceInvite(Session session, const Proto::SCHEDULE_CONNECT::Command& cmd) = 0;
    virtual void DeliveryMessages(Session session, const Proto::DELIVERY_MESSAGES::Command& cmd) = 0;
    virtual void LoadMessages(Session session, const Proto::LOAD_MESSAGES::Command& cmd) = 0;
    virtual void LoadBlobs(Session session, const Proto::LOAD_BLOBS::Command& cmd) = 0;
    virtual void RequestMediaAddresses(Session session) = 0;
    virtual void WebRTCOffer(Session session, const Proto::WEBRTC_OFFER::Command& cmd) = 0;
    virtual void WebRTCIceCandidate(Session session, const Proto::WEBRTC_ICE_CANDIDATE::Command& cmd) = 0;
    virtual void WebRTCRoutes(Session session) = 0;
    virtual void PushSubscriptionUpdate(Session session, const Proto::PUSH_SUBSCRIPTION_UPDATE::Command& cmd) = 0;
    virtual void MemberAction(Session session, const Proto::MEMBER_ACTION::Command& cmd) = 0;

    // Worker nodes ("/can") and the client's diagnostic channel.
    virtual void CanOpen(Session session, std::string_view bearer_token) = 0;
    virtual void CanMessage(Session session, std::string_view text) = 0;
    virtual void CanClose(Session session) = 0;
    virtual bool HandleClientDiagnosticCommand(Session session, std::string_view text) = 0;
    virtual std::string GetCanStats() = 0;
    virtual std::string SubmitCanJob(std::string_view job_json, int* status) = 0;
    // SubmitCanJob for a job that a client's request makes: it counts against that client's share
    // of the queue, as the jobs of his diagnostics do.
    virtual std::string SubmitClientCanJob(std::string_view job_json, std::int64_t client_id, int* status) = 0;
    virtual std::string CancelCanJob(std::string_view json, int* status) = 0;
    // CancelCanJob for a job of `job_type` whose payload names `conference_tag` only: any other
    // job is answered as one that does not exist.
    virtual std::string CancelConferenceCanJob(std::string_view json, std::string_view job_type,
                                               std::string_view conference_tag, int* status) = 0;

    // A binary WebSocket message of a client (media or blob frame).
    virtual void WSBinary(Session session, std::string_view frame) = 0;

    // Administration and integration API; method in Beast's verb numbers (GET 2, POST 4);
    // `client_ip`: the client's address, the forwarded one behind a trusted proxy (empty when
    // unknown).
    virtual std::string HandleAPI(std::string_view token, int method, int version, std::string_view category,
                                  std::string_view body, std::string_view client_ip, int* status) = 0;
    // Whether HandleAPI answers this request from memory alone (no database, hash or file), so
    // that the front end may answer it on its I/O thread.
    virtual bool ApiAnswersInline(int method, int version, std::string_view category, bool with_token) const = 0;

    // Tokens.
    // The login of the live session that carries the access token, empty when none does: the
    // account a request presenting it counts under in the line it waits in. From memory alone
    // (the front end asks on its I/O threads).
    virtual std::string SessionLoginOfToken(std::string_view token) const
    {
        (void)token;
        return {};
    }
    // The addresses (as shares count them, Common::LimitKey) accounts logged on from lately, by
    // login, the least recent first, as stored: the front end's memory of logons starts with them.
    virtual std::vector<std::pair<std::string, std::string>> LogonAddresses() { return {}; }
    virtual bool GetAccessTokenIdentity(std::string_view token, std::int64_t& client_id, std::uint32_t& grants,
                                        std::string_view scope) const = 0;
    // `client_ip`: the client's address, which the ban list counts an unknown refresh token against;
    // a valid refresh token is exchanged whatever its ban, a refused one from a banned address is
    // answered 403 "Banned".
    virtual std::string RefreshAccessToken(std::string_view body, std::string_view client_ip, int* status) = 0;
    virtual std::string LogoutAccessToken(std::string_view token, std::string_view body, int* status) = 0;
    virtual bool IssueServiceAccessToken(std::string_view account, std::string& token, std::string& error) const = 0;
    virtual bool IssueServiceAccessTokenForClient(std::int64_t client_id, std::string_view account,
                                                  const std::vector<std::string>& scopes, std::string& token,
                                                  std::string& error) const = 0;

    // Server administration.
    virtual void RedirectUser(std::string_view login, std::string_view address) = 0;
    virtual std::string GetServerInfo(bool full) = 0;
    virtual std::string GetAdminServerSettings() = 0;
    virtual bool SaveAdminServerSettings(std::string_view json, std::string& error) = 0;
    virtual bool IsMailEnabled() const = 0;
    // `reserved`: the mail may take the room of the queue kept for password resets.
    virtual bool QueueEmail(std::string to, std::string subject, std::string text, std::string html,
                            std::string& error, bool reserved = false) = 0;
    virtual bool SendTestEmail(std::string to, std::string& error) = 0;
    virtual std::string GetMediaStats() = 0;
    virtual std::string GetStorageStats() = 0;
    virtual std::string GetRecordingsArchive() = 0;
    virtual std::string GetConferenceStatistics() = 0;
    // The reason in `error` when it is not saved.
    virtual ReviewResult SubmitConferenceReview(std::int64_t client_id, std::string_view conference_tag, int rating,
                                                std::string_view comment, std::string& error) = 0;
    virtual std::vector<std::string> GetActiveConferenceTags() = 0;
    virtual std::string GetActiveConferencesJson() = 0;
    virtual void GetAPIGroups(std::int64_t parent_id, int depth, std::vector<Proto::Group>& out) const = 0;
    virtual void CheckUpdates() = 0;

    // Starts the hub once after construction; false: it cannot run.
    virtual bool Run() = 0;

    virtual ~IProcessor() = default;
};

}  // namespace Processor
