// Helpers shared by the tests of the service's common code: log texts formatted from a
// va_list, and certificates read from PEM files.
#pragma once

#include "utils/base/str_format.h"

#include <openssl/pem.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace vpn::test {

inline std::string vformat(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));
inline std::string vformat(const char* fmt, va_list args)
{
    std::string text;
    zanto::utils::vsprintfadd(text, fmt, args);
    return text;
}

// The first certificate of a PEM file, which the caller frees; nullptr when there is none.
inline X509* readPemCertificate(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file)
        return nullptr;
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    return cert;
}

} // namespace vpn::test
