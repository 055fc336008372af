// OpenSSL 3 keeps single DES, DESX, Blowfish, CAST5, RC2 and RIPEMD-160 in its legacy provider.
// The cipher and digest streams (and other code, such as readers of old PKCS#12 files) call
// loadCryptoProviders() before fetching an algorithm; the providers stay loaded for the process.
#pragma once

namespace zanto::crypto {

// Loads the legacy and the default provider into OpenSSL's default library context, once per
// process; later calls only report the first outcome. False when the legacy provider could not
// be loaded (its OpenSSL errors are then in the calling thread's SslErrHandler list).
bool loadCryptoProviders();

} // namespace zanto::crypto
