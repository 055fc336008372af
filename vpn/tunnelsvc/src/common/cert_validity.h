// Whether the system trusts a server certificate chain for a server name: the chain (server's
// certificate first, the rest as untrusted intermediates) is verified against the system store
// (SSL_CERT_FILE and SSL_CERT_DIR honoured) for a TLS server, with the name checked as a host
// name or, for an address literal, as an IP address.
#pragma once

#include "cert_vector.h"

bool checkCertValidity(const vpn::CertVector* chain, const char* serverName);
