// Worker nodes ("/can") and the client's diagnostic channel: the hub's entry points forward to the
// node service and to the hub's node-jobs area.
#include "hub/NodeJobs.h"
#include "hub/Processor.h"
#include "hub/RecordingArtifacts.h"
#include "nodes/CanManager.h"

namespace Processor {

void Processor::CanOpen(Session session, std::string_view bearer_token)
{
    can_->Open(std::move(session), bearer_token);
}

void Processor::CanMessage(Session session, std::string_view text)
{
    can_->Message(std::move(session), text);
}

void Processor::CanClose(Session session)
{
    can_->Close(std::move(session));
}

bool Processor::HandleClientDiagnosticCommand(Session session, std::string_view text)
{
    return node_jobs_->HandleClientDiagnosticCommand(session, text);
}

std::string Processor::GetCanStats()
{
    return can_->StatsJson();
}

std::string Processor::SubmitCanJob(std::string_view job_json, int* status)
{
    return node_jobs_->SubmitCanJob(job_json, status);
}

std::string Processor::CancelCanJob(std::string_view json, int* status)
{
    return can_->CancelJobJson(json, status);
}

void Processor::RepairRecordingArtifactStorageScopes()
{
    recordings_->RepairStorageScopes();
}

void Processor::IndexRecordingArtifactFromCanEvent(std::string event_json)
{
    recordings_->IndexFromCanEvent(event_json);
}

}  // namespace Processor
