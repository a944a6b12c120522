/*
 * Builds and owns the registries and the translator pool the hub's areas share, draws identifiers,
 * and hands messages to sessions or has them kept. The public constructor allocates the Owned
 * block and delegates to the private one, which binds the public references to it, publishes the
 * first live settings and lets the SSRC draw ask the pool.
 */
#include "hub/context/HubContext.h"

#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include "foundation/Log.h"
#include "seam/IWSSession.h"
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
    std::lock_guard lock(ssrc_mutex_);
    for (;;) {
        std::uint32_t ssrc = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&ssrc), sizeof ssrc) != 1)
            continue;  // the generator is not ready: try again
        // Below 1000 stays out of the way of what clients and tools treat as special.
        if (ssrc < 1000 || recent_set_.count(ssrc) || (live_ssrcs_ && live_ssrcs_(ssrc)))
            continue;
        recent_ssrcs_.push_back(ssrc);
        recent_set_.insert(ssrc);
        // The deque holds the order and the set the look-up; both drop the oldest number together,
        // so they list the same 4096 at most.
        if (recent_ssrcs_.size() > kRecentSsrcs) {
            recent_set_.erase(recent_ssrcs_.front());
            recent_ssrcs_.pop_front();
        }
        return ssrc;
    }
}

std::uint32_t IdCounters::NextDeviceId()
{
    return DrawId(device_);
}

std::int64_t IdCounters::NextTemporaryConferenceId()
{
    // DrawId leaves its end out, so one more than last lets 2147483647 be drawn too.
    return DrawId(conference_, TemporaryConferenceIds::first, TemporaryConferenceIds::last + 1);
}

HubContext::HubContext(Common::ServerConfig config) : HubContext(std::move(config), std::make_unique<Owned>()) {}

// The references are bound before owned_ takes the pointer, as the header declares them first;
// moving the pointer leaves the block where it is.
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
    // this-> is needed: the parameter of the same name has been moved from.
    live.address = this->config.network.address;
    live.bind_address = this->config.network.bind_address;
    settings.SetLive(std::move(live));
    ids.SetLiveSsrcs([pool = &translators](std::uint32_t ssrc) { return pool->IsRegistered(ssrc); });
}

// Defined here, where Owned is complete, as its unique_ptr needs.
HubContext::~HubContext() = default;

void HubContext::Unauthorized(const char* operation) const
{
    error_log->error("Processor::{} :: Request from unauthorized session [SECURITY ALERT!]", operation);
}

void HubContext::WriteOrKeep(const std::shared_ptr<IWSSession>& session, std::string message) const
{
    if (!clients.KeepWhileStale(session, message))
        session->write(std::move(message));
}

}  // namespace Processor
