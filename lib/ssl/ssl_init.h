// Process-wide OpenSSL initialisation. InitSSL initialises the TLS library once (every TLS
// context asks for it); InitCrypto initialises only the crypto error strings for code that
// uses certificates and keys without TLS. Both live in SingletonFactory<…, DestroyAtExit>.
#pragma once

#include <memory>

namespace zanto::tiny {
class ZMutex;
}

namespace zanto::ssl {

class InitSSL {
public:
    InitSSL();
    ~InitSSL();
    InitSSL(const InitSSL&) = delete;
    InitSSL& operator=(const InitSSL&) = delete;

    bool isInitialized() const { return initialized_; }

    // Old-style locking interface; OpenSSL 3 keeps its own locks and nothing registers it.
    void cryptoLock(int index);
    void cryptoUnlock(int index);
    static void lockingCallback(int mode, int index, const char* file, int line);

private:
    bool initialized_ = false;
    std::unique_ptr<zanto::tiny::ZMutex[]> locks_;
    int lockCount_ = 0;
};

} // namespace zanto::ssl

namespace zanto::crypto {

class InitCrypto {
public:
    InitCrypto();
    ~InitCrypto();
    InitCrypto(const InitCrypto&) = delete;
    InitCrypto& operator=(const InitCrypto&) = delete;

    bool initializedHere() const { return initializedHere_; }

private:
    bool initializedHere_ = false;
};

} // namespace zanto::crypto
