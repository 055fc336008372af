/*
 * Registers the six stream schemes with a log manager, from "radius" to "smtp". Each call passes a
 * null pointer cast to a stream class, so the pointer carries nothing but that class's type, tied
 * to the scheme name.
 */
#include "log/stream_schemes.h"

#include "log/composite_file_stream.h"
#include "log/log.h"
#include "log/log_manager.h"
#include "log/radius_stream.h"
#include "log/smtp_log_stream.h"
#include "log/stderr_log_stream.h"
#include "log/syslog_stream.h"
#include "log/udp_log_stream.h"

namespace zanto::log {

void registerStreamSchemes(LogMan& manager)
{
    manager.registerProtocol("radius", static_cast<LSRadius*>(nullptr));
    manager.registerProtocol("winlog", static_cast<LSWinLog*>(nullptr));
    manager.registerProtocol("syslog", static_cast<LSSysLog*>(nullptr));
    manager.registerProtocol("file", static_cast<LSFileComposite*>(nullptr));
    manager.registerProtocol("stderr", static_cast<LSStdErr*>(nullptr));
    manager.registerProtocol("smtp", static_cast<LSSmtp*>(nullptr));
}

} // namespace zanto::log
