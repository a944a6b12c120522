#pragma once
// The source each way media comes in hands an SSRC at the translators (media/transport/MediaSource.h):
// a client over UDP is its session's part (the hosts it proved, and the proof made under what only
// that session was given: its session secret); a socket of the server's own or a worker node's
// carries the SSRCs of the peer it serves.
#include <cstdint>
#include <string_view>

#include "media/transport/MediaSource.h"
#include "state/Client.h"

namespace Processor {

class ClientContainer;
class TranslatorPool;

// The session part of the SSRCs of the control session `record`: the host it logged on from (kept
// while the session is stale), the host of the other family it proved, and its media's proof.
Transport::MediaSource SessionSource(const Client& record);
// The same for the session's record as the registry holds it now; `host` is its address when the
// record has none.
Transport::MediaSource SessionSource(const ClientContainer& clients, const SessionPtr& session, std::string_view host);

// Called once a newly registered SSRC is in the session's record: a proof of another host made
// meanwhile handed over the SSRCs it found in the record, and this gives it to this one.
void CatchUpProvenHost(TranslatorPool& translators, const ClientContainer& clients, const SessionPtr& session,
                       std::uint32_t ssrc, std::string_view host);

// Hands every SSRC of the session's record (its devices' author SSRCs and the receivers it holds)
// its session part again: after a reconnection from elsewhere, a proof of another host, a new
// logon's secret. A socket that carries one of them keeps it.
void RehomeSessionMedia(TranslatorPool& translators, const Client& record);

}  // namespace Processor
