/*
 * Sets up OpenSSL once per process for the TLS and crypto code. The InitSSL constructor
 * initialises the TLS library and loads the error strings, then prepares a one-entry mutex array
 * for the lock callback. lockingCallback reaches the InitSSL singleton and locks or unlocks by
 * index. InitCrypto loads only the crypto strings, and only when no InitSSL singleton is present,
 * recording in initializedHere_ whether it did so.
 */
#include "ssl/ssl_init.h"

#include "utils/crypto/ssl_err_handler.h"
#include "utils/thread/singleton.h"
#include "utils/thread/zmutex.h"

#include <openssl/comp.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

namespace zanto::ssl {

using zanto::utils::DestroyAtExit;
using zanto::utils::SingletonFactory;

InitSSL::InitSSL()
{
    // On failure this returns with initialized_ false, locks_ empty and lockCount_ 0, so
    // cryptoLock and cryptoUnlock then ignore every index.
    if (OPENSSL_init_ssl(0, nullptr) != 1) return;
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    initialized_ = true;
    lockCount_ = 1;
    locks_ = std::make_unique<zanto::tiny::ZMutex[]>(1);

    // Registering zlib as compression method 1 is harmless here: Debian's OpenSSL is built
    // without zlib, so COMP_zlib() yields nothing (and OpenSSL 3 refuses id 1 anyway).
    if (COMP_METHOD* zlib = COMP_zlib()) {
        if (SSL_COMP_add_compression_method(1, zlib) != 0) {
            SingletonFactory<SslErrHandler, DestroyAtExit>::getInstance()->checkForError();
        }
    }
}

InitSSL::~InitSSL() = default;

void InitSSL::cryptoLock(int index)
{
    // lockCount_ is 1, so index 0 is the only one that takes the mutex; any other index is
    // ignored.
    if (index >= 0 && index < lockCount_) locks_[index].lock();
}

void InitSSL::cryptoUnlock(int index)
{
    if (index >= 0 && index < lockCount_) locks_[index].unlock();
}

void InitSSL::lockingCallback(int mode, int index, const char*, int)
{
    InitSSL* instance = SingletonFactory<InitSSL, DestroyAtExit>::getInstance();
    // Bit 1 of mode chooses lock; any mode without it unlocks.
    if (mode & 1)
        instance->cryptoLock(index);
    else
        instance->cryptoUnlock(index);
}

} // namespace zanto::ssl

namespace zanto::crypto {

InitCrypto::InitCrypto()
{
    // If peekInstance finds an InitSSL already present, its initialisation covers this and
    // initializedHere_ stays false.
    if (zanto::utils::SingletonFactory<zanto::ssl::InitSSL, zanto::utils::DestroyAtExit>::peekInstance())
        return;
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    initializedHere_ = true;
}

InitCrypto::~InitCrypto()
{
    initializedHere_ = false;
}

} // namespace zanto::crypto
