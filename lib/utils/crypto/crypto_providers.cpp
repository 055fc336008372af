#include "utils/crypto/crypto_providers.h"

#include "utils/crypto/ssl_err_handler.h"
#include "utils/thread/singleton.h"

#include <openssl/provider.h>

#include <cstdlib>

namespace zanto::crypto {

namespace {

OSSL_PROVIDER* defaultProvider = nullptr;
OSSL_PROVIDER* legacyProvider = nullptr;

void unloadProviders()
{
    if (legacyProvider) OSSL_PROVIDER_unload(legacyProvider);
    if (defaultProvider) OSSL_PROVIDER_unload(defaultProvider);
    legacyProvider = defaultProvider = nullptr;
}

} // namespace

bool loadCryptoProviders()
{
    // Loading any provider explicitly switches off the implicit default one, so both are
    // loaded. They are released by an exit handler that runs before OpenSSL's own clean-up
    // (registered later, so called earlier).
    static const bool loaded = [] {
        defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
        legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
        std::atexit(&unloadProviders);
        if (defaultProvider && legacyProvider) return true;
        utils::SingletonFactory<ssl::SslErrHandler, utils::DestroyAtExit>::getInstance()->checkForError();
        return false;
    }();
    return loaded;
}

} // namespace zanto::crypto
