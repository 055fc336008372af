// The directory client's process-wide hooks. This system starts no directory server monitor,
// so the shutdown signal has nothing to wake yet.
#pragma once

namespace zanto::ldapc {

// At process shutdown: tells the server monitor, when one exists, to refuse further
// connections and wakes its thread; nothing happens without a monitor.
void ldapcSignalShutdown();

} // namespace zanto::ldapc
