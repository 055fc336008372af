/*
 * Implements the TLS stream of one client slot over an accepted TCP descriptor. The first open
 * takes the descriptor under mutex_, sets TCP options and socket time-outs, and wraps it in the
 * TLS socket; the second open then runs the handshake. read first flushes buffered output and then
 * waits in bounded poll steps, so the running flag and the deadline are rechecked; after that it
 * pulls exactly n bytes. write gathers bytes in output_ for flush and sendAll to send. CallScope
 * stamps callStartedMs_ around each TLS call so isTimedout can spot a hung call.
 */
#include "tinydb/server_socket.h"

#include "utils/thread/zclock.h"

#include <cerrno>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zanto::tinydb {
namespace {

constexpr int kWaitStepMs = 1000;
constexpr size_t kOutputFlushSize = 64 * 1024;

// ms ≤ 0 leaves a zero timeval, which means no time-out. For example, 2,500 ms becomes 2 s and
// 500,000 µs. The setsockopt result is not checked.
void setTimeout(int fd, int option, int64_t ms)
{
    timeval value{};
    if (ms > 0) {
        value.tv_sec = static_cast<time_t>(ms / 1000);
        value.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    }
    setsockopt(fd, SOL_SOCKET, option, &value, sizeof(value));
}

// Marks a TLS call as running, for the hung-call test of the stop sequence.
class CallScope {
public:
    // The stamp is the monotonic clock in ms; the destructor's 0 marks that no call is running.
    explicit CallScope(std::atomic<uint64_t>& started) : started_(started) { started_.store(zanto::tiny::getMs64()); }
    ~CallScope() { started_.store(0); }

private:
    std::atomic<uint64_t>& started_;
};

} // namespace

TinydbServerSocket::~TinydbServerSocket()
{
    doClose();
}

bool TinydbServerSocket::doSetSslContext(zanto::ssl::SSLContext* context)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A later call keeps the first context, even if it passes a different one.
    if (contextSet_)
        return true; // one context for the life of the slot table
    // If init fails, contextSet_ stays false and open refuses every descriptor.
    if (!context || !context->context() || !tls_.init(context))
        return false;
    contextSet_ = true;
    return true;
}

bool TinydbServerSocket::open(int fd, int64_t ioPeriodMs)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!contextSet_ || fd < 0)
        return false;
    fd_ = fd;
    // A stop that came before the descriptor: the handshake then fails at once instead of
    // waiting out its time-out.
    if (interrupted_)
        ::shutdown(fd_, SHUT_RDWR);
    // Options and time-outs are set on the raw descriptor before the TLS socket wraps it.
    doInit();
    doSetTimeouts(ioPeriodMs, ioPeriodMs);
    // Both are reset for each connection, so a failed send on the last connection does not poison
    // this one.
    output_.clear();
    writeFailed_ = false;
    if (!tls_.open(fd, zanto::ssl::ZSslSocket::SSL_SOCKET_PLAIN)) {
        ::close(fd);
        // The descriptor was closed just above, so fd_ must not keep pointing at it.
        fd_ = -1;
        return false;
    }
    return true;
}

bool TinydbServerSocket::open(uint64_t startMs, int64_t periodMs)
{
    // The whole handshake is stamped, so a handshake that hangs also counts for isTimedout.
    CallScope call(callStartedMs_);
    if (periodMs < 0)
        return tls_.accept(); // bounded by the socket time-outs
    return tls_.accept(startMs, static_cast<unsigned long long>(periodMs));
}

void TinydbServerSocket::doInit()
{
    int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
}

void TinydbServerSocket::doSetTimeouts(int64_t readMs, int64_t writeMs)
{
    setTimeout(fd_, SO_RCVTIMEO, readMs);
    setTimeout(fd_, SO_SNDTIMEO, writeMs);
}

void TinydbServerSocket::setDeadline(uint64_t startMs, int64_t periodMs)
{
    deadlineStart_.store(startMs);
    deadlinePeriod_.store(periodMs);
}

bool TinydbServerSocket::waitForDataTransfer(const std::atomic<bool>& running, Result& result)
{
    // Decrypted bytes may already sit inside the TLS layer, where poll on the descriptor cannot
    // see them; without this check the wait would stall.
    if (tls_.pending() > 0)
        return true;
    for (;;) {
        if (!running.load()) {
            result = Stopping;
            return false;
        }
        int waitMs = kWaitStepMs;
        int64_t period = deadlinePeriod_.load();
        // Example: start 10,000, period 30,000, now 39,400 gives left = 600, so poll waits 600 ms;
        // the next pass finds left ≤ 0 and reports DeadlinePassed.
        if (period >= 0) {
            int64_t left = static_cast<int64_t>(deadlineStart_.load()) + period -
                           static_cast<int64_t>(zanto::tiny::getMs64());
            if (left <= 0) {
                result = DeadlinePassed;
                return false;
            }
            if (left < waitMs)
                waitMs = static_cast<int>(left);
        }
        pollfd entry{fd_, POLLIN, 0};
        int ready = poll(&entry, 1, waitMs);
        if (ready > 0)
            return true;
        // A timeout (0) or EINTR loops back to recheck running and the deadline.
        if (ready < 0 && errno != EINTR) {
            result = Failed;
            return false;
        }
    }
}

TinydbServerSocket::Result TinydbServerSocket::read(void* buffer, size_t n, const std::atomic<bool>& running)
{
    // Any buffered reply goes out before waiting; otherwise both sides could wait on each other.
    if (!flush())
        return Failed;
    Result result = Failed;
    if (!waitForDataTransfer(running, result))
        return result;
    auto* bytes = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < n) {
        int chunk;
        {
            CallScope call(callStartedMs_);
            // Each chunk is at most 2^30 bytes, so the count fits the unsigned parameter and the
            // int result.
            chunk = tls_.i_read(bytes + done, static_cast<unsigned>(std::min<size_t>(n - done, 1u << 30)));
        }
        if (chunk <= 0)
            return running.load() ? Failed : Stopping;
        done += static_cast<size_t>(chunk);
    }
    return Done;
}

bool TinydbServerSocket::write(const void* data, size_t n)
{
    auto* bytes = static_cast<const uint8_t*>(data);
    output_.insert(output_.end(), bytes, bytes + n);
    // Output is sent only once 64 KiB has gathered, or on an explicit flush.
    if (output_.size() >= kOutputFlushSize)
        return flush();
    return true;
}

bool TinydbServerSocket::flush()
{
    if (writeFailed_)
        return false; // a half-sent TLS record cannot be followed by anything
    if (output_.empty())
        return true;
    // The buffer is dropped even on failure; writeFailed_ then refuses every later flush.
    writeFailed_ = !sendAll(output_.data(), output_.size());
    output_.clear();
    return !writeFailed_;
}

bool TinydbServerSocket::sendAll(const uint8_t* data, size_t n)
{
    size_t done = 0;
    while (done < n) {
        int chunk;
        {
            CallScope call(callStartedMs_);
            chunk = tls_.i_write(reinterpret_cast<const char*>(data + done),
                                 static_cast<unsigned>(std::min<size_t>(n - done, 1u << 30)));
        }
        if (chunk <= 0)
            return false;
        done += static_cast<size_t>(chunk);
    }
    return true;
}

void TinydbServerSocket::interrupt()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag is kept even with no descriptor, so the next open shuts its descriptor down at
    // once.
    interrupted_ = true;
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_RDWR);
}

void TinydbServerSocket::forgetInterrupt()
{
    std::lock_guard<std::mutex> lock(mutex_);
    interrupted_ = false;
}

void TinydbServerSocket::doClose()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Buffered output is discarded, not sent.
    output_.clear();
    if (fd_ < 0)
        return;
    tls_.kill(); // shuts down and closes the descriptor, frees the TLS object
    fd_ = -1;
}

void TinydbServerSocket::closeAfterReply(int lingerMs)
{
    // The flush result is ignored; the connection is closed either way.
    flush();
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0)
        return;
    ::shutdown(fd_, SHUT_WR);
    // Example: lingerMs 500 at time 20,000 drains until 20,500 at most.
    uint64_t end = zanto::tiny::getMs64() + static_cast<uint64_t>(lingerMs);
    char discard[4096];
    for (;;) {
        int64_t left = static_cast<int64_t>(end) - static_cast<int64_t>(zanto::tiny::getMs64());
        if (left <= 0)
            break;
        pollfd entry{fd_, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left)) <= 0)
            break;
        // Raw bytes are read straight off the descriptor, past TLS, only to discard them;
        // MSG_DONTWAIT keeps the read from blocking.
        ssize_t got = recv(fd_, discard, sizeof(discard), MSG_DONTWAIT);
        // 0 means the peer closed; any hard error also ends the drain.
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
            break;
    }
    tls_.kill();
    fd_ = -1;
}

bool TinydbServerSocket::localAddress(sockaddr_in& address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    socklen_t length = sizeof(address);
    // Only IPv4 addresses count as known.
    return fd_ >= 0 && getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
           address.sin_family == AF_INET;
}

bool TinydbServerSocket::isTimedout(int64_t ioPeriodMs) const
{
    uint64_t started = callStartedMs_.load();
    // Example: started 100,000, now 106,000 and ioPeriodMs 5,000 give 6,000 > 5,000, so the call
    // is hung.
    return started != 0 && static_cast<int64_t>(zanto::tiny::getMs64() - started) > ioPeriodMs;
}

} // namespace zanto::tinydb
