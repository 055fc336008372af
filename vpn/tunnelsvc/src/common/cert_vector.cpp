/*
 * Makes, copies and frees certificate chains held as heap vectors of X509 pointers. Both copy
 * functions go through one helper. It deep-copies each certificate with X509_dup and returns
 * either a complete vector or null, leaving nothing allocated in the null case.
 */
#include "cert_vector.h"

#include <memory>
#include <new>

namespace vpn {

void certVectorFree(CertVector* chain)
{
    // X509_free ignores null, so null entries in the vector need no check.
    if (!chain) return;
    for (X509* certificate : *chain)
        X509_free(certificate);
    delete chain;
}

namespace {

// Copies count certificates that at(i) yields; null (nothing kept) when one cannot be copied.
template <class At> CertVector* copyCertificates(size_t count, At at)
{
    // certVectorFree is the deleter, so each early return frees the copies made so far.
    std::unique_ptr<CertVector, void (*)(CertVector*)> copy(new (std::nothrow) CertVector, &certVectorFree);
    if (!copy) return nullptr;
    try {
        // Reserving first means push_back cannot reallocate below and so cannot throw.
        copy->reserve(count);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    for (size_t i = 0; i < count; ++i) {
        // A null source entry counts as a failed copy, so a chain holding null cannot be
        // duplicated.
        X509* certificate = at(i) ? X509_dup(at(i)) : nullptr;
        if (!certificate) return nullptr;
        copy->push_back(certificate);
    }
    return copy.release();
}

} // namespace

CertVector* certVectorDup(const CertVector* chain)
{
    if (!chain) return nullptr;
    return copyCertificates(chain->size(), [chain](size_t i) { return (*chain)[i]; });
}

CertVector* certVectorFromStack(STACK_OF(X509) * chain)
{
    // A null stack gives count 0 and so an empty vector, not null.
    const int count = chain ? sk_X509_num(chain) : 0;
    return copyCertificates(static_cast<size_t>(count), [chain](size_t i) {
        return sk_X509_value(chain, static_cast<int>(i));
    });
}

} // namespace vpn
