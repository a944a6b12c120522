#include <algorithm>

#include "state/ClientContainer.h"
#include "foundation/ServerConfig.h"
#include "hub/context/HubContext.h"
#include "hub/routing/WSMediaRelay.h"
#include "hub/routing/MediaSources.h"
#include "media/TranslatorPool.h"
#include "media/WSMServer.h"

namespace Processor {

namespace {

constexpr char kMediaFrame = 1;
constexpr char kBlobFrame = 2;

// The host the relay's sockets send from, as the translators see it.
constexpr std::string_view kRelayIP = "127.0.0.1";

}  // namespace

WSMediaRelay::WSMediaRelay(HubContext& ctx, BlobFrames blob_frames)
    : ctx_(ctx),
      blob_frames_(std::move(blob_frames)),
      server_(std::make_unique<WSMServer>(
          [pool = &ctx_.translators](std::uint16_t port) { return pool->IsTranslatorPort(port); },
          [this](const SessionPtr& session, std::uint32_t ssrc) { return Admit(session, ssrc); },
          [this](const SessionPtr& session, std::uint32_t ssrc, std::uint16_t port) {
              return Bind(session, ssrc, port);
          },
          &ctx_.translators, [this](const SessionPtr& session) { ReleaseBindings(session); }))
{
    const int sockets = ctx_.config.media.relay_sockets;
    server_->SetSocketLimit(sockets > 0 ? static_cast<std::size_t>(sockets) : 0);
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

bool WSMediaRelay::OpenChannel(const Session& session, std::int64_t user)
{
    return server_->Open(session, std::to_string(user)).open;
}

void WSMediaRelay::EndSession(const Session& session)
{
    // The socket's SSRCs go back before it closes (WSMServer's Released).
    server_->EndSession(session);
    ReleaseBindings(session);
}

std::size_t WSMediaRelay::SocketCount() const
{
    return server_->GetSocketCount();
}

Client WSMediaRelay::ControlOf(const Session& channel) const
{
    const Client record = ctx_.clients.GetClient(channel);
    if (record.connection_type != ConnectionType::WSMedia)
        return Client{};
    Client control = ctx_.clients.GetClientByAccessToken(record.access_token);
    if (control.id == -1 || control.id != record.id)
        return Client{};
    return control;
}

bool WSMediaRelay::Admit(const Session& session, std::uint32_t ssrc)
{
    // Only a logged-on media channel relays, and only for an SSRC that the server gave the
    // channel's control session: an author SSRC of one of its devices or a receiver SSRC it holds.
    const Client control = ControlOf(session);
    if (control.id == -1)
        return false;
    for (const auto& [device_id, values] : control.devices)
        if (ctx_.translators.IsAuthor(static_cast<std::uint32_t>(device_id), ssrc))
            return true;
    return std::find(control.ssrcs.begin(), control.ssrcs.end(), ssrc) != control.ssrcs.end();
}

bool WSMediaRelay::Bind(const Session& session, std::uint32_t ssrc, std::uint16_t port)
{
    // The translators take an SSRC's packets only from its source, which for media carried here is
    // this one relay socket: every socket of the relay shares its address. The session's part goes
    // along, for when the socket closes.
    if (!Admit(session, ssrc))
        return false;
    const Client control = ControlOf(session);
    Transport::MediaSource source = SessionSource(control);
    source.socket_host = Transport::IPAddress::Parse(kRelayIP);
    source.socket_port = port;
    if (!ctx_.translators.SetSource(ssrc, source))
        return false;
    std::lock_guard lock(bound_mutex_);
    auto& bound = bound_[session.get()];
    for (auto& [held, at] : bound)
        if (held == ssrc) {
            at = port;
            return true;
        }
    bound.emplace_back(ssrc, port);
    return true;
}

void WSMediaRelay::ReleaseBindings(const Session& session)
{
    std::vector<std::pair<std::uint32_t, std::uint16_t>> bound;
    {
        std::lock_guard lock(bound_mutex_);
        auto it = bound_.find(session.get());
        if (it == bound_.end())
            return;
        bound = std::move(it->second);
        bound_.erase(it);
    }
    // Its sockets are closed: what they carried goes back to the session, to come over UDP again.
    for (const auto& [ssrc, port] : bound)
        ctx_.translators.ReleaseSocket(ssrc, Transport::Address::Parse(kRelayIP, port));
}

}  // namespace Processor
