// One background reading of a server's certificate chain (a detection): shared between the
// controller that asked for it and the thread that performs it, it goes once from pending to
// loaded (with the chain) or failed (with an error code).
#pragma once

#include "cert_vector.h"
#include "common/rv_mutex.h"

#include <cstdint>
#include <string>

namespace vpncmgr {

class DetectCertificateContext {
public:
    struct Status {
        uint32_t state = 0; // 0 pending, 1 loaded, 2 failed
        int error = 0;      // the detection's error code, 0 when none
        std::string host;
        int port = 0;
    };

    DetectCertificateContext(const std::string& host, int port);
    ~DetectCertificateContext();
    DetectCertificateContext(const DetectCertificateContext&) = delete;
    DetectCertificateContext& operator=(const DetectCertificateContext&) = delete;

    // Keeps a copy of the chain (loaded; failed for null or when the copy fails) and the error.
    void setCert(const vpn::CertVector* chain, int error);
    // The context's own chain when loaded, else null; it stays owned by the context.
    void getCert(vpn::CertVector** chain);
    // A copy of the status, taken under the context's lock.
    Status getStatus();

private:
    Status status_;
    vpn::CertVector* chain_ = nullptr;
    RVMutex mutex_;
};

} // namespace vpncmgr
