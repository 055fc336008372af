// The text a user program shows for an engine status and the error code of a failed
// connection, through the user-interface text lookup.
#pragma once

#include <cstdint>

namespace tunnelpane {

const char* vpnGetErrorDesc(uint32_t engineStatus, int32_t errorCode);

} // namespace tunnelpane
