// The stream kinds a new log manager knows, by URL scheme.
#pragma once

namespace zanto::log {

class LogMan;

// Registers, in this order, "radius" (RADIUS accounting), "winlog" (plain UDP text), "syslog"
// (RFC 5424 over UDP), "file" (rotated file with line index), "stderr" and "smtp" (mail).
void registerStreamSchemes(LogMan& manager);

} // namespace zanto::log
