// Name resolution that ends when its caller says: a host to one IPv4 address, waited on with
// the caller's deadline and stop signal, so that name servers that never answer cannot hold
// a thread past either. Names go to c-ares, which reads /etc/hosts, resolv.conf and
// nsswitch.conf's order as the system's resolver does; numeric forms need no resolver.
#pragma once

#include "stop_signal.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace vpn {

// address receives the host's first IPv4 address (network order). 0, 191 (unknown host or a
// resolver failure), 140 (stop requested), 145 (deadline reached) or 146 (a wait failed).
// stopCheck: the caller's wait period; without an eventfd in the stop signal, its flag is looked
// at this often.
int resolveIPv4(const std::string& host, std::chrono::steady_clock::time_point deadline,
                const StopSignal& stop, std::chrono::milliseconds stopCheck, uint32_t& address);

} // namespace vpn
