// A private mount namespace in which a file of the test's own stands for /etc/resolv.conf, so
// that resolver and name-server code can be driven without touching the machine's file.
// Free of GoogleTest, so that helper programs can use it as well as test binaries.
#pragma once

#include <string>

namespace zt::test {

// Moves the calling thread into a mount namespace of its own (unshare, then everything marked
// private so nothing propagates back) and binds `file` over /etc/resolv.conf there. The bind is
// undone on destruction; the thread stays in its private namespace. Threads it starts later
// share the namespace, others keep theirs: for the whole process, call this while it is still
// single-threaded.
class PrivateResolvConf {
public:
    explicit PrivateResolvConf(const std::string& file);
    ~PrivateResolvConf();
    PrivateResolvConf(const PrivateResolvConf&) = delete;
    PrivateResolvConf& operator=(const PrivateResolvConf&) = delete;

    bool ok() const { return error_.empty(); }
    // The step that failed with its errno text; empty when the file is in place.
    const std::string& error() const { return error_; }

private:
    std::string error_;
    bool bound_ = false;
};

}  // namespace zt::test
