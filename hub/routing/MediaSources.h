#pragma once
// The source each way media comes in hands an SSRC at the translators (media/transport/MediaSource.h):
// a client over UDP is its session's part (the hosts it proved, and the SSRC's proof, made from
// what only that session was given: its access token); a socket of the server's own or a worker
// node's carries the SSRCs of the peer it serves.
#include <cstdint>
#include <string_view>

#include "media/transport/MediaSource.h"
#include "state/Client.h"

namespace Processor {

class ClientContainer;
class TranslatorPool;

// What a client names an SSRC with in a reachability test (RTCP APP name 5) to have the
// translator take the SSRC's datagrams from where the test came from: the first 8 bytes of
// HMAC-SHA256 of the SSRC (4 bytes, big-endian) under its session's access token, big-endian.
std::uint64_t MediaProof(std::string_view access_token, std::uint32_t ssrc);

// The session part of an SSRC of the control session `record`: the host it logged on from (kept
// while the session is stale), the host of the other family it proved, and the SSRC's proof.
Transport::MediaSource SessionSource(const Client& record, std::uint32_t ssrc);
// The same for the session's record as the registry holds it now; `host` is its address when the
// record has none.
Transport::MediaSource SessionSource(const ClientContainer& clients, const SessionPtr& session, std::uint32_t ssrc,
                                     std::string_view host);

// Called once a newly registered SSRC is in the session's record: a proof of another host made
// meanwhile handed over the SSRCs it found in the record, and this gives it to this one.
void CatchUpProvenHost(TranslatorPool& translators, const ClientContainer& clients, const SessionPtr& session,
                       std::uint32_t ssrc, std::string_view host);

// Hands every SSRC of the session's record (its devices' author SSRCs and the receivers it holds)
// its session part again: after a reconnection from elsewhere, a proof of another host, a new
// token. A socket that carries one of them keeps it.
void RehomeSessionMedia(TranslatorPool& translators, const Client& record);

}  // namespace Processor
