// Where a certificate's issuer and revocation lists can be fetched (the Authority Information
// Access and CRL Distribution Points extensions), fetching a certificate from a URL, and
// printing a fingerprint.
#pragma once

#include <openssl/x509v3.h>

#include <cstddef>
#include <set>
#include <string>

// Most bytes downloadCertificate accepts; a larger answer gives null.
constexpr size_t kMaxCertificateDownload = 1024 * 1024;

// The URI of a general name of type URI with a non-empty string; "" for any other name.
std::string sslGeneralName2Uri(GENERAL_NAME* name);

// Adds the URIs of the Authority Information Access descriptions whose method has the NID
// (NID_ad_ca_issuers, NID_ad_OCSP). Nothing for a certificate without the extension.
void getIssuerListFromAccessInfo(std::set<std::string>& uris, X509* certificate, int nid);

// Adds the URIs of the full names of the certificate's CRL distribution points.
void getCrlListFromDistPoint(std::set<std::string>& uris, X509* certificate);

// The certificate found at the URL (PEM, DER, PKCS#7 or PKCS#12 without password), owned by the
// caller; null when the transfer failed (HTTPS verified against the system store, answers over
// kMaxCertificateDownload bytes refused) or no certificate is in the answer.
X509* downloadCertificate(const std::string& url);

// The bytes (1 to 64) as lowercase hexadecimal pairs joined by ':'; false, out unchanged, for
// no bytes or more than 64.
bool decodeCaFingerprint(const unsigned char* data, unsigned length, std::string& out);
