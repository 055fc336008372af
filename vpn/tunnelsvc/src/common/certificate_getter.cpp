#include "certificate_getter.h"

#include "result_codes.h"

namespace vpn {

CertificateGetter::CertificateGetter() = default;
CertificateGetter::~CertificateGetter() = default;

int CertificateGetter::getCertificateAsync(const std::string&, uint16_t, void*)
{
    return result::kThreadNotStarted;
}

int CertificateGetter::getCertificate(CertVector** chain)
{
    *chain = nullptr;
    return result::kUnknownError;
}

int CertificateGetter::getCertificate(const std::string&, CertVector** chain)
{
    *chain = nullptr;
    return result::kResolveFailed;
}

void CertificateGetter::runGetCertificateAsync() {}
void CertificateGetter::kill() {}
bool CertificateGetter::isRunning()
{
    return false;
}
void CertificateGetter::doLogDbg(const char*) {}
void CertificateGetter::connectionClose() {}

CertificateGetterList::~CertificateGetterList() = default;
int CertificateGetterList::getCertificateAsync(const std::string&, uint16_t, void*)
{
    return result::kThreadNotStarted;
}
void CertificateGetterList::cleanup() {}
void CertificateGetterList::killAll() {}
size_t CertificateGetterList::size()
{
    return 0;
}

} // namespace vpn
