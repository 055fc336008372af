/*
 * Builds one RFC 5424 message per log text and sends it as a UDP datagram. The constructor fixes
 * PRI and APP-NAME from the URL and the owning log, then binds the socket. logToStream stamps the
 * message with the given time in the machine's zone and takes HOSTNAME from a process-wide cache,
 * which checkAndGetTzAndFqdn refreshes under the static mutex.
 */
#include "log/syslog_stream.h"

#include "log/log.h"
#include "log/log_manager.h"
#include "timezone/date_time.h"
#include "utils/sys/os_info.h"

#include <cstdlib>

namespace zanto::log {

using zanto::timezone::ZDateTime;
using zanto::timezone::ZTimeZone;
using Guard = zanto::tiny::ZCommonGuard<zanto::tiny::ZMutex>;

long LSSysLog::lastUpdate = 0;
std::shared_ptr<ZTimeZone> LSSysLog::localTz;
std::string LSSysLog::localFqdn;
zanto::tiny::ZMutex LSSysLog::mutex;

namespace {

constexpr unsigned FACILITY_COUNT = 24;
// Between the structured data and the text: a space, the UTF-8 byte-order mark, a space.
constexpr char BOM_SEPARATOR[] = " \xEF\xBB\xBF ";

// The facility and severity the owning log sets; the defaults for a stream without a log.
void logDefaults(const StreamOwner* owner, unsigned& facility, unsigned& severity)
{
    facility = Log::defaultSyslogFacility;
    severity = Log::defaultSyslogSeverity;
    // dynamic_cast gives null for a null owner or one that is not a Log, which leaves the defaults
    // in place.
    if (const auto* log = dynamic_cast<const Log*>(owner)) {
        facility = log->getSyslogFacility();
        severity = log->getSyslogSeverity();
    }
}

} // namespace

LSSysLog::LSSysLog(StreamOwner* log, const StreamParam& param)
    : LogStream(log, param), target(url.getHost(), portOrDefault(url, DEFAULT_PORT))
{
    if (!disabled()) {
        target.resolve();
        if (!socket.bind(0)) socketOk = false;
    }

    unsigned facility = 0;
    unsigned severity = 0;
    logDefaults(log, facility, severity);
    const std::string user = url.getUser();
    if (!user.empty()) {
        const long number = std::strtol(user.c_str(), nullptr, 10); // "abc" reads as 0
        // A negative number, or one of 24 or more, leaves the log's facility unchanged.
        if (number >= 0 && number < static_cast<long>(FACILITY_COUNT))
            facility = static_cast<unsigned>(number);
    }
    // For example, facility 16 and severity 6 give 16 * 8 + 6 = 134.
    pri = facility * 8 + severity;

    std::string name = url.getRef();
    if (name.empty() && log && log->getLogMan()) name = log->getLogMan()->getAppName();
    appName = fieldText(name, MAX_APP_NAME);
}

std::string LSSysLog::fieldText(const std::string& text, size_t maxLength)
{
    // Cuts first, then replaces byte by byte: each byte of a multi-byte UTF-8 character becomes
    // its own "_", so "café" gives "caf__".
    std::string out = text.substr(0, maxLength);
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 33 || byte > 126) c = '_';
    }
    return out.empty() ? NILVALUE : out;
}

void LSSysLog::checkAndGetTzAndFqdn(std::shared_ptr<ZTimeZone>& tz, std::string& fqdn, long now)
{
    Guard guard(mutex);
    // Measured against the message time passed in. Copies are handed out so that callers never
    // touch the statics after the lock is released.
    if (now - lastUpdate >= UPDATE_PERIOD) {
        lastUpdate = now;
        localTz = std::make_shared<ZTimeZone>(ZTimeZone::getLocalMachineZone());
        std::string name = zanto::utils::OSInfo::getHostByName();
        if (name.empty()) name = zanto::utils::OSInfo::getHostname();
        localFqdn = fieldText(name, MAX_HOSTNAME);
    }
    tz = localTz;
    fqdn = localFqdn;
}

bool LSSysLog::logToStream(const std::string& text, long time)
{
    // resolve is tried again on every write, so a host that did not resolve at construction can
    // still be reached later.
    if (!socketOk || !target.resolve()) return false;

    ZDateTime when = time != 0 ? ZDateTime::fromUnixTime(time) : ZDateTime::now();
    std::shared_ptr<ZTimeZone> zone;
    std::string host;
    checkAndGetTzAndFqdn(zone, host, static_cast<long>(when.toUnixTime()));
    // The zone is applied to this instant, so the stamp carries the offset in force then, e.g.
    // +01:00 in January and +02:00 in July for Prague.
    when.overwriteTimeZone(zone);
    const std::string stamp = when.toIsoString(1);

    // PRI VERSION TIMESTAMP HOSTNAME APP-NAME PROCID MSGID STRUCTURED-DATA
    std::string message;
    message.reserve(128 + text.size());
    message += '<';
    message += std::to_string(pri);
    message += ">1 ";
    message.append(stamp.empty() ? NILVALUE : stamp.c_str());
    message += ' ';
    message.append(host.empty() ? NILVALUE : host.c_str());
    message += ' ';
    message += appName;
    message += " - - -"; // PROCID, MSGID and STRUCTURED-DATA: the nil value
    message += BOM_SEPARATOR;
    message += text;
    // Fails when send reports less than the whole datagram, e.g. for a text too large for one
    // datagram.
    return target.send(socket, message.data(), message.size());
}

} // namespace zanto::log
