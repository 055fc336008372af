/*
 * Provides helpers for the engine tests: hex and IPv4 text conversion, cipher key blobs,
 * hand-built Ethernet frames and a UDP socket bound to loopback. A loopback tunnel added to a
 * ConnectionList can be driven by LoopbackSocket datagrams, and awaitAdapterFrames reads back what
 * the fake adapter wrote, under the mutex of the State it shares. Addresses and ports pass through
 * in network order.
 */
#include "engine_test_util.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace vpncore::test {

std::string toHex(const uint8_t* data, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        // The high nibble comes first, so 0xAB becomes "ab".
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

bool addLoopbackTunnel(ConnectionList& engine, const Secret& secret, uint16_t inboundPort, uint16_t peerPort,
                       uint16_t tunnelId, uint8_t version, uint32_t type)
{
    // The inbound port is set on the engine before the tunnel is added.
    engine.setUdpPort(inboundPort);
    VpnInterfaceConfig ifc;
    ifc.ip = ip("10.8.0.2");
    ifc.mask = ip("255.255.0.0");
    UdpConnectionConfig udp;
    udp.localIp = ip("127.0.0.1");
    udp.peerIp = ip("127.0.0.1");
    udp.peerPort = peerPort;
    udp.secret = secret;
    VpnTunnelConfig tc;
    tc.type = type;
    tc.tunnelId = tunnelId;
    tc.version = version;
    return engine.add(ifc, udp, tc);
}

std::vector<Bytes> awaitAdapterFrames(vpnapi::FakeAdapterDevice::State& state, size_t count)
{
    std::vector<Bytes> frames;
    std::unique_lock<std::mutex> lock(state.mutex);
    // The predicate rebuilds the flat list from every batch on each wake-up. On the 5 s time-out,
    // whatever is there is returned, possibly fewer than count.
    state.changed.wait_for(lock, std::chrono::seconds(5), [&] {
        frames.clear();
        for (const auto& batch : state.writes)
            frames.insert(frames.end(), batch.begin(), batch.end());
        return frames.size() >= count;
    });
    return frames;
}

Bytes fromHex(const std::string& hex)
{
    Bytes bytes;
    // Only whole pairs are read, so a trailing odd digit is dropped: "abc" gives the single byte
    // 0xab. std::stoi throws on a pair that is not hex.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

uint32_t ip(const char* dotted)
{
    in_addr a{};
    if (inet_pton(AF_INET, dotted, &a) != 1) throw std::invalid_argument(dotted);
    return a.s_addr;
}

Bytes joinBytes(std::initializer_list<Bytes> parts)
{
    size_t size = 0;
    for (const Bytes& part : parts)
        size += part.size();
    Bytes joined(size);
    auto out = joined.begin();
    for (const Bytes& part : parts)
        out = std::copy(part.begin(), part.end(), out);
    return joined;
}

Bytes aesBlob(const Bytes& key)
{
    // A fixed three-byte prefix is followed by the key bytes unchanged.
    return joinBytes({{16, 12, 16}, key});
}

Bytes blowfishBlob(const Bytes& key, const Bytes& iv)
{
    // A fixed two-byte prefix, then the key, then the IV.
    return joinBytes({{16, 8}, key, iv});
}

namespace {

// This is the Internet checksum. It sums big-endian 16-bit words, pads an odd last byte as a high
// byte and folds carries back in (0x1FFFE becomes 0xFFFF). It then complements the sum and returns
// it in network order, ready to be copied in with memcpy.
uint16_t checksum(const uint8_t* data, size_t length)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += (data[i] << 8) | data[i + 1];
    if (length & 1) sum += data[length - 1] << 8;
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return htons(static_cast<uint16_t>(~sum));
}

const uint8_t kDefaultDst[6] = {0x02, 0x00, 0x00, 0x11, 0x22, 0x34};
const uint8_t kDefaultSrc[6] = {0x02, 0x00, 0x00, 0x11, 0x22, 0x33};

} // namespace

Bytes ipv4UdpFrame(uint32_t src, uint32_t dst, uint16_t srcPort, uint16_t dstPort, const Bytes& payload,
                   const uint8_t dstMac[6], const uint8_t srcMac[6])
{
    // The frame is 14 Ethernet bytes, a 20-byte IPv4 header without options, 8 UDP bytes and then
    // the payload. Fields not set stay zero, including the UDP checksum.
    Bytes f(14 + 20 + 8 + payload.size());
    std::memcpy(f.data(), dstMac ? dstMac : kDefaultDst, 6);
    std::memcpy(f.data() + 6, srcMac ? srcMac : kDefaultSrc, 6);
    f[12] = 0x08;
    f[13] = 0x00;
    uint8_t* iph = f.data() + 14;
    // Version 4 and a header length of 5 words. TTL is 64, and protocol 17 is UDP.
    iph[0] = 0x45;
    const uint16_t total = htons(static_cast<uint16_t>(20 + 8 + payload.size()));
    std::memcpy(iph + 2, &total, 2);
    iph[8] = 64;
    iph[9] = 17;
    std::memcpy(iph + 12, &src, 4);
    std::memcpy(iph + 16, &dst, 4);
    // The checksum is taken while its own field is still zero.
    const uint16_t sum = checksum(iph, 20);
    std::memcpy(iph + 10, &sum, 2);
    uint8_t* udp = iph + 20;
    const uint16_t sp = htons(srcPort), dp = htons(dstPort),
                   len = htons(static_cast<uint16_t>(8 + payload.size()));
    std::memcpy(udp, &sp, 2);
    std::memcpy(udp + 2, &dp, 2);
    std::memcpy(udp + 4, &len, 2);
    std::memcpy(udp + 8, payload.data(), payload.size());
    return f;
}

Bytes arpRequest(const uint8_t senderMac[6], uint32_t senderIp, uint32_t targetIp)
{
    // 42 bytes are the 14 Ethernet bytes plus the 28-byte ARP body. The target MAC stays zero and
    // the destination is broadcast.
    Bytes f(42, 0);
    std::memset(f.data(), 0xFF, 6);
    std::memcpy(f.data() + 6, senderMac, 6);
    f[12] = 0x08;
    f[13] = 0x06;
    // Ethernet hardware, IPv4 protocol, address lengths 6 and 4, and opcode 1 for a request.
    const uint8_t header[8] = {0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};
    std::memcpy(f.data() + 14, header, 8);
    std::memcpy(f.data() + 22, senderMac, 6);
    std::memcpy(f.data() + 28, &senderIp, 4);
    std::memcpy(f.data() + 38, &targetIp, 4);
    return f;
}

// INADDR_LOOPBACK is in host order, hence htonl.
LoopbackSocket::LoopbackSocket() : LoopbackSocket(htonl(INADDR_LOOPBACK)) {}

LoopbackSocket::LoopbackSocket(uint32_t bindAddress)
{
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The port is left at zero so the system picks one. getsockname then reads it back, and it is
    // kept in network order.
    sa.sin_addr.s_addr = bindAddress;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        throw std::runtime_error("loopback socket");
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = sa.sin_port;
}

LoopbackSocket::~LoopbackSocket()
{
    if (fd_ >= 0) ::close(fd_);
}

void LoopbackSocket::sendTo(uint16_t port, const Bytes& datagram) const
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is expected in network order, as port() returns it.
    sa.sin_port = port;
    if (::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) !=
        static_cast<ssize_t>(datagram.size()))
        throw std::runtime_error("sendto");
}

bool LoopbackSocket::receive(Bytes& datagram, int timeoutMs, uint16_t* fromPort) const
{
    pollfd p{fd_, POLLIN, 0};
    // poll returns 0 on time-out and -1 on error, and both report false.
    if (::poll(&p, 1, timeoutMs) != 1) return false;
    // The buffer is sized for the largest UDP datagram, then shrunk to the received length.
    datagram.resize(65536);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t n = ::recvfrom(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) return false;
    datagram.resize(static_cast<size_t>(n));
    if (fromPort) *fromPort = sa.sin_port;
    return true;
}

} // namespace vpncore::test
