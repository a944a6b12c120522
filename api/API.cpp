#include "api/API.h"

#include <spdlog/spdlog.h>

#include "foundation/Log.h"

namespace Processor {

API::API(IProcessor& hub, ClientContainer& clients, UserList& users, IMManager& im,
         Integration::IntegrationManager& integration)
    : hub_(hub), clients_(clients), users_(users), im_(im), integration_(integration)
{
}

std::string API::Handle(std::string_view, int method, int version, std::string_view category, std::string_view body,
                        int* status)
{
    Common::ErrorLog()->warn("API bad request (method: {}, version: {}, query: '{}', body_size: {})", method, version,
                             category, body.size());
    *status = 400;
    return R"({"result":400,"message":"Bad request"})";
}

}  // namespace Processor
