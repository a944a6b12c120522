// The hub's operations that belong to an area: each is a one-line forward to the area that owns it.
#include "hub/Processor.h"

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
