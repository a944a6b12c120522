/*
 * Builds the transport source for a session's media out of its client record and hands it to the
 * translators for the SSRCs tied to that record. The record overload does the building and the
 * rest go through it, so a newly registered SSRC and a rehomed one get the same session part.
 */
#include "hub/routing/MediaSources.h"

#include "media/TranslatorPool.h"
#include "state/ClientContainer.h"

namespace Processor {

Transport::MediaSource SessionSource(const Client& record)
{
    Transport::MediaSource source = Transport::MediaSource::Session(
        Transport::IPAddress::Parse(record.address), Transport::IPAddress::Parse(record.proven_address),
        record.media_proof);
    source.user = record.id;
    return source;
}

Transport::MediaSource SessionSource(const ClientContainer& clients, const SessionPtr& session, std::string_view host)
{
    Client record = clients.GetClient(session);
    if (record.address.empty())
        record.address = std::string(host);
    return SessionSource(record);
}

void CatchUpProvenHost(TranslatorPool& translators, const ClientContainer& clients, const SessionPtr& session,
                       std::uint32_t ssrc, std::string_view host)
{
    // While the session has proved no other host there is nothing to catch up with, and the SSRC's
    // source stays as it is.
    if (!clients.GetProvenAddress(session).empty())
        translators.SetSource(ssrc, SessionSource(clients, session, host));
}

void RehomeSessionMedia(TranslatorPool& translators, const Client& record)
{
    const Transport::MediaSource source = SessionSource(record);
    // A device for which AuthorOf gives 0 is skipped.
    for (const auto& [device_id, values] : record.devices)
        if (const std::uint32_t author = translators.AuthorOf(static_cast<std::uint32_t>(device_id)))
            translators.SetSource(author, source);
    for (const std::uint32_t ssrc : record.ssrcs)
        translators.SetSource(ssrc, source);
}

}  // namespace Processor
