/*
 * Sets up the winlog stream's socket and destination, then sends each message text, as it stands,
 * as one datagram through the UDP target.
 */
#include "log/udp_log_stream.h"

namespace zanto::log {

LSWinLog::LSWinLog(StreamOwner* log, const StreamParam& param)
    : LogStream(log, param), target(url.getHost(), portOrDefault(url, DEFAULT_PORT))
{
    if (!url.isValid()) return;
    target.resolve();
    if (!socket.bind(0)) ok = false;
}

bool LSWinLog::logToStream(const std::string& text, long time)
{
    (void)time;
    return target.send(socket, text.data(), text.size());
}

} // namespace zanto::log
