/*
 * Decides whether the system trust store accepts a server certificate chain for a given name.
 * verifyCertChain builds a fresh store from OpenSSL's default paths and passes every entry after
 * the first as untrusted path material. It asks for TLS server purpose, sets the expected name as
 * an IP address or a host name, and returns the verification outcome. checkCertValidity reduces
 * that outcome to a yes or no.
 */
#include "cert_validity.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <memory>

namespace {

bool isAddressLiteral(const char* name)
{
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, name, address) == 1 || inet_pton(AF_INET6, name, address) == 1;
}

struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct StoreCtxFree {
    void operator()(X509_STORE_CTX* ctx) const { X509_STORE_CTX_free(ctx); }
};
struct StackFree {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};

} // namespace

bool checkCertValidity(const vpn::CertVector* chain, const char* serverName)
{
    return verifyCertChain(chain, serverName) == X509_V_OK;
}

int verifyCertChain(const vpn::CertVector* chain, const char* serverName)
{
    if (!chain || chain->empty() || !(*chain)[0] || !serverName || !*serverName) return -1;

    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    if (!store || X509_STORE_set_default_paths(store.get()) != 1) return -1;

    // The rest of the chain only helps to build the path; it is trusted for nothing.
    std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
    if (!untrusted) return -1;
    // Null entries after the first are skipped. sk_X509_push adds no reference, and sk_X509_free
    // frees only the stack, so the certificates stay the caller's.
    for (size_t i = 1; i < chain->size(); ++i) {
        if ((*chain)[i] && !sk_X509_push(untrusted.get(), (*chain)[i])) return -1;
    }

    // ctx is declared last so it is destroyed first, before the store and stack it refers to.
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), (*chain)[0], untrusted.get()) != 1) return -1;
    if (X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER) != 1) return -1;

    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    const int named = isAddressLiteral(serverName) ? X509_VERIFY_PARAM_set1_ip_asc(param, serverName)
                                                   : X509_VERIFY_PARAM_set1_host(param, serverName, 0);
    if (named != 1) return -1;

    const int verified = X509_verify_cert(ctx.get());
    const int error = verified == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    // A failure that left no error code becomes -1, so a failed verification is never reported as
    // X509_V_OK.
    if (verified != 1 && error == X509_V_OK) return -1;
    return error;
}
