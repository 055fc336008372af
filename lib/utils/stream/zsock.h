// ZSock: a buffered stream over a connected socket. It takes over a descriptor connected
// elsewhere and closes it (after sending what is buffered) on close or destruction.
// Reads are retried when a signal interrupts them; sends never raise SIGPIPE.
#pragma once

#include "utils/stream/zstream.h"

struct sockaddr;

namespace zanto::utils {

class ZSock : public ZStream {
public:
    enum SelectOp { SelectRead = 0, SelectWrite = 1, SelectError = 2 };

    ZSock();
    ~ZSock() override;

    // SO_RCVTIMEO / SO_SNDTIMEO in whole seconds, rounded up (capped at 300 s); -1 when closed.
    int setReadTimeout(int ms) override;
    int setWriteTimeout(int ms) override;
    // True when closed, or when nothing is buffered and nothing is waiting on the socket.
    bool isReadEof() override;
    // True when there is no descriptor or the system no longer knows it.
    bool isClosed() const override;
    int i_read(char* buf, unsigned size) override;
    int i_write(const char* buf, unsigned len) override;

    // Takes over a connected socket (closing one held before); true.
    virtual bool open(int fd);
    // Sends what is buffered, shuts the sending side down and closes; false when output
    // was lost or the close failed. Nothing to do (true) when closed.
    virtual bool close();
    // Receives without taking the data from the socket; -1 when closed.
    virtual int i_peak(char* buf, unsigned size);

    // Waits up to `seconds` for readability (SelectRead) or writability; 0 on time-out.
    // SelectError and a closed socket give -1 with errno EBADF.
    int select(SelectOp op, int seconds);
    // Peeked bytes, 0 on failure.
    unsigned long peek(char* buf, unsigned long len);
    // IPv4 addresses (16 bytes); false when closed or on failure.
    bool getSockName(sockaddr* addr);
    bool getPeerName(sockaddr* addr);
    bool setSockOpt(int level, int opt, const char* value, int len);

protected:
    int fd_;
};

} // namespace zanto::utils
