// The directory client's process-wide shutdown hook, called by the configuration database's
// shutdown. The server monitor (server_monitor.h) defines it.
#pragma once

namespace zanto::ldapc {

// At process shutdown: tells the server monitor, when one exists, to refuse further
// connections and wakes its thread; nothing happens without a monitor.
void ldapcSignalShutdown();

} // namespace zanto::ldapc
