// What the service does after a refused or failed start when systemd passed the RPC's sockets
// (its socket unit): it stays until a stop signal instead of exiting. A connection or datagram
// that nobody takes would make systemd start the service again and again, until the start
// limit ends the socket unit for good; so every connection is accepted and closed at once and
// every datagram read away, and user programs see the service unreachable at once. Nothing
// else is taken from them and nothing is started: the service is started again once the cause
// is gone.
#pragma once

#include "utils/sys/unique_fd.h"

#include <span>

namespace tunnelsvc {

// Returns when the stop flag is set (SIGINT, SIGTERM, SIGQUIT). Listening stream sockets and
// datagram sockets among `sockets` are served as above, any other descriptor is left alone.
// Also after a failure before the logs or the signal handlers: it then takes SIGINT, SIGTERM,
// SIGQUIT and SIGHUP itself (blocked and read from a signalfd; SIGHUP is ignored), so it must
// be called while no other thread runs. Returns at once, with the reason on standard output,
// when it cannot take them.
void standByUntilStopped(std::span<const zanto::utils::UniqueFd> sockets);

} // namespace tunnelsvc
