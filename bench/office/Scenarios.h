#pragma once
// The office bench's scenarios, each on a server of its own. An office workload runs from one
// address or spread (`layout`) with `n` users; an attack puts its attackers on addresses of their
// own (127.0.2.x) and reports what victims on other addresses (127.0.3.x) got.
#include "bench/office/Office.h"

namespace office {

// Office workloads.
Figures Meeting(const Context& context, Layout layout, int n);
Figures Morning(const Context& context, Layout layout, int n);
Figures LogonRate(const Context& context, Layout layout, int clients);
Figures Devices(const Context& context, Layout layout, int n);
Figures Channels(const Context& context, Layout layout, int n);
Figures WsMedia(const Context& context, Layout layout, int n);

// Attacks; `n` is the number of attacker addresses where the scenario takes one.
Figures WorkerLine(const Context& context, int addresses, int connections_per_address);
Figures PasswordLine(const Context& context, int addresses);
Figures PortRange(const Context& context, int accounts);
Figures RelaySockets(const Context& context, int addresses);
Figures ProxyStorage(const Context& context, int accounts);

}  // namespace office
