// Anonymous pipes and already-open descriptors as byte channels with a read end (1) and a
// write end (2). PipeServer makes a new pipe; PipeClient attaches a descriptor it is given.
// Named pipes are not supported on this platform. Each object owns the descriptors it holds.
#pragma once

#include <cstddef>
#include <string>

namespace zanto::tiny {

class Pipe {
public:
    enum End : int { ReadEnd = 1, WriteEnd = 2 };
    // Bits of the mode: which ends the owner uses.
    enum Mode : int { ModeRead = 1, ModeWrite = 2 };

    struct Params {
        std::string name;
        int mode = ModeRead | ModeWrite;
    };

    Pipe() = default;
    virtual ~Pipe();
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    // One read of at most size bytes; true when it gave data (got = 0 means end of data).
    bool read(void* buf, size_t size, size_t& got);
    // One write, repeated while interrupted by a signal.
    bool write(const void* buf, size_t len, size_t& written);

    // Closes the end if open; an attached descriptor shared by both ends closes both.
    bool close(int end);
    // Closes the end's descriptor if open and marks it closed, nothing else.
    bool doClose(int end);

    bool getHandle(int end, int& fd) const;
    bool getHandleString(int end, std::string& s) const;
    // A decimal descriptor number below 2^31 with nothing after it.
    static bool getHandleFromString(const std::string& s, int& fd);
    static bool closePipeHandle(int& fd);

    bool isOpen(int end) const { return end == ReadEnd ? readOpen_ : end == WriteEnd ? writeOpen_ : false; }
    int mode() const { return mode_; }

protected:
    bool readOpen_ = false;
    bool writeOpen_ = false;
    int readFd_ = -1;
    int writeFd_ = -1;
    int mode_ = 0;
    std::string errorMsg_; // nothing sets it on this platform
};

class PipeServer : public Pipe {
public:
    struct ServerParams {
        std::string name;
        int mode = ModeRead | ModeWrite;
        unsigned bufferSize = 4096;
        // Settings of other platforms; without effect here.
        int outBufferSize = 0;
        int timeout = 0;
        bool inheritable = true;
    };

    // A new pipe; false when an end is already open, a name is given or pipe() fails.
    bool create(const ServerParams& params);
    // A new pipe without the checks; the mode is left as it is.
    bool createAnonymous(const ServerParams& params);
    bool createNamed(const ServerParams&) { return false; }
    bool waitForConnect()
    {
        errorMsg_.clear();
        return true;
    }
    void getErrorMsg(std::string& out)
    {
        out = errorMsg_;
        errorMsg_.clear();
    }
    static std::string createPipeName(const std::string&) { return std::string(); }
};

class PipeClient : public Pipe {
public:
    struct ClientParams {
        std::string name;
        int mode = ModeRead | ModeWrite;
        int fd = -1; // the descriptor to attach
    };

    // Attaches params.fd as the read end (mode bit 1) and/or the write end (bit 2).
    bool connect(const ClientParams& params);
};

} // namespace zanto::tiny
