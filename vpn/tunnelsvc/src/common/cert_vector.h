// Certificate chains handed between layers: a heap vector of certificates, server's first.
// Whoever receives a copy owns it and frees it with certVectorFree.
#pragma once

#include <openssl/x509.h>

#include <vector>

namespace vpn {

using CertVector = std::vector<X509*>;

// Frees every certificate, then the vector; nothing for null.
void certVectorFree(CertVector* chain);
// An independent copy of every certificate in order; null for null or when a copy fails
// (nothing is left allocated then).
CertVector* certVectorDup(const CertVector* chain);
// A new vector with a copy of every certificate of an OpenSSL chain (empty for null); null when
// a copy fails.
CertVector* certVectorFromStack(STACK_OF(X509) * chain);

} // namespace vpn
