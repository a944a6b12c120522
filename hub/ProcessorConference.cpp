// Conference runtime: media over WebSocket. The other conference operations live in
// ProcessorJoin.cpp, ProcessorDevices.cpp, ProcessorCalls.cpp, ProcessorInvitations.cpp,
// ProcessorMediaAddresses.cpp, ProcessorSpeakers.cpp and ProcessorMemberActions.cpp.
// Operations whose subsystem is not built yet refuse with a logged "not implemented".
#include "hub/Processor.h"

#include <spdlog/spdlog.h>

namespace Processor {

void Processor::WSBinary(Session /*session*/, std::string_view /*frame*/)
{
    NotImplemented("WSBinary");
}

}  // namespace Processor
