#include "hub/context/HubContext.h"

#include <spdlog/spdlog.h>

#include "foundation/Log.h"
#include "hub/context/Ids.h"
#include "state/ClientContainer.h"
#include "state/ConferenceContainer.h"
#include "state/UserList.h"
#include "media/TranslatorPool.h"

namespace Processor {

struct HubContext::Owned {
    ClientContainer clients;
    ConferenceContainer conferences;
    TranslatorPool translators;
    UserList users;
};

std::uint32_t IdCounters::NextSSRC()
{
    return DrawId(ssrc_);
}

std::uint32_t IdCounters::NextDeviceId()
{
    return DrawId(device_);
}

std::int64_t IdCounters::NextTemporaryConferenceId()
{
    return DrawId(conference_, TemporaryConferenceIds::first, TemporaryConferenceIds::last + 1);
}

HubContext::HubContext(Common::ServerConfig config) : HubContext(std::move(config), std::make_unique<Owned>()) {}

HubContext::HubContext(Common::ServerConfig config, std::unique_ptr<Owned> owned)
    : config(std::move(config)),
      system_log(Common::SystemLog()),
      error_log(Common::ErrorLog()),
      clients(owned->clients),
      conferences(owned->conferences),
      users(owned->users),
      translators(owned->translators),
      owned_(std::move(owned))
{
    // The addresses are known before the start-up load reads the rest.
    LiveSettings live;
    live.address = this->config.network.address;
    live.bind_address = this->config.network.bind_address;
    settings.SetLive(std::move(live));
}

HubContext::~HubContext() = default;

void HubContext::Unauthorized(const char* operation) const
{
    error_log->error("Processor::{} :: Request from unauthorized session [SECURITY ALERT!]", operation);
}

}  // namespace Processor
