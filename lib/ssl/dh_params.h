// Process-wide store of Diffie-Hellman parameters by bit length, so that TLS servers never
// generate them per context. Parameters load from a directory of PEM files; a low-priority
// background thread ("DhParams::generator") generates missing lengths, saves each as
// "<dir>/dhparams_<bits>.pem" and announces it through generatedSignal.
// Held by SingletonFactory<DhParams, NoDestroy>.
#pragma once

#include "utils/thread/zrwmutex.h"

#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>
#include <openssl/bn.h>
#include <openssl/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

namespace zanto::utils {
class CallbackLogging;
class RunFnThread;
} // namespace zanto::utils

namespace zanto::ssl {

class DhParams {
public:
    DhParams();
    ~DhParams();
    DhParams(const DhParams&) = delete;
    DhParams& operator=(const DhParams&) = delete;

    void init(const std::string& directory, const boost::shared_ptr<zanto::utils::CallbackLogging>& logger);
    void addLength(unsigned long bits);
    // A copy of the parameters of that length (the caller frees it), or null.
    DH* get(unsigned long bits, bool generate);
    // One pass of the generator thread; it is called again while it returns true.
    bool generator();
    static int generatorCb(int p, int n, BN_GENCB* cb);

    boost::signals2::signal<void()> generatedSignal;

private:
    void log(int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void startGeneratorLocked();

    std::map<unsigned long, DH*> params_;
    std::string directory_;
    boost::shared_ptr<zanto::utils::CallbackLogging> logger_;
    zanto::tiny::ZRwMutex lock_;
    std::atomic<int> stopping_{0};
    std::unique_ptr<zanto::utils::RunFnThread> generator_;
    bool generatorRunning_ = false; // started and not yet joined: the thread holds a handle
};

} // namespace zanto::ssl
