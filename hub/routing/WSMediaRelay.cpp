#include <algorithm>

#include "state/ClientContainer.h"
#include "hub/context/HubContext.h"
#include "hub/routing/WSMediaRelay.h"
#include "media/TranslatorPool.h"
#include "media/WSMServer.h"

namespace Processor {

namespace {

constexpr char kMediaFrame = 1;
constexpr char kBlobFrame = 2;

// Where the relay's sockets send from, as the translators see it.
constexpr std::string_view kRelayIP = "127.0.0.1";

}  // namespace

WSMediaRelay::WSMediaRelay(HubContext& ctx, BlobFrames blob_frames)
    : ctx_(ctx),
      blob_frames_(std::move(blob_frames)),
      server_(std::make_unique<WSMServer>(
          [pool = &ctx_.translators](std::uint16_t port) { return pool->IsTranslatorPort(port); },
          [this](const SessionPtr& session, std::uint32_t ssrc) { return Admit(session, ssrc); }))
{
}

WSMediaRelay::~WSMediaRelay() = default;

void WSMediaRelay::Binary(Session session, std::string_view frame)
{
    const char kind = frame.empty() ? 0 : frame.front();
    if (kind == kBlobFrame)
        blob_frames_(std::move(session), frame);
    else if (kind == kMediaFrame)
        server_->Send(session, frame);
}

void WSMediaRelay::EndSession(const Session& session)
{
    server_->EndSession(session);
}

std::size_t WSMediaRelay::SocketCount() const
{
    return server_->GetSocketCount();
}

bool WSMediaRelay::Admit(const Session& session, std::uint32_t ssrc)
{
    // Only a logged-on media channel relays, and only for an SSRC that the server gave the
    // channel's control session: an author SSRC of one of its devices or a receiver SSRC it holds.
    const Client channel = ctx_.clients.GetClient(session);
    if (channel.connection_type != ConnectionType::WSMedia)
        return false;
    const Client control = ctx_.clients.GetClientByAccessToken(channel.access_token);
    if (control.id == -1 || control.id != channel.id)
        return false;
    // The translators accept an SSRC's packets only from its owner's address, which for media
    // carried here is the relay's loopback socket, not the control session's address.
    bool owned = false;
    for (const auto& [device_id, values] : control.devices)
        owned |= ctx_.translators.SetAuthorOwner(static_cast<std::uint32_t>(device_id), ssrc, kRelayIP);
    if (!owned && std::find(control.ssrcs.begin(), control.ssrcs.end(), ssrc) != control.ssrcs.end())
        owned = ctx_.translators.SetReceiverOwner(ssrc, kRelayIP);
    return owned;
}

}  // namespace Processor
