// The stream of the "winlog" scheme: the text of every message goes unchanged, as one UDP
// datagram, to the host and port of the stream URL (default port 514), for a collector that
// takes raw text lines. Nothing is added: no priority, no time stamp, no line end. The stream
// keeps no lines and has no size, so rotation checks do nothing.
#pragma once

#include "log/log_stream.h"
#include "log/udp_target.h"
#include "ssl/udp_socket.h"

namespace zanto::log {

class LSWinLog : public LogStream {
public:
    static constexpr unsigned DEFAULT_PORT = 514;

    // Binds the socket to an ephemeral port (a failure makes the stream not OK) and tries the
    // host once; a host that does not resolve yet is tried again at each write.
    LSWinLog(StreamOwner* log, const StreamParam& param);

    IpConfig::ProtocolType getProtocolType() override { return IpConfig::ProtocolUdp; }
    // True when the whole datagram went out; false while the host does not resolve. The time
    // argument is not used.
    bool logToStream(const std::string& text, long time) override;

private:
    zanto::utils::UdpSocket socket;
    UdpTarget target;
};

} // namespace zanto::log
