// Interface queries and DHCP requests the engine does not need on Linux: they answer "not
// available on this platform" and leave their outputs untouched.
#include "core/iph/iph.h"

namespace iph {

int dhcpRelease(std::uint32_t)
{
    return kNotAvailable;
}

int dhcpRenew(std::uint32_t)
{
    return kNotAvailable;
}

int loopbackIfIndex(std::uint32_t&)
{
    return kNotAvailable;
}

int getIfaceDstAddr(std::uint32_t, std::uint32_t&)
{
    return kNotAvailable;
}

int getIfaceHwAddr(std::uint32_t, std::uint8_t*)
{
    return kNotAvailable;
}

int getIfacePermanentHwAddr(std::uint32_t, std::uint8_t*)
{
    return kNotAvailable;
}

int getIfacePermanentHwAddr(const std::string&, std::uint8_t*)
{
    return kNotAvailable;
}

int getIfaceMtu(std::uint32_t, std::uint32_t&)
{
    return kNotAvailable;
}

int getIfaceIfIndex(const std::string&, std::uint32_t&)
{
    return kNotAvailable;
}

} // namespace iph
