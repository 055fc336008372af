// TinydbServerSocket: the TLS stream of one client slot. The slot's thread owns it: it opens
// it on the accepted descriptor, runs the TLS accept, moves bytes and closes it. Other
// threads may only interrupt it (shut the descriptor down), which wakes any call in progress;
// an interrupt that comes before the descriptor is kept and shuts it down as it is taken.
//
// Reads wait for the first byte in 1-second steps, so that a stopping server and the
// deadline (login time-out, idle time-out) end the wait; the bytes of a begun message are
// then bounded by the I/O period (socket time-outs), as are writes.
#pragma once

#include "ssl/ssl_socket.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <vector>

namespace zanto::tinydb {

class TinydbServerSocket {
public:
    enum Result { Failed = 0, Done = 1, Stopping = 2, DeadlinePassed = 3 };

    TinydbServerSocket() = default;
    ~TinydbServerSocket();
    TinydbServerSocket(const TinydbServerSocket&) = delete;
    TinydbServerSocket& operator=(const TinydbServerSocket&) = delete;

    // The server's context, shared by every slot; set once per start.
    bool doSetSslContext(zanto::ssl::SSLContext* context);
    // Takes over an accepted descriptor (doInit, doSetTimeouts with the I/O period) and opens
    // the TLS socket on it in server mode.
    bool open(int fd, int64_t ioPeriodMs);
    // The TLS handshake, bounded by startMs + periodMs (periodMs < 0: by the I/O period only).
    bool open(uint64_t startMs, int64_t periodMs);

    // Deadline for waits: start + period in monotonic ms; period < 0 clears it.
    void setDeadline(uint64_t startMs, int64_t periodMs);
    void clearDeadline() { setDeadline(0, -1); }

    // Exactly n bytes, waiting for the first as described above (the read of commonSockOp).
    Result read(void* buffer, size_t n, const std::atomic<bool>& running);
    // Buffered; sent by flush, or when the buffer grows large. Once a send has failed (peer
    // gone, or stalled past the I/O period), every later flush fails.
    bool write(const void* data, size_t n);
    bool flush();

    // From any thread: shut the descriptor down, so that calls in progress return. Kept until
    // forgetInterrupt(): a descriptor opened after it is shut down as it is taken.
    void interrupt();
    // A new connection begins: an interrupt meant for the last one no longer holds. Only while
    // no thread uses the socket and no interrupt for the new connection can have come yet.
    void forgetInterrupt();
    // Owner thread: end the TLS connection and close the descriptor.
    void doClose();
    // After a refused request: send what is buffered, shut sending down, discard what the
    // peer still sends for up to lingerMs, then close, so the reply is not lost to a reset.
    void closeAfterReply(int lingerMs);

    // Addresses of the connection (false when unknown).
    bool localAddress(sockaddr_in& address);
    // A TLS call has been running for longer than the I/O period (the call counts as hung).
    bool isTimedout(int64_t ioPeriodMs) const;

private:
    // TCP_NODELAY and SO_KEEPALIVE on the descriptor.
    void doInit();
    // Socket time-outs in milliseconds; 0 = none.
    void doSetTimeouts(int64_t readMs, int64_t writeMs);
    bool sendAll(const uint8_t* data, size_t n);
    // Waits until the socket is readable: true, or false with the reason in `result`.
    bool waitForDataTransfer(const std::atomic<bool>& running, Result& result);

    std::mutex mutex_; // descriptor life: open, interrupt, close
    zanto::ssl::ZSslSocket tls_;
    int fd_ = -1;
    bool interrupted_ = false; // interrupt() since forgetInterrupt()
    bool contextSet_ = false;
    std::atomic<uint64_t> deadlineStart_{0};
    std::atomic<int64_t> deadlinePeriod_{-1};
    std::atomic<uint64_t> callStartedMs_{0}; // 0: no TLS call running
    std::vector<uint8_t> output_;
    bool writeFailed_ = false; // a send failed: every later flush fails too
};

} // namespace zanto::tinydb
