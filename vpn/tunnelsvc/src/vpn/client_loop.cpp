// The connected main loop of vpn::Client: each pass 1. leaves on a stop, a failed engine check
// or a silent server, 2. reads one byte of the control stream without blocking, 3. handles a
// complete frame (routes, key change acknowledgement, keepalive answer), 4. when idle, runs the
// cipher exchange and the keepalive, then waits a period (500 ms) for the next byte. On leaving it
// reports 142 and closes the connection (connectionClose, also here).
#include "tunnelsvc/src/vpn/client.h"

#include "core/engine/engine_locks.h"
#include "tunnelsvc/src/common/callbacks.h"
#include "tunnelsvc/src/common/result_codes.h"
#include "tunnelsvc/src/vpn/engine_api.h"
#include "tunnelsvc/src/vpn/ip_text.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstring>
#include <vector>

namespace vpn {

namespace {

using vpncore::ReadGuard;
using vpncore::WriteGuard;

// Every callback and log call here goes through the one hub instance that Callbacks::getInstance
// returns.
Callbacks& hub()
{
    return *Callbacks::getInstance();
}

// Results below 100, success and kKeepaliveSent (4) among them, let the loop go on; 100 and above
// end the connection.
constexpr int kFailureFloor = 100; // results from here on end the loop

} // namespace

// The connection deadline is set here, and each handled frame pushes it 120 s ahead. A server that
// sends nothing for 120 s ends the loop through checkTimeoutConnection, even though keepalives go
// out every 60 s.
void Client::mainLoop()
{
    {
        WriteGuard guard(lock_);
        deadline_ = now() + kConnectionDeadline;
    }
    // recvByte builds the frame in this buffer. position and length carry its progress from one
    // byte to the next and are reset after each complete frame.
    std::vector<std::uint8_t> buffer(kMaxFrameLength);
    std::size_t position = 0;
    std::size_t length = buffer.size();
    bool byteReceived = false;

    for (;;) {
        // Checked before every byte. drvCheckConn and checkTimeoutConnection return early until
        // their timers fall due, so on most passes they cost only a lock.
        if (tls_ == nullptr || stopRequested() || drvCheckConn() != 0 || checkTimeoutConnection() != 0) break;
        std::uint8_t byte;
        ERR_clear_error();
        const int got = SSL_read(tls_, &byte, 1);
        if (got == 1) {
            byteReceived = true;
            // An incomplete frame loops straight back for its next byte, with no wait and no
            // timers run.
            const int rc = recvByte(byte, buffer.data(), position, length);
            if (rc == kFrameIncomplete) continue;
            if (rc != kFrameComplete) break; // 149: a bad frame ends the connection
            int handled = mainLoopProcessMessage(buffer.data());
            position = 0;
            length = buffer.size();
            // After a frame, the cipher exchange and the keepalive get their turn, just as on an
            // idle pass. A kKeepaliveSent result passes because it is below the floor.
            if (handled >= kFailureFloor) break;
            if (cipherExchangeQuery() >= kFailureFloor) break;
            byteReceived = false;
            if (keepalive(false) >= kFailureFloor) break;
            continue;
        }
        const int error = SSL_get_error(tls_, got);
        if (error == SSL_ERROR_WANT_READ) {
            // A frame is partly read, so the loop waits for the rest of it and does not send
            // anything in the middle.
            if (byteReceived) {
                const int rc = waitForRead(1);
                if (rc != result::kSuccess && rc != result::kTimeout) break;
                continue;
            }
            int rc = cipherExchangeQuery();
            // The keepalive runs only when the exchange did not fail. A keepalive result of 0
            // means nothing was due, so the client idles; 4 means one went out, so the loop reads
            // again at once; anything else ends the loop.
            if (rc < kFailureFloor) rc = keepalive(false);
            if (rc == result::kSuccess) {
                if (stopRequested()) break;
                // Idle: wait a period for the server's next byte (or a stop).
                waiter_->waitUntil(socket_, -1, -1, deadlineAfter(1), readWaitPeriodMs());
            } else if (rc == kKeepaliveSent) {
                byteReceived = false;
            } else {
                break;
            }
        } else if (error == SSL_ERROR_WANT_WRITE) {
            const int rc = waitForWrite(1);
            if (rc != result::kSuccess && rc != result::kTimeout) break;
        } else if (error == SSL_ERROR_ZERO_RETURN) {
            // A clean TLS close reports 142 here and sets the stop, which the check at the top of
            // the next pass acts on.
            hub().logVpnClientDbg("VPNClient[%04d] - connection closed by peer", clientNumber_);
            report(result::kClosedByPeer);
            setStop(true);
        } else {
            hub().logVpnClientDbg("VPNClient[%04d] - connection closed by peer", clientNumber_);
            setStop(true);
        }
    }
    // Reached on every way out of the loop, including after the report for a peer's close.
    report(result::kClosedByPeer);
    connectionClose();
}

// frame[3] holds the message type. Frames of any type, unknown ones too, refresh the deadline
// unless handling them returned a code of 100 or more.
int Client::mainLoopProcessMessage(const std::uint8_t* frame)
{
    const int length = readMessageLen(frame);
    if (length < 0) return result::kBadMessageLength;
    int rc = result::kSuccess;
    switch (frame[3]) {
    case VPNMESSAGE_ROUTES:
        logDbg("received ROUTES message");
        // The ROUTES payload starts after the frame header, so its length is the frame's length
        // minus kFrameHeaderSize.
        rc = processMessageRoutes(frame + kFrameHeaderSize,
                                  static_cast<std::size_t>(length) - kFrameHeaderSize);
        break;
    case VPNMESSAGE_R_KEYCHANGE:
        logDbg("received R_KEYCHANGE message");
        // The server's acknowledgement makes the announced slot primary in the engine.
        rc = drvCipherSetAsPrimary();
        break;
    case VPNMESSAGE_R_KEEPALIVE:
        logDbg("received R_KEEPALIVE message");
        break;
    default:
        logDbg("received invalid/unknown message (%d)", frame[3]);
        break;
    }
    if (rc > 99) return rc;
    WriteGuard guard(lock_);
    deadline_ = now() + kConnectionDeadline;
    return rc;
}

// A list start and a list end bracket the route list's maintenance around the touches. A default
// route is honoured only together with the list-start flag. The safe LAN state is updated under
// lock_, and the host is notified outside it, only on a change.
int Client::processMessageRoutes(const std::uint8_t* payload, std::size_t length)
{
    RoutesMessage message;
    const int rc = parseRoutes(payload, length, message);
    if (rc == result::kBadMessageLength) {
        logDbg("received ROUTES message of incorrect length");
        return rc;
    }
    if (rc != result::kSuccess) {
        logDbg("received ROUTES message with invalid structure");
        return rc;
    }
    if (message.flags & kRoutesListStart) routeList_.maintenanceStart();
    touchRoutesReceived(message.entries.data(), message.entries.size());
    if ((message.flags & (kRoutesListStart | kRoutesDefaultRoute)) ==
        (kRoutesListStart | kRoutesDefaultRoute)) {
        // The halves pass the same server check as announced entries: the host route to the
        // server comes first, or the tunnel would carry its own packets.
        const RouteEntry halves[] = {{0, htonl(0x80000000u)}, {htonl(0x80000000u), htonl(0x80000000u)}};
        touchRoutesReceived(halves, 2);
        logDbg("received ROUTES with default route flag");
    }
    if (message.flags & kRoutesListEnd) routeList_.maintenanceDone();
    const bool safe = (message.flags & kRoutesSafeLan) != 0;
    bool changed = false;
    {
        WriteGuard guard(lock_);
        if (safe != safeLan_) {
            safeLan_ = safe;
            changed = true;
        }
    }
    if (changed) hub().vpnClientSafeLanStatusChange(this, safe);
    return result::kSuccess;
}

// Returns the last touch's result, so an earlier touch's failure is overwritten. With no entries
// it returns getRoute's result.
int Client::touchRoutesReceived(const RouteEntry* entries, std::size_t count)
{
    const std::uint32_t server = serverAddress();
    std::uint32_t bestMask = 0;
    int rc = engineApi().getRoute(server, nullptr, &bestMask, nullptr);
    // When the engine has no route to the server, every entry is touched without the server check.
    if (rc != 0) {
        for (std::size_t i = 0; i < count; ++i)
            rc = routeList_.touch(entries[i].network, entries[i].mask, false, true);
        return rc;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const RouteEntry& entry = entries[i];
        if (ntohl(entry.mask) >= ntohl(bestMask) && entry.network == (server & entry.mask))
            routeToServerAdd();
        rc = routeList_.touch(entry.network, entry.mask, false, true);
    }
    return rc;
}

// Rate-limited by nextKeepalive_: returns 0 when none is due. Returns the send's error when
// sending fails, and otherwise 4. When waiting for a reply, it reads one frame and accepts only
// R_KEEPALIVE.
int Client::keepalive(bool waitForReply)
{
    {
        ReadGuard guard(lock_);
        if (now() < nextKeepalive_) return result::kSuccess;
    }
    if (int rc = sendMessageKeepalive(); rc != result::kSuccess) {
        hub().logVpnClientDbg("VPNClient[%04d] - unable to send keepalive packet, closing connection",
                              clientNumber_);
        return rc;
    }
    {
        WriteGuard guard(lock_);
        nextKeepalive_ = now() + kKeepaliveInterval;
    }
    if (!waitForReply) return kKeepaliveSent;
    std::vector<std::uint8_t> frame(kMaxFrameLength);
    std::size_t length = frame.size();
    if (int rc = receiveMessage(frame.data(), length); rc != result::kSuccess) return rc;
    return frame[3] == VPNMESSAGE_R_KEEPALIVE ? kKeepaliveSent : result::kResponseNotOk;
}

bool Client::shouldExchangeCipher()
{
    ReadGuard guard(lock_);
    // A due state set by drvCheckConn overrides the timer.
    return exchangeState_ == kExchangeDue || now() >= nextExchange_;
}

int Client::mainLoopSendMessages()
{
    const int rc = cipherExchangeQuery();
    if (rc >= kFailureFloor) return rc;
    return keepalive(false);
}

// A due state or an expired exchange timer starts a key change. A still-unacknowledged key is sent
// again and not replaced.
int Client::cipherExchangeQuery()
{
    bool retry;
    {
        ReadGuard guard(lock_);
        if (exchangeState_ != kExchangeDue && now() < nextExchange_) return result::kSuccess;
        retry = exchangeState_ == kExchangePending;
    }
    int rc;
    if (retry) {
        // Unacknowledged: announce the same key in the same slot again. A new key here would
        // land in the slot that encrypts now, and the engine is left as it is.
        logDbg("key change not acknowledged, sending it again");
        rc = sendMessageQKeyChange();
        if (rc != result::kSuccess) {
            hub().logVpnClientDbg(
                "VPNClient[%04d] - unable to exchange symetric cipher - message sending failed, error %d",
                clientNumber_, rc);
            return rc;
        }
    } else {
        {
            WriteGuard guard(lock_);
            // Set before the new key is made, so a key that is not acknowledged is resent on the
            // next due pass. A later R_KEYCHANGE returns the state to idle.
            exchangeState_ = kExchangePending;
        }
        if ((rc = cipherConfigureRnd()) != result::kSuccess) {
            hub().logVpnClientDbg("VPNClient[%04d] - unable to exchange symetric cipher - cipher "
                                  "configuration failed, error %d",
                                  clientNumber_, rc);
            return rc;
        }
        // The new key is added as non-primary, so the engine keeps encrypting with the old one
        // until the server acknowledges.
        if ((rc = drvCipherAdd(false)) != result::kSuccess) {
            hub().logVpnClientDbg(
                "VPNClient[%04d] - unable to exchange symetric cipher - cipher adding failed, error %d",
                clientNumber_, rc);
            return rc;
        }
        if ((rc = sendMessageQKeyChange()) != result::kSuccess) {
            hub().logVpnClientDbg(
                "VPNClient[%04d] - unable to exchange symetric cipher - message sending failed, error %d",
                clientNumber_, rc);
            return rc;
        }
    }
    WriteGuard guard(lock_);
    // After a send or a resend, the next attempt waits for the exchange time set here. The key
    // change message also moves the keepalive 60 s ahead.
    setNextExchange(now());
    nextKeepalive_ = now() + kKeepaliveInterval;
    return result::kSuccess;
}

int Client::sendMessageQKeyChange()
{
    std::vector<std::uint8_t> payload;
    {
        ReadGuard guard(lock_);
        if (!cipher_) return result::kNoCipher;
        std::size_t size = 0;
        // A first call with a null buffer only gets the size. The payload is the cipher type byte,
        // the slot byte, then the config.
        cipher_->generateConfigMessage(nullptr, size);
        payload.resize(size + 2);
        payload[0] = static_cast<std::uint8_t>(cipher_->getType());
        payload[1] = cipher_->slot();
        if (int rc = cipher_->generateConfigMessage(payload.data() + 2, size); rc != result::kSuccess) {
            hub().logVpnClientDbg("VPNClient[%04d] - unable to generate cipher config message for "
                                  "VPNMESSAGE_Q_KEYCHANGE, error %d",
                                  clientNumber_, rc);
            return rc;
        }
    }
    const int rc = sendMessage(VPNMESSAGE_Q_KEYCHANGE, payload.data(), payload.size());
    // The payload holds key material, so it is wiped once sent, after lock_ is released.
    OPENSSL_cleanse(payload.data(), payload.size());
    return rc;
}

int Client::drvCipherSetAsPrimary()
{
    int status;
    {
        WriteGuard guard(lock_);
        // The state goes idle before the cipher check, so even a failed acknowledgement allows a
        // new exchange.
        exchangeState_ = kExchangeIdle;
        if (!cipher_) return result::kNoCipher;
        status = engineApi().cipherSetAsPrimary(serverAddress_, serverPort_, cipher_->slot());
    }
    if (status != 0) {
        logClientErr(status, "Unable to set cipher as primary in driver");
        return result::kCipherNotPrimary;
    }
    hub().logVpnClientDbg("VPNClient[%04d]: cipher set as primary in driver", clientNumber_);
    return result::kSuccess;
}

int Client::processMessageRKeyChange(const std::uint8_t*, std::size_t)
{
    return drvCipherSetAsPrimary();
}

int Client::checkTimeouts()
{
    return checkTimeoutConnection();
}

int Client::checkTimeoutConnection()
{
    ReadGuard guard(lock_);
    if (now() >= deadline_) {
        logDbg("connection timeout, terminating connection");
        return result::kServerSilent;
    }
    return result::kSuccess;
}

// Runs at most every 30 s. A failed status query or a dead tunnel ends the loop, and
// nextEngineCheck_ is then left unchanged.
int Client::drvCheckConn()
{
    WriteGuard guard(lock_);
    if (now() < nextEngineCheck_) return result::kSuccess;
    // The health query runs whatever the exchange state: a dead tunnel behind a server that
    // never acknowledges a key change must still end the connection.
    std::uint8_t slot = 0;
    std::uint32_t sent = 0, received = 0;
    bool dead = false;
    const int status = engineApi().connectionGetStatus(connectionId_, serverAddress_, serverPort_, &slot,
                                                       &sent, &received, &dead);
    if (status != 0) {
        logDbg("Unable to get status of the VPN connection from driver (error %d), disconnecting", status);
        return result::kTunnelStatusUnavailable;
    }
    if (dead) {
        logDbg("UDP packets not coming from the other side, VPN tunnel probably broken, disconnecting");
        return result::kTunnelDead;
    }
    // A counter above 0x2000000 marks an exchange due, but only when idle, so an exchange already
    // under way is not restarted.
    if (exchangeState_ == kExchangeIdle && (sent > kPacketIdLimit || received > kPacketIdLimit)) {
        logDbg("going to change cipher [%d] %08x/%08x", slot, sent, received);
        exchangeState_ = kExchangeDue;
    }
    nextEngineCheck_ = now() + kEngineCheckInterval;
    return result::kSuccess;
}

// Values are copied and connectionRegistered_ is cleared under lock_, so a second close skips the
// engine deletion. The engine calls then run without the lock.
void Client::connectionClose()
{
    routeList_.clear();
    bool registered;
    long long id;
    std::uint32_t server, client, mask;
    std::uint16_t port;
    std::uint8_t secret[kSecretSize];
    {
        WriteGuard guard(lock_);
        registered = connectionRegistered_;
        connectionRegistered_ = false;
        id = connectionId_;
        server = serverAddress_;
        port = serverPort_;
        client = ipConfig_.clientAddress;
        mask = ipConfig_.mask;
        std::memcpy(secret, ipConfig_.secret, kSecretSize);
    }
    if (registered) {
        if (int status = engineApi().connectionDelete(id, server, port, secret); status != 0)
            logClientErr(status, "Unable to delete connection in driver");
        std::uint32_t index = 0;
        if (engineApi().adapterIndex(&index) == 0) {
            const std::uint32_t first = (client & mask) | htonl(1);
            logDbg("flushing ARP cache for adapter 0x%X, IP %s", index, dotted(first).c_str());
            engineApi().arpDelete(index, first);
        }
    }
    // The copied secret is wiped whether or not the connection was registered.
    OPENSSL_cleanse(secret, sizeof secret);
    routeToServerDelete();
    if (!setVifnetAdapterBindingOrder(false))
        logDbg("Unable to change adapter binding order. DNS resolution will not work in the required order.");
    // The transport closes last, after the engine, routes and adapter order have been dealt with.
    closeTransport();
}

} // namespace vpn
