// Whether the system trusts a server certificate chain for a server name: the chain (server's
// certificate first, the rest as untrusted intermediates) is verified against the system store
// (SSL_CERT_FILE and SSL_CERT_DIR honoured) for a TLS server, with the name checked as a host
// name or, for an address literal, as an IP address.
#pragma once

#include "cert_vector.h"

bool checkCertValidity(const vpn::CertVector* chain, const char* serverName);

// The same verification with its outcome: X509_V_OK when verified, else the X509_V_ERR_ code
// that refused the chain; -1 when there is no chain or name or the check cannot be set up.
int verifyCertChain(const vpn::CertVector* chain, const char* serverName);
