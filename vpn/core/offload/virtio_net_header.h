// The header in front of every frame of a TAP opened with IFF_VNET_HDR (virtio-net's, without
// the buffer count): which offload the frame carries. Multi-byte fields are little-endian.
// <linux/virtio_net.h> does not compile as C++, hence this copy of the layout.
#pragma once

#include <cstdint>

namespace vpnoffload {

struct VirtioNetHeader {
    static constexpr std::uint8_t kNeedsChecksum = 1; // flags: complete the checksum described
    static constexpr std::uint8_t kGsoNone = 0, kGsoTcpV4 = 1;
    static constexpr std::uint8_t kGsoEcn = 0x80; // gsoType bit: the sender uses ECN (CWR)
    std::uint8_t flags;
    std::uint8_t gsoType;
    std::uint16_t headerLength;   // a hint of the bytes before the first payload byte
    std::uint16_t gsoSize;        // payload bytes of each segment but the last
    std::uint16_t checksumStart;  // where the checksummed bytes start
    std::uint16_t checksumOffset; // where the checksum goes, from checksumStart
};
static_assert(sizeof(VirtioNetHeader) == 10);

} // namespace vpnoffload
