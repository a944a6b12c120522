/*
 * Gives tests a concrete class to put behind the HTTP front end without any database, media or
 * mail service. Calls made through the interface arrive by virtual dispatch: a derived class
 * answers the few it overrides and the rest end in the stubs here. The stubs hold no state and do
 * not look at their arguments, so they may be called in any order. Arguments passed by reference
 * or pointer are left as they were, which means a caller reads back whatever it stored there
 * beforehand. The results are not uniformly false or zero: some calls report success, some return
 * -1, and one returns a named refusal.
 */
#pragma once
// A hub that does nothing: every operation returns its empty answer. Tests derive from it and
// override what they observe.
#include <string>
#include <vector>

#include "seam/IProcessor.h"
#include "seam/StaticContent.h"
#include "seam/StorageUpload.h"
#include "seam/StoredContent.h"
#include "protocol/Group.h"
#include "protocol/Member.h"

namespace zvtest {

// Parameters are unnamed because no stub reads them, and each method is marked override, so a
// signature that changes in the interface stops this class from compiling instead of quietly
// leaving a second, unrelated overload. The class is not final, since the tests work by deriving
// from it.
class NullProcessor : public Processor::IProcessor {
public:
    using StaticContent = Processor::StaticContent;
    using StoredContent = Processor::StoredContent;
    using StorageUpload = Processor::StorageUpload;

    std::string GetDataFromFile(const std::string&) override { return {}; }
    // The braces value-initialise the result, so its strings are empty rather than unset. The
    // method is const, and so must an override be; a test that counts or records calls from it
    // needs mutable fields, as BigFiles and FakeHub have.
    StaticContent GetStaticContent(std::string_view) const override { return {}; }
    StoredContent GetStoredContent(std::string_view, std::string_view, std::string_view) const override { return {}; }
    // False comes back with neither the string nor the StorageError written. A test that expects a
    // particular error after the failure has to override this and set it.
    bool CreateStoredContent(std::string_view, std::string_view, std::string_view, std::string&,
                             Processor::StorageError&, std::string_view) override
    {
        return false;
    }
    bool StoreContent(std::string_view, std::string_view, std::string_view, std::string_view,
                      Processor::StorageError&, std::string_view) override
    {
        return false;
    }
    // The start, append and complete steps share nothing here: each returns a fresh
    // value-initialised StorageUpload, so an append does not see the offset or size given to an
    // earlier call.
    StorageUpload StartStoredContentUpload(std::string_view, std::string_view, std::string_view, std::uint64_t,
                                           std::string_view, std::string_view) override
    {
        return {};
    }
    StorageUpload AppendStoredContentUpload(std::string_view, std::string_view, std::uint64_t,
                                            std::string_view, std::string_view) override
    {
        return {};
    }
    StorageUpload CompleteStoredContentUpload(std::string_view, std::string_view) override { return {}; }
    std::string GetBinFile(std::string_view) const override { return {}; }
    std::string GetDocFile(std::string_view) const override { return {}; }
    std::string GetPkiPage() const override { return {}; }
    std::string GetPkiRootCA() const override { return {}; }
    // Returns 0 as the id, while SaveGroupWithMembers below returns -1. A test that depends on how
    // a failed creation looks should override the exact method its path calls.
    std::int64_t CreateGroup(std::int64_t, std::string_view, std::string_view, std::string_view, bool, std::string_view,
                             std::int64_t) override
    {
        return 0;
    }
    bool EditGroup(std::int64_t, std::int64_t, std::string_view, std::string_view, std::int64_t, std::string_view, int,
                   std::string_view) override
    {
        return false;
    }
    bool DeleteGroup(std::int64_t) override { return false; }
    std::string GetGroupTag(std::int64_t) override { return {}; }
    bool IsGroupTagDuplicated(std::string_view) override { return false; }
    // Like CreateGroup this yields 0, whereas the variant that takes a profile yields -1, so the
    // two ways of creating a user do not look alike to a caller.
    std::int64_t CreateUser(const std::vector<Proto::Group>&, std::string_view, std::string_view, std::string_view, int,
                            std::uint64_t, bool, bool, bool, std::string_view) override
    {
        return 0;
    }
    bool EditUser(std::int64_t, const std::vector<Proto::Group>&, std::string_view, std::string_view, std::string_view,
                  int, std::int64_t, int, int, int, std::string_view, std::string_view, std::string_view,
                  std::string_view, std::string_view, std::string_view, std::string_view, std::string_view,
                  std::string_view, bool, bool, bool, bool, bool, bool, bool, bool, std::int64_t, bool) override
    {
        return false;
    }
    bool DeleteUser(std::int64_t) override { return false; }
    std::int64_t CreateUserWithProfile(const std::vector<Proto::Group>&, std::string_view, std::string_view,
                                       std::string_view, int, std::uint64_t, const Processor::UserProfile&) override
    {
        return -1;
    }
    // The member set is a pointer and is never dereferenced, so null is accepted here. The bool
    // reference keeps the caller's value even though the result is -1.
    std::int64_t SaveGroupWithMembers(std::int64_t, std::int64_t, std::string_view, std::string_view, std::int64_t,
                                      std::string_view, bool, const std::set<std::int64_t>*, bool&) override
    {
        return -1;
    }
    // Answers 0 and not -1 as the group save does, and leaves both the string and the bool
    // reference unwritten.
    std::int64_t SaveConferenceWithSchedule(std::int64_t, std::string_view, std::string_view, std::string_view,
                                            std::int64_t, int, int, std::string_view,
                                            const std::vector<Processor::ScheduleEntry>*, std::string&,
                                            bool&) override
    {
        return 0;
    }
    void RefreshContactLists() override {}
    void LoadUsersList(std::string_view) override {}
    void ChangeUserSetting(std::string_view, std::string_view) override {}
    std::int64_t SaveConference(std::int64_t, std::string_view, std::string_view, std::string_view, std::int64_t, int,
                                int, std::string_view, std::string&) override
    {
        return 0;
    }
    // Reports success although nothing is deleted, unlike DeleteGroup and DeleteUser, which return
    // false. SetConferenceMembers and ReplaceConferenceSchedule below also return true, so a path
    // through these three carries on as if the change had been made.
    bool DeleteConf(std::string_view) override { return true; }
    void ShutdownConf(std::string_view) override {}
    void RefreshConferenceLists() override {}
    std::string EditConfMembers(std::string_view, std::string_view, std::string_view) override { return {}; }
    bool SetConferenceMembers(std::int64_t, const std::vector<Proto::Member>&) override { return true; }
    bool ReplaceConferenceSchedule(std::int64_t, const std::vector<Processor::ScheduleEntry>&) override { return true; }
    std::string EditScheduleConf(std::string_view, std::string_view, std::string_view, std::string_view,
                                 std::string_view, std::string_view, std::string_view, std::string_view,
                                 std::string_view, std::string_view, std::string_view, std::string_view,
                                 std::string_view) override
    {
        return {};
    }
    bool GetSecureEnabled() const override { return false; }
    bool GetAllowRegisterOnClient() const override { return false; }
    bool GetNeedRestart() override { return false; }
    // From here on, the handlers that take a Session drop the command and send nothing back
    // through the session. A test that waits for a reply must override the handler concerned, or
    // it will wait until its own timeout.
    void UserUpdate(Session, const Proto::USER_UPDATE_REQUEST::Command&) override {}
    void SSONegotiate(Session, const Proto::SSO_NEGOTIATE_REQUEST::Command&) override {}
    void Logon(Session, const Proto::CONNECT_REQUEST::Command&) override {}
    bool IsAddressBanned(std::string_view) override { return false; }
    void Logout(Session, bool) override {}
    void SetMaxBitrate(Session, const Proto::SET_MAX_BITRATE::Command&) override {}
    void GroupList(Session) override {}
    void SearchContact(Session, const Proto::SEARCH_CONTACT::Command&) override {}
    void ConferencesList(Session) override {}
    void ConnectToConference(Session, const Proto::CONNECT_TO_CONFERENCE_REQUEST::Command&) override {}
    void DisconnectFromConference(Session) override {}
    void GetNewDeviceParams(Session, const Proto::DEVICE_PARAMS::Command&) override {}
    void AddCaptureDevice(Session, const Proto::DEVICE_CONNECT::Command&) override {}
    void DeleteCaptureDevice(Session, const Proto::DEVICE_DISCONNECT::Command&) override {}
    void AddReceiverToTranslation(Session, const Proto::RENDERER_CONNECT::Command&) override {}
    void DeleteReceiverFromTranslation(Session, const Proto::RENDERER_DISCONNECT::Command&) override {}
    void ChangeResolution(Session, const Proto::RESOLUTION_CHANGE::Command&) override {}
    void MicrophoneActive(Session, const Proto::MICROPHONE_ACTIVE::Command&) override {}
    void CallRequest(Session, const Proto::CALL_REQUEST::Command&) override {}
    void CallResponse(Session, const Proto::CALL_RESPONSE::Command&) override {}
    void UpdateContacts(Session, const Proto::CONTACTS_UPDATE::Command&) override {}
    void UpdateGroup(Session, const Proto::GROUP_UPDATE_REQUEST::Command&) override {}
    void UpdateConference(Session, const Proto::CONFERENCE_UPDATE_REQUEST::Command&) override {}
    void CreateTempConference(Session, const Proto::CREATE_TEMP_CONFERENCE::Command&) override {}
    void SendConnectToConference(Session, const Proto::SEND_CONNECT_TO_CONFERENCE::Command&) override {}
    void TurnSpeaker(Session) override {}
    void WantSpeak(Session, const Proto::WANT_SPEAK::Command&) override {}
    void DeclineConferenceInvite(Session, const Proto::SCHEDULE_CONNECT::Command&) override {}
    void DeliveryMessages(Session, const Proto::DELIVERY_MESSAGES::Command&) override {}
    void LoadMessages(Session, const Proto::LOAD_MESSAGES::Command&) override {}
    void LoadBlobs(Session, const Proto::LOAD_BLOBS::Command&) override {}
    void RequestMediaAddresses(Session) override {}
    void WebRTCOffer(Session, const Proto::WEBRTC_OFFER::Command&) override {}
    void WebRTCIceCandidate(Session, const Proto::WEBRTC_ICE_CANDIDATE::Command&) override {}
    void WebRTCRoutes(Session) override {}
    void PushSubscriptionUpdate(Session, const Proto::PUSH_SUBSCRIPTION_UPDATE::Command&) override {}
    void MemberAction(Session, const Proto::MEMBER_ACTION::Command&) override {}
    void CanOpen(Session, std::string_view) override {}
    void CanMessage(Session, std::string_view) override {}
    void CanClose(Session) override {}
    bool HandleClientDiagnosticCommand(Session, std::string_view) override { return false; }
    std::string GetCanStats() override { return {}; }
    // The int pointer is not written and not dereferenced, here and in the other calls that take
    // one. Null is therefore accepted, and a caller that passes a variable must give it a value
    // first, or it reads an uninitialised int.
    std::string SubmitCanJob(std::string_view, int*) override { return {}; }
    std::string SubmitClientCanJob(std::string_view, std::int64_t, int*) override { return {}; }
    std::string CancelCanJob(std::string_view, int*) override { return {}; }
    std::string CancelConferenceCanJob(std::string_view, std::string_view, std::string_view, int*) override
    {
        return {};
    }
    void WSBinary(Session, std::string_view) override {}
    // Returns an empty body without setting the status. An override that stands for a real answer
    // has to write through the pointer as well, as FakeHub does with 202.
    std::string HandleAPI(std::string_view, int, int, std::string_view, std::string_view, std::string_view,
                          int*) override
    {
        return {};
    }
    bool ApiAnswersInline(int, int, std::string_view, bool) const override { return false; }
    // Both identity outputs keep their old values, so only the false result tells the caller that
    // there is no identity.
    bool GetAccessTokenIdentity(std::string_view, std::int64_t&, std::uint32_t&, std::string_view) const override
    {
        return false;
    }
    std::string RefreshAccessToken(std::string_view, std::string_view, int*) override { return {}; }
    std::string LogoutAccessToken(std::string_view, std::string_view, int*) override { return {}; }
    bool IssueServiceAccessToken(std::string_view, std::string&, std::string&) const override { return false; }
    bool IssueServiceAccessTokenForClient(std::int64_t, std::string_view, const std::vector<std::string>&, std::string&,
                                          std::string&) const override
    {
        return false;
    }
    void RedirectUser(std::string_view, std::string_view) override {}
    std::string GetServerInfo(bool) override { return {}; }
    std::string GetAdminServerSettings() override { return {}; }
    bool SaveAdminServerSettings(std::string_view, std::string&) override { return false; }
    bool IsMailEnabled() const override { return false; }
    // The default for the last parameter is repeated because default arguments follow the static
    // type of the object: a call made through NullProcessor does not pick up one declared on the
    // interface.
    bool QueueEmail(std::string, std::string, std::string, std::string, std::string&, bool = false) override
    {
        return false;
    }
    bool SendTestEmail(std::string, std::string&) override { return false; }
    std::string GetMediaStats() override { return {}; }
    std::string GetStorageStats() override { return {}; }
    std::string GetRecordingsArchive() override { return {}; }
    std::string GetConferenceStatistics() override { return {}; }
    // The enumerator is spelled out because empty braces would produce whichever enumerator has
    // the value zero, which need not be the refusal.
    Processor::ReviewResult SubmitConferenceReview(std::int64_t, std::string_view, int, std::string_view,
                                                   std::string&) override
    {
        return Processor::ReviewResult::Refused;
    }
    std::vector<std::string> GetActiveConferenceTags() override { return {}; }
    std::string GetActiveConferencesJson() override { return {}; }
    // Groups already in the vector stay there: the stub neither appends nor clears.
    void GetAPIGroups(std::int64_t, int, std::vector<Proto::Group>&) const override {}
    void CheckUpdates() override {}
    // Returns at once with false, so code that treats Run as a blocking loop falls straight
    // through.
    bool Run() override { return false; }
};

}  // namespace zvtest
