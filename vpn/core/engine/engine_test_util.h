// Frames, key blobs and loopback sockets shared by the engine's tests.
#pragma once

#include "core/adapter/fake_adapter_device.h"
#include "core/cipher/cipher.h"
#include "core/engine/connection_list.h"

#include <netinet/in.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace vpncore::test {

using Bytes = std::vector<uint8_t>;

std::string toHex(const uint8_t* data, size_t length);
inline std::string toHex(const Bytes& bytes)
{
    return toHex(bytes.data(), bytes.size());
}
Bytes fromHex(const std::string& hex);

uint32_t ip(const char* dotted); // network order

// An engine without zeroconf over a fake adapter device that shares `state`.
inline std::unique_ptr<VpnCore>
engineOverFakeAdapter(const std::shared_ptr<vpnapi::FakeAdapterDevice::State>& state)
{
    return std::unique_ptr<VpnCore>(VpnCore::create(false, nullptr, nullptr, nullptr,
                                                    std::make_unique<vpnapi::FakeAdapterDevice>(state)));
}

// A type-1 tunnel from 127.0.0.1 to a loopback server with interface 10.8.0.2/16, the engine's
// inbound port set first (ports in network order).
bool addLoopbackTunnel(ConnectionList& engine, const Secret& secret, uint16_t inboundPort, uint16_t peerPort,
                       uint16_t tunnelId = 0x0102, uint8_t version = 2, uint32_t type = 1);

// The frames the fake adapter has written, once at least count are there (all so far after 5 s).
std::vector<Bytes> awaitAdapterFrames(vpnapi::FakeAdapterDevice::State& state, size_t count);

// The parts one after another. Byte lists are joined at their final size: gcc 12 takes the
// growth path of vector::insert after a short list for an out-of-bounds copy (-Warray-bounds).
Bytes joinBytes(std::initializer_list<Bytes> parts);

// The key blobs the service hands to the cipher slots.
Bytes aesBlob(const Bytes& key);
Bytes blowfishBlob(const Bytes& key, const Bytes& iv);

// The AES key of the tests' tunnels.
inline const Bytes kAesKey = fromHex("000102030405060708090a0b0c0d0e0f");

// An Ethernet frame carrying an IPv4/UDP datagram with the given payload.
Bytes ipv4UdpFrame(uint32_t src, uint32_t dst, uint16_t srcPort, uint16_t dstPort, const Bytes& payload,
                   const uint8_t dstMac[6] = nullptr, const uint8_t srcMac[6] = nullptr);
// An ARP request from (senderMac, senderIp) for targetIp.
Bytes arpRequest(const uint8_t senderMac[6], uint32_t senderIp, uint32_t targetIp);

// A loopback UDP socket on a port the system picks; closed on destruction.
class LoopbackSocket {
public:
    LoopbackSocket();
    // Bound to another local address (network order) instead.
    explicit LoopbackSocket(uint32_t bindAddress);
    ~LoopbackSocket();
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    uint16_t port() const { return port_; } // network order
    void sendTo(uint16_t port, const Bytes& datagram) const;
    // Waits up to timeoutMs for a datagram; false on time-out. Reports the sender's port.
    bool receive(Bytes& datagram, int timeoutMs, uint16_t* fromPort = nullptr) const;

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

} // namespace vpncore::test
