// The stream kinds a new log manager knows, by URL scheme.
#pragma once

namespace zanto::log {

class LogMan;

// Registers "file" (rotated file with line index) and "stderr". The network schemes
// ("radius", "winlog", "syslog", "smtp") are not registered yet: their URLs make no stream.
void registerStreamSchemes(LogMan& manager);

} // namespace zanto::log
