#include "hub/routing/MediaSources.h"

#include "foundation/Digest.h"
#include "media/TranslatorPool.h"
#include "media/transport/Packet.h"
#include "state/ClientContainer.h"

namespace Processor {

std::uint64_t MediaProof(std::string_view access_token, std::uint32_t ssrc)
{
    if (access_token.empty())
        return 0;
    std::uint8_t name[4];
    Transport::WriteBE32(name, ssrc);
    const std::string mac =
        Common::HmacSha256(access_token, std::string_view(reinterpret_cast<const char*>(name), sizeof name));
    if (mac.size() < 8)
        return 0;
    return Transport::ReadBE64(reinterpret_cast<const std::uint8_t*>(mac.data()));
}

Transport::MediaSource SessionSource(const Client& record, std::uint32_t ssrc)
{
    return Transport::MediaSource::Session(Transport::IPAddress::Parse(record.address),
                                           Transport::IPAddress::Parse(record.proven_address),
                                           MediaProof(record.access_token, ssrc));
}

Transport::MediaSource SessionSource(const ClientContainer& clients, const SessionPtr& session, std::uint32_t ssrc,
                                     std::string_view host)
{
    Client record = clients.GetClient(session);
    if (record.address.empty())
        record.address = std::string(host);
    return SessionSource(record, ssrc);
}

void CatchUpProvenHost(TranslatorPool& translators, const ClientContainer& clients, const SessionPtr& session,
                       std::uint32_t ssrc, std::string_view host)
{
    if (!clients.GetProvenAddress(session).empty())
        translators.SetSource(ssrc, SessionSource(clients, session, ssrc, host));
}

void RehomeSessionMedia(TranslatorPool& translators, const Client& record)
{
    for (const auto& [device_id, values] : record.devices)
        if (const std::uint32_t author = translators.AuthorOf(static_cast<std::uint32_t>(device_id)))
            translators.SetSource(author, SessionSource(record, author));
    for (const std::uint32_t ssrc : record.ssrcs)
        translators.SetSource(ssrc, SessionSource(record, ssrc));
}

}  // namespace Processor
