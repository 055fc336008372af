// The server's certificate and key under the base directory: "dbSSL/server.crt" and
// "dbSSL/key.pem". A usable pair is kept; otherwise a new self-signed pair (RSA 2048,
// SHA-256, ten years) replaces it. The directory is 0700, both files 0600.
#pragma once

#include <string>

namespace zanto::tinydb {

struct ServerCertificateFiles {
    std::string directory;       // base + "dbSSL"
    std::string certificatePath; // base + "dbSSL/server.crt"
    std::string keyPath;         // base + "dbSSL/key.pem"

    // baseDir ends with "/".
    explicit ServerCertificateFiles(const std::string& baseDir);
};

// Checks the pair and makes a new one when needed; the certificate's SHA-1 fingerprint
// (lowercase hex pairs joined by ":") into fingerprint. False, with errno, when neither works.
bool checkCrtAndPrivKeyFiles(const ServerCertificateFiles& files, std::string& fingerprint);

} // namespace zanto::tinydb
