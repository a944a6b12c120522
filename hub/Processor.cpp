// The hub's operations that belong to an area: each is a one-line forward to the area that owns it.
#include "hub/Processor.h"

#include <spdlog/spdlog.h>

#include "hub/stores/AccountStore.h"

#include "hub/conference/Calls.h"
#include "hub/conference/ConferenceDevices.h"
#include "hub/conference/ConferenceJoin.h"
#include "hub/conference/Invitations.h"
#include "hub/conference/MemberActions.h"
#include "hub/conference/Speakers.h"
#include "hub/logon/LogonSessions.h"
#include "hub/admin/AdminFigures.h"
#include "hub/directory/Contacts.h"
#include "seam/IWSSession.h"
#include "state/ClientContainer.h"
#include "hub/accounts/AccountsArea.h"
#include "hub/chat/ChatArea.h"
#include "hub/content/WebFiles.h"
#include "hub/directory/Groups.h"
#include "hub/admin/ServerSettingsArea.h"
#include "hub/jobs/NodeJobs.h"
#include "hub/jobs/RecordingArtifacts.h"
#include "hub/routing/MediaRouting.h"
#include "hub/routing/WSMediaRelay.h"
#include "nodes/CanManager.h"
#include "security/Fail2Ban.h"

namespace Processor {

// --- media routing ---

void Processor::RequestMediaAddresses(Session session) { routing_->RequestMediaAddresses(session); }
// The session is passed on without a move, as in the other forwards to routing_.
void Processor::WebRTCOffer(Session session, const Proto::WEBRTC_OFFER::Command& cmd) { routing_->WebRTCOffer(session, cmd); }
void Processor::WebRTCIceCandidate(Session session, const Proto::WEBRTC_ICE_CANDIDATE::Command& cmd) { routing_->WebRTCIceCandidate(session, cmd); }
void Processor::WebRTCRoutes(Session session) { routing_->WebRTCRoutes(session); }
// Binary frames go to wsm_, the one forward of this section that does not use routing_. The
// session is moved into the call, so a statement added after it must not use session any more. The
// frame is a view, so its bytes must stay in place until the call returns.
void Processor::WSBinary(Session session, std::string_view frame) { wsm_->Binary(std::move(session), frame); }

// --- logon and sessions ---

void Processor::Logon(Session session, const Proto::CONNECT_REQUEST::Command& cmd) { logon_->Logon(std::move(session), cmd); }
// explicit_logout is handed through unchanged and decides nothing here, so both kinds of logout
// take the same path into the logon area.
void Processor::Logout(Session session, bool explicit_logout) { logon_->Logout(std::move(session), explicit_logout); }
// The pointer is tested first: without a fail2ban_ object the && stops there and every address
// counts as not banned. Swapping the two operands would call through a null pointer. The check
// asks about the client application interface only.
bool Processor::IsAddressBanned(std::string_view client_ip) { return fail2ban_ && fail2ban_->CheckBanned(client_ip, Security::InterfaceType::ClientApplication); }
void Processor::SSONegotiate(Session session, const Proto::SSO_NEGOTIATE_REQUEST::Command& cmd) { logon_->SSONegotiate(std::move(session), cmd); }
// Read from the shared settings at each call and not kept here, so a changed setting shows in the
// next answer.
bool Processor::GetAllowRegisterOnClient() const { return ctx_.settings.allow_register_on_client; }
// Answered by the client registry and not by logon_, unlike GetAccessTokenIdentity below. A change
// to how tokens are looked up has to consider both routes.
std::string Processor::SessionLoginOfToken(std::string_view token) const { return ctx_.clients.GetLoginByAccessToken(token); }
// Opens an AccountStore on the main database for this one call. An empty result can mean that no
// address is stored or that the read failed; the caller cannot tell them apart, only the error log
// can.
std::vector<std::pair<std::string, std::string>> Processor::LogonAddresses()
{
    auto stored = AccountStore(ctx_.db.main).LogonAddresses();
    if (!stored) {
        ctx_.error_log->error("LogonAddresses :: Can't read the addresses accounts logged on from (path: {0})", ctx_.db.main);
        return {};
    }
    // Returning *stored without the move would copy the whole vector, because the value sits
    // inside an optional and is not itself a local variable. Nothing reads stored afterwards.
    return std::move(*stored);
}
// client_id and grants are results written through the references. This method presets neither, so
// what they hold after false depends on the logon area and on what the caller put there.
bool Processor::GetAccessTokenIdentity(std::string_view token, std::int64_t& client_id, std::uint32_t& grants, std::string_view scope) const { return logon_->GetAccessTokenIdentity(token, client_id, grants, scope); }
// status goes on as it came, null included: nothing here reads it, sets it or tests it. The same
// holds for the other forwards that take a status pointer.
std::string Processor::RefreshAccessToken(std::string_view body, std::string_view client_ip, int* status) { return logon_->RefreshAccessToken(body, client_ip, status); }
std::string Processor::LogoutAccessToken(std::string_view token, std::string_view body, int* status) { return logon_->LogoutAccessToken(token, body, status); }
// Token and error are both outputs and neither is cleared here, so the returned bool is what tells
// a caller which of them to look at.
bool Processor::IssueServiceAccessToken(std::string_view account, std::string& token, std::string& error) const { return logon_->IssueServiceAccessToken(account, token, error); }
// Differs from the call above in naming the client id and a list of scopes as well as the account.
// Both end in the logon area, each in its own method.
bool Processor::IssueServiceAccessTokenForClient(std::int64_t client_id, std::string_view account, const std::vector<std::string>& scopes, std::string& token, std::string& error) const { return logon_->IssueServiceAccessTokenForClient(client_id, account, scopes, token, error); }

// --- conferences: joining and leaving, member actions, calls, speakers, devices, invitations ---

void Processor::ConnectToConference(Session session, const Proto::CONNECT_TO_CONFERENCE_REQUEST::Command& cmd) { join_->ConnectToConference(std::move(session), cmd); }
void Processor::DisconnectFromConference(Session session) { join_->DisconnectFromConference(std::move(session)); }
void Processor::MemberAction(Session session, const Proto::MEMBER_ACTION::Command& cmd) { member_actions_->MemberAction(std::move(session), cmd); }
void Processor::CallRequest(Session session, const Proto::CALL_REQUEST::Command& cmd) { calls_->CallRequest(std::move(session), cmd); }
void Processor::CallResponse(Session session, const Proto::CALL_RESPONSE::Command& cmd) { calls_->CallResponse(std::move(session), cmd); }
void Processor::TurnSpeaker(Session session) { speakers_->TurnSpeaker(std::move(session)); }
void Processor::WantSpeak(Session session, const Proto::WANT_SPEAK::Command& cmd) { speakers_->WantSpeak(std::move(session), cmd); }
// This command and the seven after it, down to MicrophoneActive, go to the same devices_ object,
// so capture devices, receivers, resolution and bitrate are handled in one area.
void Processor::SetMaxBitrate(Session session, const Proto::SET_MAX_BITRATE::Command& cmd) { devices_->SetMaxBitrate(std::move(session), cmd); }
void Processor::GetNewDeviceParams(Session session, const Proto::DEVICE_PARAMS::Command& cmd) { devices_->GetNewDeviceParams(std::move(session), cmd); }
void Processor::AddCaptureDevice(Session session, const Proto::DEVICE_CONNECT::Command& cmd) { devices_->AddCaptureDevice(std::move(session), cmd); }
void Processor::DeleteCaptureDevice(Session session, const Proto::DEVICE_DISCONNECT::Command& cmd) { devices_->DeleteCaptureDevice(std::move(session), cmd); }
void Processor::AddReceiverToTranslation(Session session, const Proto::RENDERER_CONNECT::Command& cmd) { devices_->AddReceiverToTranslation(std::move(session), cmd); }
void Processor::DeleteReceiverFromTranslation(Session session, const Proto::RENDERER_DISCONNECT::Command& cmd) { devices_->DeleteReceiverFromTranslation(std::move(session), cmd); }
void Processor::ChangeResolution(Session session, const Proto::RESOLUTION_CHANGE::Command& cmd) { devices_->ChangeResolution(std::move(session), cmd); }
void Processor::MicrophoneActive(Session session, const Proto::MICROPHONE_ACTIVE::Command& cmd) { devices_->MicrophoneActive(std::move(session), cmd); }
void Processor::CreateTempConference(Session session, const Proto::CREATE_TEMP_CONFERENCE::Command& cmd) { invitations_->CreateTempConference(std::move(session), cmd); }
void Processor::SendConnectToConference(Session session, const Proto::SEND_CONNECT_TO_CONFERENCE::Command& cmd) { invitations_->SendConnectToConference(std::move(session), cmd); }
// Declining takes a SCHEDULE_CONNECT command: the message is not named after the method, so look
// for both names when following an invitation through the program.
void Processor::DeclineConferenceInvite(Session session, const Proto::SCHEDULE_CONNECT::Command& cmd) { invitations_->DeclineConferenceInvite(std::move(session), cmd); }

// --- chat ---

void Processor::DeliveryMessages(Session session, const Proto::DELIVERY_MESSAGES::Command& cmd) { chat_->DeliveryMessages(session, cmd); }
// The chat forwards keep their session instead of moving it, as the routing ones do.
void Processor::LoadMessages(Session session, const Proto::LOAD_MESSAGES::Command& cmd) { chat_->LoadMessages(session, cmd); }
void Processor::LoadBlobs(Session session, const Proto::LOAD_BLOBS::Command& cmd) { chat_->LoadBlobs(session, cmd); }
void Processor::PushSubscriptionUpdate(Session session, const Proto::PUSH_SUBSCRIPTION_UPDATE::Command& cmd) { chat_->PushSubscriptionUpdate(session, cmd); }

// --- accounts ---

std::int64_t Processor::CreateUser(const std::vector<Proto::Group>& groups, std::string_view name, std::string_view login, std::string_view password, int number, std::uint64_t time_limit, bool grant1, bool grant10, bool grant20, std::string_view guid) { return accounts_->CreateUser(groups, name, login, password, number, time_limit, grant1, grant10, grant20, guid); }
// The personal data travels as one UserProfile, where CreateUser takes three grant flags and a
// guid as separate arguments. A field added to the profile needs no change in this line.
std::int64_t Processor::CreateUserWithProfile(const std::vector<Proto::Group>& groups, std::string_view name, std::string_view login, std::string_view password, int number, std::uint64_t time_limit, const UserProfile& profile) { return accounts_->CreateUserWithProfile(groups, name, login, password, number, time_limit, profile); }
// The arguments are matched by position alone. Eight values from avatar to digital_footprint are
// followed by eight has_ flags in the same order, and two swapped neighbours of the same type
// would still compile, so keep the declaration, this line and the area's method in step. The three
// grants are int here but bool in CreateUser, and time_limit is signed here but unsigned there.
bool Processor::EditUser(std::int64_t id, const std::vector<Proto::Group>& groups, std::string_view name, std::string_view login, std::string_view password, int number, std::int64_t time_limit, int grant1, int grant10, int grant20, std::string_view guid, std::string_view avatar, std::string_view position, std::string_view phone, std::string_view email, std::string_view bio, std::string_view birth_date, std::string_view gender, std::string_view digital_footprint, bool has_avatar, bool has_position, bool has_phone, bool has_email, bool has_bio, bool has_birth_date, bool has_gender, bool has_digital_footprint, std::int64_t grants, bool replace_groups) { return accounts_->EditUser(id, groups, name, login, password, number, time_limit, grant1, grant10, grant20, guid, avatar, position, phone, email, bio, birth_date, gender, digital_footprint, has_avatar, has_position, has_phone, has_email, has_bio, has_birth_date, has_gender, has_digital_footprint, grants, replace_groups); }
// A user's edit from a session goes on as one whole command, while EditUser above takes its fields
// one by one; both end in the accounts area.
void Processor::UserUpdate(Session session, const Proto::USER_UPDATE_REQUEST::Command& cmd) { accounts_->UserUpdate(std::move(session), cmd); }

// --- web files ---

std::string Processor::GetDataFromFile(const std::string& path) { return LoadFile(path); }
// This and the four methods below ask the web_ object, whereas GetDataFromFile gives its path
// straight to LoadFile.
StaticContent Processor::GetStaticContent(std::string_view path) const { return web_->GetStaticContent(path); }
std::string Processor::GetBinFile(std::string_view name) const { return web_->GetBinFile(name); }
std::string Processor::GetDocFile(std::string_view name) const { return web_->GetDocFile(name); }
std::string Processor::GetPkiPage() const { return web_->GetPkiPage(); }
std::string Processor::GetPkiRootCA() const { return web_->GetPkiRootCA(); }

// --- administration figures ---

std::string Processor::GetServerInfo(bool full) { return admin_->GetServerInfo(full); }
std::string Processor::GetMediaStats() { return admin_->GetMediaStats(); }
std::string Processor::GetStorageStats() { return admin_->GetStorageStats(); }
std::string Processor::GetRecordingsArchive() { return admin_->GetRecordingsArchive(); }
std::string Processor::GetConferenceStatistics() { return admin_->GetConferenceStatistics(); }
// The outcome is the returned ReviewResult; error is an extra output that is passed through
// without being cleared first.
ReviewResult Processor::SubmitConferenceReview(std::int64_t client_id, std::string_view conference_tag, int rating, std::string_view comment, std::string& error) { return admin_->SubmitConferenceReview(client_id, conference_tag, rating, comment, error); }
std::vector<std::string> Processor::GetActiveConferenceTags() { return admin_->GetActiveConferenceTags(); }
std::string Processor::GetActiveConferencesJson() { return admin_->GetActiveConferencesJson(); }
void Processor::RedirectUser(std::string_view login, std::string_view address) { admin_->RedirectUser(login, address); }

// --- groups ---

// A created or edited group goes to the clients that see it; a deleted one to every client.
std::int64_t Processor::CreateGroup(std::int64_t parent_id, std::string_view name, std::string_view tag, std::string_view password, bool limited, std::string_view guid, std::int64_t owner_id)
{
    // The group is created first, because the lists can be sent only for an id that exists. An id
    // of 0 or less means failure: it is returned as it is and no client hears of it.
    const std::int64_t id = groups_->CreateGroup(parent_id, name, tag, password, limited, guid, owner_id);
    if (id > 0)
        directory_->SendGroupLists(id);
    return id;
}
bool Processor::EditGroup(std::int64_t id, std::int64_t parent_id, std::string_view name, std::string_view tag, std::int64_t owner_id, std::string_view password, int limited, std::string_view guid)
{
    // A refused edit returns before the send, so clients are told only of changes that were made.
    if (!groups_->EditGroup(id, parent_id, name, tag, owner_id, password, limited, guid))
        return false;
    directory_->SendGroupLists(id);
    return true;
}
// Creates a group when id is 0 and edits the group with that id otherwise, handing the member set
// to the groups area in the same call. Returns the group's id, or -1 after a failed edit. members
// is a pointer and goes on unchecked, null included; members_failed is an output filled by the
// groups area and is not preset here.
std::int64_t Processor::SaveGroupWithMembers(std::int64_t id, std::int64_t parent_id, std::string_view name,
                                             std::string_view tag, std::int64_t owner_id, std::string_view password,
                                             bool limited, const std::set<std::int64_t>* members, bool& members_failed)
{
    // Both branches leave their result in id, so one test below serves both. If creation yields
    // 42, id becomes 42; if an edit of 42 fails, id becomes -1. EditGroup takes limited as an int,
    // hence the explicit 1 or 0.
    if (id == 0)
        id = groups_->CreateGroup(parent_id, name, tag, password, limited, "", owner_id, 0, NewGroupId::Sequence, members,
                                  &members_failed);
    else if (!groups_->EditGroup(id, parent_id, name, tag, owner_id, password, limited ? 1 : 0, "", members,
                                 &members_failed))
        id = -1;
    // Creation and editing meet here: 42 is sent to the clients and returned, -1 is only returned.
    if (id > 0)
        directory_->SendGroupLists(id);
    return id;
}
bool Processor::DeleteGroup(std::int64_t id)
{
    // Nothing is sent when the deletion fails, so clients keep the group they still have.
    if (!groups_->DeleteGroup(id))
        return false;
    // Passes 0 and not id, because this send is not limited to the clients that see one particular
    // group.
    directory_->SendGroupLists(0);
    return true;
}
std::string Processor::GetGroupTag(std::int64_t id) { return groups_->GetGroupTag(id); }
bool Processor::IsGroupTagDuplicated(std::string_view tag) { return groups_->IsGroupTagDuplicated(tag); }
// A deleted user's open sessions end with his account.
bool Processor::DeleteUser(std::int64_t id)
{
    // The deletion comes first and decides: if it fails, no one is told and the user's sessions
    // stay open.
    if (!groups_->DeleteUser(id))
        return false;
    // The others are told before the user's own sessions are closed; both steps need only the id,
    // which stays usable after the account is deleted.
    directory_->AnnounceDeletedUser(id);
    logon_->EndUserSessions(id);
    return true;
}

// --- directory ---

void Processor::RefreshContactLists() { directory_->RefreshContactLists(); }
void Processor::LoadUsersList(std::string_view text) { directory_->LoadUsersList(text); }
void Processor::ChangeUserSetting(std::string_view key, std::string_view value) { directory_->ChangeUserSetting(key, value); }
void Processor::GroupList(Session session) { directory_->GroupList(session); }
void Processor::SearchContact(Session session, const Proto::SEARCH_CONTACT::Command& cmd) { directory_->SearchContact(session, cmd); }
void Processor::UpdateContacts(Session session, const Proto::CONTACTS_UPDATE::Command& cmd) { directory_->UpdateContacts(session, cmd); }
void Processor::UpdateGroup(Session session, const Proto::GROUP_UPDATE_REQUEST::Command& cmd) { directory_->UpdateGroup(session, cmd); }
// The depth argument is accepted but not passed on, so its value does not change the result. The
// groups come back through out, which is not cleared here.
void Processor::GetAPIGroups(std::int64_t parent_id, int /*depth*/, std::vector<Proto::Group>& out) const { directory_->GetAPIGroups(parent_id, out); }
// --- server settings ---

std::string Processor::GetAdminServerSettings() { return settings_->Document(); }
// The settings area takes the JSON text as received, with no parsing on the way; error is its
// output for a save that returns false.
bool Processor::SaveAdminServerSettings(std::string_view json, std::string& error) { return settings_->Save(json, error); }
// --- worker nodes and jobs ---

void Processor::CanOpen(Session session, std::string_view bearer_token) { can_->Open(std::move(session), bearer_token); }
// Open, Message and Close of a worker connection all go to the same can_ object, each with the
// session that identifies the connection.
void Processor::CanMessage(Session session, std::string_view text) { can_->Message(std::move(session), text); }
void Processor::CanClose(Session session) { can_->Close(std::move(session)); }
// Goes to jobs_ although it arrives on a client session; the returned bool is the area's answer,
// unchanged.
bool Processor::HandleClientDiagnosticCommand(Session session, std::string_view text) { return jobs_->HandleClientDiagnosticCommand(session, text); }
std::string Processor::GetCanStats() { return can_->StatsJson(); }
// Leaves out the client id, so the default of the area's last parameter applies. That is the only
// difference from the client variant below.
std::string Processor::SubmitCanJob(std::string_view job_json, int* status) { return jobs_->SubmitCanJob(job_json, status); }
// The order changes on the way: client_id comes before status here but after it in the call to
// jobs_.
std::string Processor::SubmitClientCanJob(std::string_view job_json, std::int64_t client_id, int* status) { return jobs_->SubmitCanJob(job_json, status, client_id); }
// Cancelling goes straight to can_, while submitting goes through jobs_.
std::string Processor::CancelCanJob(std::string_view json, int* status) { return can_->CancelJobJson(json, status); }
// Uses the same CancelJobJson as above, with the job type and conference tag added. They follow
// status in that call but precede it here, so take care when changing either signature.
std::string Processor::CancelConferenceCanJob(std::string_view json, std::string_view job_type, std::string_view conference_tag, int* status) { return can_->CancelJobJson(json, status, job_type, conference_tag); }
bool Processor::RepairRecordingArtifactStorageScopes() { return recordings_->RepairStorageScopes(); }
// Returns nothing, so the caller does not learn from this call whether the event was indexed.
void Processor::IndexRecordingArtifactFromCanEvent(std::string event_json) { recordings_->IndexFromCanEvent(event_json); }

}  // namespace Processor
