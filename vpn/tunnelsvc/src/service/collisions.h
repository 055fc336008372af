// Start-up checks of tunnelsvc that need no engine: another instance of the service, or the
// firewall product, running on this machine.
#pragma once

// True when another tunnelsvc holds the instance lock ("tunnelsvc.lock" in the state
// directory; once taken it is held until the process ends) or a process of root holds
// "rivanet.lock" in the probe directory (the firewall product). The reason goes to standard
// output and the error log. Anything else found at "rivanet.lock" (a link, a FIFO, a lock of
// another user) is ignored with one warning line in the debug log.
bool checkCollisions();

// Prints "\n<display name> <version> is running\n".
void initMainLoop();
