// The hub's operations that belong to an area: each is a one-line forward to the area that owns it.
#include "hub/Processor.h"

#include "hub/admin/AdminFigures.h"
#include "hub/directory/Groups.h"
#include "hub/admin/ServerSettingsArea.h"
#include "hub/jobs/NodeJobs.h"
#include "hub/jobs/RecordingArtifacts.h"
#include "hub/routing/MediaRouting.h"
#include "nodes/CanManager.h"

namespace Processor {

// --- media routing ---

void Processor::RequestMediaAddresses(Session session) { routing_->RequestMediaAddresses(session); }
void Processor::WebRTCOffer(Session session, const Proto::WEBRTC_OFFER::Command& cmd) { routing_->WebRTCOffer(session, cmd); }
void Processor::WebRTCIceCandidate(Session session, const Proto::WEBRTC_ICE_CANDIDATE::Command& cmd) { routing_->WebRTCIceCandidate(session, cmd); }
void Processor::WebRTCRoutes(Session session) { routing_->WebRTCRoutes(session); }

// --- administration figures ---

std::string Processor::GetServerInfo(bool full) { return admin_->GetServerInfo(full); }
std::string Processor::GetMediaStats() { return admin_->GetMediaStats(); }
std::string Processor::GetStorageStats() { return admin_->GetStorageStats(); }
std::string Processor::GetRecordingsArchive() { return admin_->GetRecordingsArchive(); }
std::string Processor::GetConferenceStatistics() { return admin_->GetConferenceStatistics(); }
bool Processor::SubmitConferenceReview(std::int64_t client_id, std::string_view conference_tag, int rating, std::string_view comment, std::string& error) { return admin_->SubmitConferenceReview(client_id, conference_tag, rating, comment, error); }
std::vector<std::string> Processor::GetActiveConferenceTags() { return admin_->GetActiveConferenceTags(); }
std::string Processor::GetActiveConferencesJson() { return admin_->GetActiveConferencesJson(); }
void Processor::RedirectUser(std::string_view login, std::string_view address) { admin_->RedirectUser(login, address); }

// --- groups ---

std::int64_t Processor::CreateGroup(std::int64_t parent_id, std::string_view name, std::string_view tag, std::string_view password, bool limited, std::string_view guid, std::int64_t owner_id) { return groups_->CreateGroup(parent_id, name, tag, password, limited, guid, owner_id); }
void Processor::EditGroup(std::int64_t id, std::int64_t parent_id, std::string_view name, std::string_view tag, std::int64_t owner_id, std::string_view password, int limited, std::string_view guid) { groups_->EditGroup(id, parent_id, name, tag, owner_id, password, limited, guid); }
void Processor::DeleteGroup(std::int64_t id) { groups_->DeleteGroup(id); }
std::string Processor::GetGroupTag(std::int64_t id) { return groups_->GetGroupTag(id); }
bool Processor::IsGroupTagDuplicated(std::string_view tag) { return groups_->IsGroupTagDuplicated(tag); }
void Processor::DeleteUser(std::int64_t id) { groups_->DeleteUser(id); }
// --- server settings ---

std::string Processor::GetAdminServerSettings() { return settings_->Document(); }
bool Processor::SaveAdminServerSettings(std::string_view json, std::string& error) { return settings_->Save(json, error); }
// --- worker nodes and jobs ---

void Processor::CanOpen(Session session, std::string_view bearer_token) { can_->Open(std::move(session), bearer_token); }
void Processor::CanMessage(Session session, std::string_view text) { can_->Message(std::move(session), text); }
void Processor::CanClose(Session session) { can_->Close(std::move(session)); }
bool Processor::HandleClientDiagnosticCommand(Session session, std::string_view text) { return jobs_->HandleClientDiagnosticCommand(session, text); }
std::string Processor::GetCanStats() { return can_->StatsJson(); }
std::string Processor::SubmitCanJob(std::string_view job_json, int* status) { return jobs_->SubmitCanJob(job_json, status); }
std::string Processor::CancelCanJob(std::string_view json, int* status) { return can_->CancelJobJson(json, status); }
void Processor::RepairRecordingArtifactStorageScopes() { recordings_->RepairStorageScopes(); }
void Processor::IndexRecordingArtifactFromCanEvent(std::string event_json) { recordings_->IndexFromCanEvent(event_json); }

}  // namespace Processor
