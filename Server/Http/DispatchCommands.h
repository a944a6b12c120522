#pragma once
// The client command table (DispatchCommands.cpp): parses the record of a classified text and
// calls its hub operation. Internal to the dispatch.
#include <memory>
#include <string_view>

class IWSSession;
namespace Processor {
class IProcessor;
}

// Handles one client text of the given command type; may throw (the caller logs).
void dispatch_client_command(Processor::IProcessor& hub, const std::shared_ptr<IWSSession>& session,
                             std::string_view text, int type);
