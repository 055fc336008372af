// The channel of one control connection to a VPN server: its TLS handle and socket, the
// protocol version in force, and bounded, abortable waits. vpn::CommunicationObject sends and
// receives frames; vpn::CommunicationObjectOut adds the client's side (keepalive query, UDP
// secret exchange). Users (the protocol client, the certificate fetcher) derive from it and
// close the connection through connectionClose().
//
// Every wait polls the channel's stop signal beside its socket, so another thread that stops a
// channel ends its waits at once, whatever the peer sends. Waits run in periods of 500 ms (the
// wait period; tests may lengthen it) on the engine's monotonic clock (cmn::getMs64), so a test
// that advances that clock ends them at the next period. A step that may take many waits (a
// frame's receive, the TLS handshake) has one deadline of the wait count x the period as a
// whole: a peer that trickles a byte now and then cannot renew it.
#pragma once

#include "common/rv_mutex.h"
#include "tunnelsvc/src/common/stop_signal.h"

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vpn {

// Waits on descriptors in periods with the channel's stop signal.
class SocketHelper {
public:
    // Results besides the ready bits.
    static constexpr int kStopped = 0;
    static constexpr int kReadReady = 1;
    static constexpr int kWriteReady = 2;
    static constexpr int kErrorReady = 4;
    static constexpr int kWaitFailed = 8;
    static constexpr int kTimedOut = 16;
    // A deadline that never comes: the wait lasts until it is stopped.
    static constexpr std::uint64_t kNoDeadline = 0;

    explicit SocketHelper(const StopSignal& stop) : stop_(stop) {}

    // -1 for a descriptor not watched. count > 0: periods before kTimedOut; count <= 0: until
    // stopped. Returns the ready bits of the watched descriptors, kStopped, kTimedOut or
    // kWaitFailed; a stop wins over ready descriptors.
    int waitForRWE(int readFd, int writeFd, int errorFd, int count, int seconds, int microseconds);
    // The same until deadline (ms of cmn::getMs64, or kNoDeadline), in periods of periodMs.
    int waitUntil(int readFd, int writeFd, int errorFd, std::uint64_t deadline, int periodMs);

private:
    const StopSignal& stop_;
};

class CommunicationObject {
public:
    static constexpr int kWaitPeriodMs = 500;

    CommunicationObject(int waitCount, bool closeOnError);
    virtual ~CommunicationObject();
    CommunicationObject(const CommunicationObject&) = delete;
    CommunicationObject& operator=(const CommunicationObject&) = delete;

    // Closes the TLS handle, the socket and whatever the user attached to the connection.
    virtual void connectionClose() = 0;
    virtual void doLogDbg(const char* text);
    virtual void doLogErr(int resultCode, int systemCode, const char* text);

    // One frame with the payload; socket/tls -1/null mean the channel's own. 0 or a result code.
    int sendMessage(std::uint8_t type, const void* payload, std::size_t payloadLength, int socket = -1,
                    SSL* tls = nullptr);
    // Blocks until a whole frame is in buffer; length: capacity in, frame length out.
    int receiveMessage(std::uint8_t* buffer, std::size_t& length);

    int waitForRead(int count, int socket = -1);
    int waitForWrite(int count, int socket = -1);
    int waitForRead();
    int waitForWrite();
    // The same until deadline (cmn::getMs64, SocketHelper::kNoDeadline: until stopped).
    int waitForReadUntil(std::uint64_t deadline, int socket = -1);
    int waitForWriteUntil(std::uint64_t deadline, int socket = -1);
    // The deadline of a step that starts now: the wait count's periods from now.
    std::uint64_t stepDeadline() const;
    // The deadline of count periods from now; count <= 0: SocketHelper::kNoDeadline.
    std::uint64_t deadlineAfter(int count) const;

    int sendMessageErr(std::uint8_t code);
    int sendMessageVersion(std::uint8_t version);
    int sendMessageKeepalive();
    struct OkFlagRef {
        std::uint8_t type;
        std::uint16_t length;
        const std::uint8_t* data;
    };
    int sendMessageOK(const std::vector<OkFlagRef>& flags);

    // Stores the version; whether the client accepts it (minimum <= version < 5).
    bool setProtoVersion(std::uint8_t version);
    std::uint8_t protoVersion() const;
    void setTcpAddressLocalPeer();

    void logDbg(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void logErr(int resultCode, int systemCode, const char* fmt, ...) __attribute__((format(printf, 4, 5)));

    // true: every wait of the channel ends; false: for the next connection, nobody waiting.
    void setStop(bool stop);
    bool stopRequested() const;

protected:
    // Frees the TLS handle and closes the socket; the users' connectionClose calls it.
    void closeTransport();
    int readWaitCount() const;
    int readWaitPeriodMs() const;

    mutable RVRwMutex lock_;
    SSL* tls_ = nullptr;
    int socket_ = -1;
    std::uint32_t localTcpAddress_ = 0; // network order
    std::uint16_t localTcpPort_ = 0;    // network order
    std::uint8_t protoVersion_ = 0;
    std::shared_ptr<SocketHelper> waiter_;
    int waitCount_;
    int waitPeriodMs_ = kWaitPeriodMs;
    StopSignal stop_; // its own lock
    const bool closeOnError_;

private:
    struct WaitTexts;
    static const WaitTexts kReadTexts;
    static const WaitTexts kWriteTexts;
    // A wait's result code, logged, and the connection closed on failure with close-on-error.
    int finishWait(int waited, int readyBit, const WaitTexts& texts);
    // 0 while a read step may go on; once stopped or past its deadline, what its wait gives then.
    int readStepEnd(std::uint64_t deadline);
};

class CommunicationObjectOut : public virtual CommunicationObject {
public:
    CommunicationObjectOut(int waitCount, bool closeOnError) : CommunicationObject(waitCount, closeOnError) {}

    // Ties the control connection to the engine's UDP tunnel: the engine repeats the secret
    // until the server acknowledges it. 0, 106, 107, 140, 144, 167 or 226.
    int udpConnect(std::uint32_t serverAddress, std::uint16_t serverPort, std::uint32_t* localTcpAddress);

protected:
    int drvSecretStartSending(std::uint32_t address, std::uint16_t port);
    int waitForSecretReceived();
    int drvSecretStopSending(std::uint32_t address, std::uint16_t port);
};

} // namespace vpn
