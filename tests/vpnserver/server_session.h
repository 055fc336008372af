// The server's side of one tunnel: the secret it accepts, the cipher pair it shares with the
// client, and the client's address and port, learnt from the first valid CONNECT. A CONNECT
// from a new address starts a fresh session (cipher restarted, so both ends count packet ids
// from 1 again) and is answered with one encrypted packet, which proves that the secret
// arrived. The downlink and uplink threads use the session under the shared lock; a new
// session takes it exclusively.
#pragma once

#include "core/cipher/cipher.h"
#include "core/cmn/records.h"

#include <netinet/in.h>

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace vpncore {
struct DriverPacket;
class OwnSourceTest;
}

namespace vpnserver {

struct CipherSettings {
    std::uint32_t type = vpncore::kCipherAesGcm;
    std::vector<std::uint8_t> keyBlob; // as ZVpnCipherAdd receives it
    std::uint8_t slot = 0;
    std::uint8_t version = 2; // 2 or more: data packets carry a packet id
};

class ServerSession {
public:
    ServerSession(const vpncore::Secret& secret, CipherSettings cipher);
    // Without a login yet: every CONNECT is refused until arm().
    ServerSession();

    // For the control side: a login sets the secret and the first key (the client must CONNECT
    // again), a key change adds a key and later makes it primary, a logout disarms.
    void arm(const vpncore::Secret& secret, CipherSettings cipher);
    bool installKey(std::uint8_t slot, const std::vector<std::uint8_t>& keyBlob);
    bool setPrimary(std::uint8_t slot);
    void disarm();
    // An eventfd written once for every new session (valid CONNECT from a new sender).
    void setConnectNotifier(int eventFd) { connectNotifier_ = eventFd; }

    // Takes a CONNECT datagram from the given sender. With the right secret from a new sender
    // the session restarts for that sender and the answer (an encrypted data packet of
    // kMaxDatagramSize at most) is written to answer. A wrong secret or a short packet is
    // refused; a repeat from the current client changes nothing.
    enum class ConnectResult { Refused, Known, NewSession };
    ConnectResult acceptConnect(const std::uint8_t* datagram, std::size_t length, const sockaddr_in& from,
                                std::uint8_t* answer, std::uint32_t& answerLength);

    // The lock that the data paths hold while they use the calls below.
    std::shared_lock<std::shared_mutex> shared() { return std::shared_lock(lock_); }

    // Under the shared lock. True once a client has sent a valid CONNECT.
    bool connected() const { return connected_; }
    const sockaddr_in& client() const { return client_; }
    bool fromClient(const sockaddr_in& from) const;
    // Decrypts a data datagram of the client into packet (MAC addresses left to the caller);
    // frames whose sender own calls ours are refused before the replay window.
    bool decodeData(const std::uint8_t* datagram, std::uint32_t length, vpncore::DriverPacket* packet,
                    const vpncore::OwnSourceTest* own);
    // Encrypts a frame (in a buffer of kFrameSpace bytes) into a datagram of kMaxDatagramSize.
    // Only the uplink thread encodes under the shared lock (a CONNECT answer is encoded under
    // the exclusive one), so send ids stay in order.
    bool encodeData(std::uint8_t* frame, std::uint32_t frameLength, std::uint8_t* datagram,
                    std::uint32_t& datagramLength);
    std::uint32_t lastSentId() const;

private:
    void restartCipher();

    std::shared_mutex lock_;
    vpncore::Secret secret_;
    CipherSettings settings_;
    vpncore::Cipher cipher_;
    bool armed_ = true;
    int connectNotifier_ = -1;
    bool connected_ = false;
    sockaddr_in client_{};
};

} // namespace vpnserver
