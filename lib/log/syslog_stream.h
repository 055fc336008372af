// The stream of the "syslog" scheme: every message becomes one RFC 5424 syslog message in one
// UDP datagram to the host and port of the stream URL (default port 514):
//
//   <PRI>1 TIMESTAMP HOSTNAME APP-NAME - - - BOM text      (BOM = EF BB BF, one space each side)
//
// PRI = facility * 8 + severity: the facility is the URL's user part when it is a number below
// 24, else the log's; the severity is the log's. APP-NAME is the URL's fragment, else the
// manager's application name. The time stamp carries the machine's zone offset at the message
// time; zone and host name are looked up at most once a minute for all syslog streams of the
// process. HOSTNAME and APP-NAME hold only printable US-ASCII (others become "_"), so a
// collector never reads a blank inside them as the end of the field.
#pragma once

#include "log/log_stream.h"
#include "log/udp_target.h"
#include "ssl/udp_socket.h"
#include "timezone/time_zone.h"
#include "utils/thread/zmutex.h"

#include <memory>
#include <string>

namespace zanto::log {

class LSSysLog : public LogStream {
public:
    static constexpr unsigned DEFAULT_PORT = 514;
    static constexpr const char* NILVALUE = "-";
    // Seconds between look-ups of the machine's zone and host name.
    static constexpr long UPDATE_PERIOD = 60;
    // Field limits of RFC 5424.
    static constexpr size_t MAX_HOSTNAME = 255;
    static constexpr size_t MAX_APP_NAME = 48;

    // Unless the stream is disabled: tries the host once and binds the socket to an ephemeral
    // port; a failed bind makes every write fail, a host that does not resolve yet is tried
    // again at each write.
    LSSysLog(StreamOwner* log, const StreamParam& param);

    IpConfig::ProtocolType getProtocolType() override { return IpConfig::ProtocolUdp; }
    // time: seconds since 1970, 0 = now. True when the whole datagram went out.
    bool logToStream(const std::string& text, long time) override;

    // Refreshes the shared zone and host name when UPDATE_PERIOD has passed since the last
    // look-up (now: seconds since 1970) and copies them out.
    static void checkAndGetTzAndFqdn(std::shared_ptr<zanto::timezone::ZTimeZone>& tz, std::string& fqdn,
                                     long now);

    // text with every byte outside printable US-ASCII replaced by "_", cut to maxLength;
    // NILVALUE when empty.
    static std::string fieldText(const std::string& text, size_t maxLength);

    unsigned getPri() const { return pri; }
    const std::string& getAppName() const { return appName; }

protected:
    // Shared by all syslog streams of the process, guarded by mutex.
    static long lastUpdate;
    static std::shared_ptr<zanto::timezone::ZTimeZone> localTz;
    static std::string localFqdn;
    static zanto::tiny::ZMutex mutex;

private:
    unsigned pri = 0;
    bool socketOk = true;
    zanto::utils::UdpSocket socket;
    UdpTarget target;
    std::string appName;
};

} // namespace zanto::log
