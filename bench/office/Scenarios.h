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
Figures TokenBurst(const Context& context, Layout layout, int n);
Figures PasswordBurst(const Context& context, Layout layout, int n);
// From the office's one address: `colleagues` log on after three of them mistyped five times.
Figures Typos(const Context& context, int colleagues);

// From the office's one address, `colleagues` log on after five mistyped logins banned it, and
// again after a restart.
Figures OfficeBan(const Context& context, int colleagues);

// Attacks; `n` is the number of attacker addresses where the scenario takes one.
Figures WorkerLine(const Context& context, int addresses, int connections_per_address);
// One account at the office's address (127.0.0.2) with `connections` writers, against its
// colleagues there and users elsewhere.
Figures AccountFlood(const Context& context, int connections);
// `connections` from one address, never logged on, streaming logouts.
Figures DisconnectFlood(const Context& context, int connections);
Figures PasswordLine(const Context& context, int addresses, int connections_per_address);
Figures PortRange(const Context& context, int accounts);
Figures RelaySockets(const Context& context, int addresses);
Figures ProxyStorage(const Context& context, int accounts);
// Self-registrations through an nginx that names the client only in X-Real-IP.
Figures ForwardedHeader(const Context& context, int registrations);
// A connection never logged on from each address (IPv4, or IPv6 /64s on the loopback), against
// an office's morning.
Figures SilentSockets(const Context& context, int addresses, bool ipv6);
// Free accounts from `addresses` addresses holding the control sessions, against an office of
// two devices per user.
Figures ControlSessions(const Context& context, int addresses);
// The control sessions full with one per account: a chosen victim logs on and an attacker's account
// right after her, `rounds` times; then honest users arrive one after another.
Figures SessionsOnePerAccount(const Context& context, int rounds);
// An office of 300 x 2 devices and free accounts with `per_account` sessions each (one: they come
// after the office; two: they came before it).
Figures OfficeAgainstAccounts(const Context& context, int per_account);

// One IPv6 site's /64s each keep a password logon waiting, against a known user's at the office.
Figures SiteLine(const Context& context, int slash64s);
// `sessions` sessions each send one 8 MiB profile update with a password (the credential line).
Figures BigCommands(const Context& context, int sessions);
// `logons` password logons of a user with four devices, sent and dropped at once.
Figures DroppedLogons(const Context& context, int logons);

}  // namespace office
