// Worker nodes ("/can") and the client's diagnostic channel.
// Operations whose subsystem is not built yet refuse with a logged "not implemented".
#include "hub/Processor.h"

#include <spdlog/spdlog.h>

#include "hub/seam/IWSSession.h"

namespace Processor {

// Without the node service, CAN counts as disabled: the node is told so and the channel closed.
void Processor::CanOpen(Session session, std::string_view /*bearer_token*/)
{
    NotImplemented("CanOpen");
    session->write(R"({"type":"error","code":"can_disabled","message":"CAN is disabled"})");
    session->close();
}

void Processor::CanMessage(Session /*session*/, std::string_view /*text*/)
{
    NotImplemented("CanMessage");
}

// No session is ever registered as a node, so there is nothing to remove.
void Processor::CanClose(Session /*session*/) {}

// A client text that no command matches is ignored without a word.
bool Processor::HandleClientDiagnosticCommand(Session /*session*/, std::string_view /*text*/)
{
    return false;
}

std::string Processor::GetCanStats()
{
    NotImplemented("GetCanStats");
    return {};
}

std::string Processor::SubmitCanJob(std::string_view /*job_json*/, int* status)
{
    NotImplemented("SubmitCanJob");
    *status = 501;
    return R"({"result":501,"message":"Not implemented"})";
}

std::string Processor::CancelCanJob(std::string_view /*json*/, int* status)
{
    NotImplemented("CancelCanJob");
    *status = 501;
    return R"({"result":501,"message":"Not implemented"})";
}

void Processor::RepairRecordingArtifactStorageScopes()
{
    Skipped("RepairRecordingArtifactStorageScopes");
}

void Processor::IndexRecordingArtifactFromCanEvent(std::string /*event_json*/)
{
    NotImplemented("IndexRecordingArtifactFromCanEvent");
}

}  // namespace Processor
