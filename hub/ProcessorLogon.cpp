// Logon, logout, single sign-on, profile updates and access tokens.
// Operations whose subsystem is not built yet refuse with a logged "not implemented".
#include "hub/Processor.h"

#include <spdlog/spdlog.h>

namespace Processor {

void Processor::Logon(Session /*session*/, const Proto::CONNECT_REQUEST::Command& /*cmd*/)
{
    NotImplemented("Logon");
}

// Every session end comes here; with no logon there is no client to remove, only a possible
// node registration.
void Processor::Logout(Session session, bool /*explicit_logout*/)
{
    CanClose(std::move(session));
}

bool Processor::GetAccessTokenIdentity(std::string_view /*token*/, std::int64_t& /*client_id*/,
                                       std::uint32_t& /*grants*/, std::string_view /*scope*/) const
{
    NotImplemented("GetAccessTokenIdentity");
    return false;
}

}  // namespace Processor
