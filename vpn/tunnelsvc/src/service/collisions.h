// Start-up checks of tunnelsvc that need no engine: another instance of the service, or the
// firewall product, running on this machine.
#pragma once

// True when another tunnelsvc holds the instance lock ("tunnelsvc.lock" in the state
// directory; once taken it is held until the process ends) or the firewall product runs:
// root's regular file "rivanet.lock" in the probe directory, of one link or of mode 0666, is
// locked by another process whose real, effective and saved uids are 0. The reason goes to
// standard output and the error log. Anything else that stands at "rivanet.lock" (a link, a
// FIFO, a file that cannot be opened, a locked file of more links and another mode, a lock on
// another user's file, a lock whose holder cannot be named or read, is not root by all three
// uids, or is this service) gets one warning line in the debug log that says which; no file,
// or a regular file that nobody locks, gets none.
bool checkCollisions();

// Prints "\n<display name> <version> is running\n".
void initMainLoop();
