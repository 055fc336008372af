// IP_ARGS: an IPv4 address in network order as the four "%d" arguments of "%d.%d.%d.%d", for
// the engine's printf-style log lines. Takes any uint32_t expression.
#pragma once

#include <cstdint>

namespace cmn {

inline const std::uint8_t* quadBytes(const std::uint32_t& address)
{
    return reinterpret_cast<const std::uint8_t*>(&address);
}

} // namespace cmn

#define IP_ARGS(a)                                                                                           \
    static_cast<int>(::cmn::quadBytes(a)[0]), static_cast<int>(::cmn::quadBytes(a)[1]),                      \
        static_cast<int>(::cmn::quadBytes(a)[2]), static_cast<int>(::cmn::quadBytes(a)[3])
