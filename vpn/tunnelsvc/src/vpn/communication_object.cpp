/*
 * Implements the TLS control channel. It waits on the socket with poll, ending early on a stop
 * request, sends whole frames built by buildFrame, and reads incoming frames one byte at a time
 * through recvByte. Each wait is bounded by a deadline of waitCount periods. Its outcome goes
 * through finishWait, which maps it to a result code, logs it and closes the connection when
 * closeOnError_ is set; the receive path closes it itself otherwise. The reader-writer lock_
 * guards settings and addresses read across threads. The outgoing object adds the UDP secret
 * exchange: start the engine sending, wait for SECRET_RECEIVED on the channel, then stop it.
 */
#include "tunnelsvc/src/vpn/communication_object.h"

#include "core/cmn/clock.h"
#include "core/engine/engine_locks.h"
#include "tunnelsvc/src/common/result_codes.h"
#include "tunnelsvc/src/vpn/engine_api.h"
#include "tunnelsvc/src/vpn/ip_text.h"
#include "tunnelsvc/src/vpn/lib_vpn.h"
#include "tunnelsvc/src/vpn/vpn_message.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <optional>
#include <span>

namespace vpn {

namespace {

using vpncore::ReadGuard;
using vpncore::WriteGuard;

} // namespace

// What a failed wait logs (the read's time-out only when the failure closes the connection).
struct CommunicationObject::WaitTexts {
    // Logged on a time-out only when timeoutAlwaysLogged or closeOnError_ is set.
    const char* timeout;
    bool timeoutAlwaysLogged;
    const char* aborted;
    const char* failed;
};

// Reads log their time-out only when it closes the connection; writes always log theirs.
const CommunicationObject::WaitTexts CommunicationObject::kReadTexts{
    "read operation timeout, closing connection", false, "read operation aborted, closing connection",
    "network error occured while reading message from peer, closing connection"};
const CommunicationObject::WaitTexts CommunicationObject::kWriteTexts{
    "write operation timeout, closing connection", true, "write operation aborted, closing connection",
    "network error occurred while sending message to peer, closing connection"};

// ---- Waiting ----

int SocketHelper::waitForRWE(int readFd, int writeFd, int errorFd, int count, int seconds, int microseconds)
{
    // Converts the select-style period to milliseconds: 2 s plus 500000 µs is 2500 ms, and count 3
    // puts the deadline 7500 ms after the rounded-up clock reading. A count of 0 or below waits
    // with no deadline.
    const int periodMs = seconds * 1000 + microseconds / 1000;
    const std::uint64_t deadline =
        count > 0 ? cmn::getMs64RoundedUp() + static_cast<std::uint64_t>(count) * periodMs : kNoDeadline;
    return waitUntil(readFd, writeFd, errorFd, deadline, periodMs);
}

int SocketHelper::waitUntil(int readFd, int writeFd, int errorFd, std::uint64_t deadline, int periodMs)
{
    // poll in place of select: no limit on descriptor numbers.
    std::array<pollfd, 3> fds;
    std::size_t n = 0;
    // Only non-negative descriptors get a slot, packed from index 0; each call returns its index
    // or -1, so the result bits below skip unwatched roles.
    const auto watch = [&](int fd, short events) {
        if (fd < 0) return -1;
        fds[n] = {fd, events, 0};
        return static_cast<int>(n++);
    };
    const int r = watch(readFd, POLLIN);
    const int w = watch(writeFd, POLLOUT);
    const int e = watch(errorFd, POLLPRI);
    const auto left = [deadline]() -> std::optional<std::int64_t> {
        if (deadline == kNoDeadline) return std::nullopt;
        // The remaining milliseconds, clamped at 0 so a passed deadline does not wrap the unsigned
        // subtraction into a huge value; nullopt means no limit.
        return static_cast<std::int64_t>(deadline - std::min(deadline, cmn::getMs64()));
    };
    // The four outcomes of waitUnlessStopped map to the helper's codes; only Ready goes on to
    // decode revents.
    switch (waitUnlessStopped(std::span(fds.data(), n), stop_, periodMs, left)) {
    case WaitEnd::Stopped:
        return kStopped;
    case WaitEnd::TimedOut:
        return kTimedOut;
    case WaitEnd::Failed:
        return kWaitFailed;
    case WaitEnd::Ready:
        break;
    }
    int bits = 0;
    // A socket in error or hung up counts as readable/writable: the next call reports it.
    if (r >= 0 && (fds[r].revents & (POLLIN | POLLERR | POLLHUP))) bits |= kReadReady;
    if (w >= 0 && (fds[w].revents & (POLLOUT | POLLERR | POLLHUP))) bits |= kWriteReady;
    // Urgent data or an error on the error descriptor sets the error bit.
    if (e >= 0 && (fds[e].revents & (POLLPRI | POLLERR))) bits |= kErrorReady;
    return bits != 0 ? bits : kWaitFailed; // nothing but POLLNVAL: not a descriptor
}

// ---- Channel ----

CommunicationObject::CommunicationObject(int waitCount, bool closeOnError)
    : waiter_(std::make_shared<SocketHelper>(stop_)), waitCount_(waitCount),
      closeOnError_(closeOnError)
{
}

CommunicationObject::~CommunicationObject() = default;

// The default sinks drop the text; logDbg and logErr format into them.
void CommunicationObject::doLogDbg(const char*) {}

void CommunicationObject::doLogErr(int, int, const char*) {}

void CommunicationObject::logDbg(const char* fmt, ...)
{
    // Text longer than 255 characters is cut short by vsnprintf.
    char text[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    doLogDbg(text);
}

void CommunicationObject::logErr(int resultCode, int systemCode, const char* fmt, ...)
{
    char text[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    doLogErr(resultCode, systemCode, text);
}

void CommunicationObject::setStop(bool stop)
{
    // Sets or clears the flag that waitUntil hands to every wait; clearing it lets later waits run
    // again.
    if (stop)
        stop_.request();
    else
        stop_.clear();
}

bool CommunicationObject::stopRequested() const
{
    return stop_.requested();
}

int CommunicationObject::readWaitCount() const
{
    ReadGuard guard(lock_);
    return waitCount_;
}

void CommunicationObject::closeTransport()
{
    // The TLS object goes first, sending its shutdown over the still-open socket; both handles are
    // reset, so a second call does nothing.
    if (tls_) {
        SSL_shutdown(tls_);
        SSL_free(tls_);
        tls_ = nullptr;
    }
    if (socket_ >= 0) {
        ::shutdown(socket_, SHUT_RDWR);
        ::close(socket_);
        socket_ = -1;
    }
}

int CommunicationObject::readWaitPeriodMs() const
{
    ReadGuard guard(lock_);
    return waitPeriodMs_;
}

std::uint64_t CommunicationObject::deadlineAfter(int count) const
{
    if (count <= 0) return SocketHelper::kNoDeadline;
    const auto periodMs = static_cast<std::uint64_t>(readWaitPeriodMs());
    // From the reading rounded up, so that the step is not a fraction of a millisecond short.
    return cmn::getMs64RoundedUp() + static_cast<std::uint64_t>(count) * periodMs;
}

std::uint64_t CommunicationObject::stepDeadline() const
{
    return deadlineAfter(readWaitCount());
}

int CommunicationObject::waitForRead(int count, int socket)
{
    return waitForReadUntil(deadlineAfter(count), socket);
}

int CommunicationObject::waitForWrite(int count, int socket)
{
    return waitForWriteUntil(deadlineAfter(count), socket);
}

int CommunicationObject::waitForReadUntil(std::uint64_t deadline, int socket)
{
    // A negative socket means this object's own; the same descriptor is watched for reading and
    // for urgent data.
    const int fd = socket >= 0 ? socket : socket_;
    return finishWait(waiter_->waitUntil(fd, -1, fd, deadline, readWaitPeriodMs()), SocketHelper::kReadReady,
                      kReadTexts);
}

int CommunicationObject::waitForWriteUntil(std::uint64_t deadline, int socket)
{
    const int fd = socket >= 0 ? socket : socket_;
    return finishWait(waiter_->waitUntil(-1, fd, fd, deadline, readWaitPeriodMs()), SocketHelper::kWriteReady,
                      kWriteTexts);
}

// Checks stop and deadline without polling, since the byte loop in receiveMessage may never block;
// with readyBit 0, finishWait always turns these into kAborted or kTimeout, with their logging and
// closing.
int CommunicationObject::readStepEnd(std::uint64_t deadline)
{
    if (stopRequested()) return finishWait(SocketHelper::kStopped, 0, kReadTexts);
    if (deadline != SocketHelper::kNoDeadline && cmn::getMs64() >= deadline)
        return finishWait(SocketHelper::kTimedOut, 0, kReadTexts);
    return result::kSuccess;
}

int CommunicationObject::finishWait(int waited, int readyBit, const WaitTexts& texts)
{
    // Success whenever the wanted ready bit is set, whatever else came with it.
    if (waited & readyBit) return result::kSuccess;
    int out;
    if (waited == SocketHelper::kTimedOut) {
        out = result::kTimeout;
        if (texts.timeoutAlwaysLogged || closeOnError_) logDbg("%s", texts.timeout);
    } else if (waited == SocketHelper::kStopped) {
        out = result::kAborted;
        logDbg("%s", texts.aborted);
    } else {
        out = result::kNetworkError;
        logDbg("%s", texts.failed);
    }
    // With closeOnError_, every failed wait ends the connection here; otherwise the caller
    // decides.
    if (closeOnError_) connectionClose();
    return out;
}

int CommunicationObject::waitForRead()
{
    return waitForRead(readWaitCount());
}

int CommunicationObject::waitForWrite()
{
    return waitForWrite(readWaitCount());
}

int CommunicationObject::sendMessage(std::uint8_t type, const void* payload, std::size_t payloadLength,
                                     int socket, SSL* tls)
{
    // own means this object's socket and TLS: only then does a failure close the connection, while
    // a ZERO_RETURN on a borrowed stream is logged instead.
    const bool own = socket < 0 && tls == nullptr;
    SSL* stream = tls ? tls : tls_;
    const int fd = socket >= 0 ? socket : socket_;
    std::vector<std::uint8_t> frame;
    int rc = buildFrame(type, payload, payloadLength, frame);
    if (rc != result::kSuccess) {
        logDbg("unable to send message - message too long (%zu bytes)", payloadLength);
    } else if (stream == nullptr) {
        rc = result::kSslError;
    } else {
        for (;;) {
            // Clearing the queue lets SSL_get_error see only this write's error.
            ERR_clear_error();
            // The whole frame goes in one call; on WANT_READ or WANT_WRITE the socket is waited on
            // and the same write retried. Each wait gets a fresh deadline of readWaitCount
            // periods, so retries lengthen the total time.
            const int written = SSL_write(stream, frame.data(), static_cast<int>(frame.size()));
            if (written > 0) {
                rc = result::kSuccess;
                break;
            }
            const int error = SSL_get_error(stream, written);
            if (error == SSL_ERROR_WANT_READ) {
                // TLS may need incoming data before it can write, so a write can wait for
                // readability.
                rc = waitForRead(readWaitCount(), fd);
            } else if (error == SSL_ERROR_WANT_WRITE) {
                rc = waitForWrite(readWaitCount(), fd);
            } else if (error == SSL_ERROR_ZERO_RETURN) {
                rc = result::kClosedByPeer;
                if (!own) logErr(rc, 0, "unable to send message - connection closed");
            } else {
                rc = result::kUnknownError;
            }
            if (rc != result::kSuccess) break;
        }
    }
    if (rc != result::kSuccess && own) connectionClose();
    return rc;
}

int CommunicationObject::receiveMessage(std::uint8_t* buffer, std::size_t& length)
{
    if (tls_ == nullptr) return result::kSslError;
    // One deadline for the whole frame, bytes dropped before it included.
    const std::uint64_t deadline = stepDeadline();
    std::size_t position = 0;
    // length enters as the buffer's capacity and leaves as the frame's length, set only on
    // success.
    std::size_t frameLength = length;
    for (;;) {
        // A peer that always has the next byte ready never brings the reads below to a wait.
        if (int rc = readStepEnd(deadline); rc != result::kSuccess) {
            // When closeOnError_ is set, finishWait has already closed the connection; this closes
            // it otherwise, so a stop or time-out always ends it.
            if (!closeOnError_) connectionClose();
            return rc;
        }
        std::uint8_t byte;
        ERR_clear_error();
        errno = 0;
        // One byte per SSL_read lets recvByte build the frame step by step; errno was cleared so
        // that a SYSCALL error reflects this call.
        const int got = SSL_read(tls_, &byte, 1);
        if (got == 1) {
            const int rc = recvByte(byte, buffer, position, frameLength);
            if (rc == kFrameComplete) {
                length = frameLength;
                return result::kSuccess;
            }
            // Any code other than incomplete or complete is a frame error, returned with the
            // connection still open.
            if (rc != kFrameIncomplete) return rc; // frame errors leave the connection to the caller
            continue;
        }
        const int error = SSL_get_error(tls_, got);
        int rc;
        if (error == SSL_ERROR_WANT_READ) {
            // The wait uses the frame's shared deadline, not a fresh one.
            rc = waitForReadUntil(deadline);
        } else if (error == SSL_ERROR_WANT_WRITE) {
            rc = waitForWriteUntil(deadline);
        } else if (error == SSL_ERROR_ZERO_RETURN) {
            logDbg("connection closed by peer");
            connectionClose();
            return result::kClosedByPeer;
        } else if (error == SSL_ERROR_SYSCALL && got <= 0) {
            logDbg("connection closed by remote peer");
            connectionClose();
            return result::kClosedByPeer;
        } else {
            char text[256];
            // Logs the latest OpenSSL error queued by the failed read.
            ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
            logDbg("SSL error %d/%d %s", got, error, text);
            connectionClose();
            return result::kUnknownError;
        }
        if (rc != result::kSuccess) {
            if (!closeOnError_) connectionClose();
            return rc;
        }
    }
}

int CommunicationObject::sendMessageErr(std::uint8_t code)
{
    logDbg("sending ERR message, error code = %d", code);
    return sendMessage(VPNMESSAGE_ERR, &code, 1);
}

int CommunicationObject::sendMessageVersion(std::uint8_t version)
{
    logDbg("sending VERSION message, version = %d", version);
    return sendMessage(VPNMESSAGE_VERSION, &version, 1);
}

int CommunicationObject::sendMessageKeepalive()
{
    logDbg("sending Q_KEEPALIVE message");
    const std::uint8_t zero = 0;
    // A keepalive carries one zero byte, so its frame always has a payload.
    return sendMessage(VPNMESSAGE_Q_KEEPALIVE, &zero, 1);
}

int CommunicationObject::sendMessageOK(const std::vector<OkFlagRef>& flags)
{
    std::vector<OkFlag> list;
    // The references are copied into OkFlag values for buildOkFlagList, which encodes the payload.
    for (const OkFlagRef& flag : flags)
        list.push_back({flag.type, flag.length, flag.data});
    const std::vector<std::uint8_t> payload = buildOkFlagList(list);
    logDbg("sending OK message");
    return sendMessage(VPNMESSAGE_OK, payload.data(), payload.size());
}

bool CommunicationObject::setProtoVersion(std::uint8_t version)
{
    {
        WriteGuard guard(lock_);
        // The version is stored even when rejected.
        protoVersion_ = version;
    }
    // The accepted range runs from LibVpn's minimum up to 4: with a minimum of 3, versions 3 and 4
    // pass and 5 fails.
    return LibVpn::getMinProtoVersion() <= version && version < 5;
}

std::uint8_t CommunicationObject::protoVersion() const
{
    ReadGuard guard(lock_);
    return protoVersion_;
}

void CommunicationObject::setTcpAddressLocalPeer()
{
    sockaddr_in local{};
    socklen_t size = sizeof local;
    // Only an IPv4 address is recorded.
    if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
        local.sin_family != AF_INET) {
        logDbg("unable to get local socket's address");
        WriteGuard guard(lock_);
        // On failure only the address is zeroed; localTcpPort_ keeps any earlier value.
        localTcpAddress_ = 0;
        return;
    }
    {
        WriteGuard guard(lock_);
        // Both are stored in network byte order as the socket gives them; ntohs is used only for
        // the log.
        localTcpAddress_ = local.sin_addr.s_addr;
        localTcpPort_ = local.sin_port;
    }
    logDbg("local TCP address = %s:%d", dotted(local.sin_addr.s_addr).c_str(), ntohs(local.sin_port));
}

// ---- UDP secret exchange ----

int CommunicationObjectOut::drvSecretStartSending(std::uint32_t address, std::uint16_t port)
{
    int status;
    {
        ReadGuard guard(lock_);
        // The engine call runs under the read lock; a nonzero status is logged as the system code.
        status = engineApi().secretStartSending(address, port);
    }
    if (status != 0) {
        logErr(result::kSecretStartFailed, status, "unable to start sending secret to %s:%d",
               dotted(address).c_str(), ntohs(port));
        return result::kSecretStartFailed;
    }
    logDbg("driver started sending secret to %s:%d.", dotted(address).c_str(), ntohs(port));
    return result::kSuccess;
}

int CommunicationObjectOut::drvSecretStopSending(std::uint32_t address, std::uint16_t port)
{
    int status;
    {
        ReadGuard guard(lock_);
        status = engineApi().secretStopSending(address, port);
    }
    if (status != 0) {
        logErr(result::kSecretStopFailed, status, "unable to stop sending secret to %s:%d",
               dotted(address).c_str(), ntohs(port));
        return result::kSecretStopFailed;
    }
    logDbg("driver stopped sending secret to %s:%d.", dotted(address).c_str(), ntohs(port));
    return result::kSuccess;
}

int CommunicationObjectOut::waitForSecretReceived()
{
    std::vector<std::uint8_t> buffer(kMaxFrameLength);
    std::size_t length = buffer.size();
    if (int rc = receiveMessage(buffer.data(), length); rc != result::kSuccess) return rc;
    // The buffer holds the whole frame, header included, so the type is at index 3 as in the frame
    // layout.
    const std::uint8_t type = buffer[3];
    if (type == VPNMESSAGE_SECRET_RECEIVED) return result::kSuccess;
    // Any reply other than SECRET_RECEIVED closes the connection before its cause is sorted out.
    connectionClose();
    if (type == VPNMESSAGE_ERR) {
        // The ERR code is the frame's last byte, the single payload byte that sendMessageErr
        // writes.
        const std::uint8_t code = buffer[length - 1];
        if (code == result::kDuplicateConnection) {
            logErr(result::kDuplicateConnection, 0,
                   "unable to establish UDP tunnel. Duplicate connection on server side.");
            return result::kDuplicateConnection;
        }
        logErr(result::kUnknownError, 0, "received ERR message, error code = %d.", code);
        return result::kUnknownError;
    }
    return result::kResponseNotOk;
}

int CommunicationObjectOut::udpConnect(std::uint32_t serverAddress, std::uint16_t serverPort,
                                       std::uint32_t* localTcpAddress)
{
    if (int rc = drvSecretStartSending(serverAddress, serverPort); rc != result::kSuccess) return rc;
    logDbg("waiting for SECRET_RECEIVED from %s:%d", dotted(serverAddress).c_str(), ntohs(serverPort));
    const int rc = waitForSecretReceived();
    if (rc != result::kSuccess) {
        // A duplicate connection returns without the generic log, since its cause is already
        // logged.
        if (rc == result::kDuplicateConnection) return rc;
        logDbg("SECRET_RECEIVED has not been received");
        // Stop requests and wrong replies keep their codes; a time-out, close or any other failure
        // becomes kDataTunnelFailed.
        if (rc == result::kAborted || rc == result::kResponseNotOk) return rc;
        return result::kDataTunnelFailed;
    }
    logDbg("SECRET_RECEIVED received");
    // The engine is told to stop sending only after the confirmation has come.
    if (int stop = drvSecretStopSending(serverAddress, serverPort); stop != result::kSuccess) return stop;
    if (localTcpAddress) {
        // Hands back the address recorded by setTcpAddressLocalPeer, in network byte order.
        ReadGuard guard(lock_);
        *localTcpAddress = localTcpAddress_;
    }
    return result::kSuccess;
}

} // namespace vpn
