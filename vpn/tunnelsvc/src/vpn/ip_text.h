// Dotted-quad text of an IPv4 address held in network order, for log lines.
#pragma once

#include <cstdint>
#include <cstdio>

namespace vpn {

struct DottedQuad {
    char text[16];
    const char* c_str() const { return text; }
};

inline DottedQuad dotted(std::uint32_t networkOrder)
{
    const auto* b = reinterpret_cast<const std::uint8_t*>(&networkOrder);
    DottedQuad out;
    std::snprintf(out.text, sizeof out.text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return out;
}

} // namespace vpn
