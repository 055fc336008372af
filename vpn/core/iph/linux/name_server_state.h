// Where the Linux layer keeps the name-server settings it changed, so that they can be undone
// byte for byte, also by the next run after a crash. The service (or a test) chooses the
// directory before the first name-server call and asks for the recovery once at start.
#pragma once

#include <string>

namespace iph {

// Default "/run/tunnelsvc/".
void setNameServerStateDirectory(const std::string& directory);
std::string nameServerStateDirectory();

// Undoes settings that a previous run left behind (it ended without removing them): the
// original resolv.conf comes back, or only the tunnel's lines leave it when another program
// has rewritten it since, and the WINS record goes. Also done before the first name-server
// call of the process. Returns an iph result code.
int recoverNameServerSettings();

} // namespace iph
