/*
 * Holds one certificate detection's result behind a single mutex. The constructor fills host and
 * port, setCert replaces the stored chain copy and the state together, and getCert and getStatus
 * read them under that same lock.
 */
#include "detect_certificate_context.h"

#include "utils/thread/zmutex.h"

namespace vpncmgr {

using Guard = zanto::tiny::ZCommonGuard<RVMutex>;

DetectCertificateContext::DetectCertificateContext(const std::string& host, int port)
{
    status_.host = host;
    status_.port = port;
}

DetectCertificateContext::~DetectCertificateContext() { vpn::certVectorFree(chain_); }

void DetectCertificateContext::setCert(const vpn::CertVector* chain, int error)
{
    Guard guard(mutex_);
    // The previous copy is freed before the new one is stored, so repeated results keep only one
    // chain alive.
    vpn::certVectorFree(chain_);
    chain_ = vpn::certVectorDup(chain);
    // The state follows the stored copy, not the argument: an empty chain still copies to a
    // non-null vector and counts as loaded.
    status_.state = chain_ ? 1 : 2;
    status_.error = error;
}

void DetectCertificateContext::getCert(vpn::CertVector** chain)
{
    Guard guard(mutex_);
    *chain = status_.state == 1 ? chain_ : nullptr;
}

DetectCertificateContext::Status DetectCertificateContext::getStatus()
{
    Guard guard(mutex_);
    return status_;
}

} // namespace vpncmgr
