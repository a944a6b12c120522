#pragma once
// The hub's side of the worker-node service: job submission with the service credentials and the
// conference's statistics session that media jobs need, and the diagnostic commands of clients
// (a client registers as a control node, reports on its diagnostic jobs, or sends events that
// become jobs for a diagnostics worker).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class IWSSession;

namespace Processor {

class CanManager;
class HubContext;

class NodeJobs {
public:
    using Session = std::shared_ptr<IWSSession>;
    // (service account, token out, error out) -> issued.
    using TokenIssuer = std::function<bool(std::string_view, std::string&, std::string&)>;
    // The live statistics session of a conference tag, 0 when none.
    using ActiveSession = std::function<std::int64_t(std::string_view)>;
    // A client's chat mute change, given the command's value as JSON text.
    using ChatMuteUpdate = std::function<void(const Session&, std::string_view)>;

    NodeJobs(HubContext& ctx, CanManager& can, TokenIssuer issue_token, ActiveSession active_session);

    void SetChatMuteUpdate(ChatMuteUpdate update) { chat_mute_ = std::move(update); }

    // Transcription and recording jobs get a service access token (unless the submitter gave
    // credentials) and the conference's live statistics session; then the job is queued, as the
    // server's own job or, with a `client_id`, within that client's share of the queue.
    std::string SubmitCanJob(std::string_view json, int* status, std::int64_t client_id = 0);
    // True when the text was a diagnostic (or chat mute) command, whatever came of it.
    bool HandleClientDiagnosticCommand(const Session& session, std::string_view text);

private:
    HubContext& ctx_;
    CanManager& can_;
    TokenIssuer issue_token_;
    ActiveSession active_session_;
    ChatMuteUpdate chat_mute_;
};

}  // namespace Processor
