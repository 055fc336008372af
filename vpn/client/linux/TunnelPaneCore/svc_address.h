// Where the user programs reach the service: "127.0.0.1", or the first line of the file
// "svc.ip" in the user's configuration directory.
#pragma once

#include <string>

namespace tunnelpane {

std::string getSvcAddress();

} // namespace tunnelpane
