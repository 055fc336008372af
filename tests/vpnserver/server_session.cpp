/*
 * Holds one tunnel session behind a shared mutex: arm, installKey, setPrimary, disarm and
 * acceptConnect take it exclusively, while fromClient, decodeData, encodeData and lastSentId take
 * no lock of their own and are called under the shared one. acceptConnect checks the secret, and
 * for a new sender restarts the cipher, records the sender and encrypts a probe frame as the
 * answer.
 */
#include "server_session.h"

#include "core/engine/driver_packet.h"
#include "core/engine/tunnel_packet.h"
#include "core/engine/tunnel_protocol.h"

#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace vpnserver {
namespace {

// The frame inside the answer to a CONNECT: an ethertype reserved for local experiments, so
// the client's system ignores it, padded to the size of an IPv4 header with a zero address.
constexpr std::uint16_t kProbeEtherType = 0x88B5;
// 34 bytes: a 14-byte Ethernet header plus 20, the size of an IPv4 header, all zero but for the
// ethertype.
constexpr std::uint32_t kProbeFrameLength = 34;

bool sameEndpoint(const sockaddr_in& a, const sockaddr_in& b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

} // namespace

ServerSession::ServerSession(const vpncore::Secret& secret, CipherSettings cipher)
    : secret_(secret), settings_(std::move(cipher))
{
    restartCipher();
}

// No key is configured here; with armed_ false, acceptConnect refuses before it touches the
// cipher.
ServerSession::ServerSession() : armed_(false) {}

void ServerSession::arm(const vpncore::Secret& secret, CipherSettings cipher)
{
    std::unique_lock guard(lock_);
    secret_ = secret;
    settings_ = std::move(cipher);
    restartCipher();
    armed_ = true;
    // Clearing connected_ makes the current client CONNECT again, and that CONNECT restarts the
    // cipher for it.
    connected_ = false;
}

bool ServerSession::installKey(std::uint8_t slot, const std::vector<std::uint8_t>& keyBlob)
{
    std::unique_lock guard(lock_);
    // Not primary: the slot in use keeps encrypting until setPrimary.
    return cipher_.configure(slot, settings_.type, false, keyBlob.data(), static_cast<std::uint16_t>(keyBlob.size()));
}

bool ServerSession::setPrimary(std::uint8_t slot)
{
    std::unique_lock guard(lock_);
    return cipher_.setPrimary(slot);
}

void ServerSession::disarm()
{
    std::unique_lock guard(lock_);
    armed_ = false;
    connected_ = false;
    secret_ = vpncore::Secret{};
}

void ServerSession::restartCipher()
{
    // Configures settings_.slot as primary with the login's key; a refusal throws, so no caller
    // carries on with a cipher that lacks it.
    if (!cipher_.configure(settings_.slot, settings_.type, true, settings_.keyBlob.data(),
                           static_cast<std::uint16_t>(settings_.keyBlob.size())))
        throw std::runtime_error("the cipher refused the key");
}

ServerSession::ConnectResult ServerSession::acceptConnect(const std::uint8_t* datagram, std::size_t length,
                                                          const sockaddr_in& from, std::uint8_t* answer,
                                                          std::uint32_t& answerLength)
{
    std::unique_lock guard(lock_);
    // Length is tested before memcmp, so the secret is only compared in datagrams of at least
    // kConnectPacketSize bytes.
    if (!armed_ || length < vpncore::kConnectPacketSize ||
        std::memcmp(datagram + vpncore::kConnectSecretOffset, secret_.bytes, vpncore::Secret::kSize) != 0)
        return ConnectResult::Refused;
    // A repeat from the same address and port returns Known with cipher and packet ids untouched;
    // the same address with another port counts as a new sender and restarts the session.
    if (connected_ && sameEndpoint(from, client_)) return ConnectResult::Known;
    restartCipher();
    client_ = from;
    connected_ = true;

    vpncore::DriverPacket probe{};
    probe.frame[12] = kProbeEtherType >> 8;
    probe.frame[13] = kProbeEtherType & 0xFF;
    if (!vpncore::encodeDataPacket(cipher_, settings_.version, probe.frame, kProbeFrameLength, answer,
                                   answerLength))
        throw std::runtime_error("the cipher refused to encrypt the CONNECT answer");
    // Still under the exclusive lock, so a thread woken by the eventfd sees the new session once
    // it can take the lock.
    if (connectNotifier_ >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(connectNotifier_, &one, sizeof one);
    }
    return ConnectResult::NewSession;
}

bool ServerSession::fromClient(const sockaddr_in& from) const
{
    return connected_ && sameEndpoint(from, client_);
}

bool ServerSession::decodeData(const std::uint8_t* datagram, std::uint32_t length,
                               vpncore::DriverPacket* packet, const vpncore::OwnSourceTest* own)
{
    // client_ is read without locking here; the caller's shared lock keeps acceptConnect from
    // changing it meanwhile.
    vpncore::PeerLabel label{client_.sin_addr.s_addr, client_.sin_port};
    return vpncore::decodeDataPacket(cipher_, settings_.version, datagram, length, packet, label, own);
}

bool ServerSession::encodeData(std::uint8_t* frame, std::uint32_t frameLength, std::uint8_t* datagram,
                               std::uint32_t& datagramLength)
{
    return vpncore::encodeDataPacket(cipher_, settings_.version, frame, frameLength, datagram,
                                     datagramLength);
}

std::uint32_t ServerSession::lastSentId() const
{
    std::uint8_t primaryIsSlot1 = 0;
    std::uint32_t sent = 0, received = 0;
    cipher_.packetIdStatus(primaryIsSlot1, sent, received);
    return sent;
}

} // namespace vpnserver
