// Single sign-on, profile updates, refresh and service tokens.
// Operations whose subsystem is not built yet refuse with a logged "not implemented".
#include "hub/Processor.h"

#include <spdlog/spdlog.h>

namespace Processor {

void Processor::UserUpdate(Session /*session*/, const Proto::USER_UPDATE_REQUEST::Command& /*cmd*/)
{
    NotImplemented("UserUpdate");
}

void Processor::SSONegotiate(Session /*session*/, const Proto::SSO_NEGOTIATE_REQUEST::Command& /*cmd*/)
{
    NotImplemented("SSONegotiate");
}

std::string Processor::RefreshAccessToken(std::string_view /*body*/, int* status)
{
    NotImplemented("RefreshAccessToken");
    *status = 501;
    return R"({"result":501,"message":"Not implemented"})";
}

std::string Processor::LogoutAccessToken(std::string_view /*token*/, std::string_view /*body*/, int* status)
{
    NotImplemented("LogoutAccessToken");
    *status = 501;
    return R"({"result":501,"message":"Not implemented"})";
}

bool Processor::IssueServiceAccessToken(std::string_view /*account*/, std::string& /*token*/, std::string& error) const
{
    NotImplemented("IssueServiceAccessToken");
    error = "Not implemented";
    return false;
}

bool Processor::IssueServiceAccessTokenForClient(std::int64_t /*client_id*/, std::string_view /*account*/,
                                                 const std::vector<std::string>& /*scopes*/, std::string& /*token*/,
                                                 std::string& error) const
{
    NotImplemented("IssueServiceAccessTokenForClient");
    error = "Not implemented";
    return false;
}

}  // namespace Processor
