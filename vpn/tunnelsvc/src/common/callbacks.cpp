/*
 * Implements the callback hub: a process-wide instance holding one slot of function and context
 * per event, guarded by a read-write lock, plus a CallbackDispatcher started in the constructor
 * and deleted in the destructor. Log and query methods call their slot directly under the reader
 * lock and return zero, false or an unavailable code when the slot is empty. userAuth instead
 * copies its slot and calls it after the lock is released. Notification methods build a queued
 * call from the slot under the reader lock and hand it to the dispatcher after the lock is
 * released, so the slot's function later runs on the dispatcher thread.
 */
#include "callbacks.h"

#include "queued_callbacks.h"
#include "read_guard.h"
#include "result_codes.h"
#include "utils/thread/singleton.h"

#include <boost/make_shared.hpp>

namespace vpn {

Callbacks* Callbacks::getInstance()
{
    return zanto::utils::SingletonFactory<Callbacks, zanto::utils::DestroyAtExit>::getInstance();
}

// start always returns a dispatcher, which may have no thread, in which case queued notifications
// are dropped with an error line.
Callbacks::Callbacks() : dispatcher_(CallbackDispatcher::start()) {}

Callbacks::~Callbacks()
{
    // Deleting the dispatcher stops its thread and drops any calls still queued.
    delete dispatcher_;
}

void Callbacks::logDbg(const CallbackSlot<LogDbgFn>& slot, const char* fmt, va_list args)
{
    ReadGuard guard(lock_);
    // The va_list goes straight to the slot, which consumes it; each caller ends it after this
    // returns.
    if (slot.function) slot.function(slot.context, fmt, args);
}

void Callbacks::logErr(const CallbackSlot<LogErrFn>& slot, uint32_t code, const char* fmt, va_list args)
{
    ReadGuard guard(lock_);
    if (slot.function) slot.function(slot.context, code, fmt, args);
}

// Defines a variadic debug method that forwards to logDbg with the slot named after it; for
// example, logSys uses logSysSlot.
#define VPN_HUB_LOG_DBG(name)                                                                                    \
    void Callbacks::name(const char* fmt, ...)                                                                   \
    {                                                                                                            \
        va_list args;                                                                                            \
        va_start(args, fmt);                                                                                     \
        logDbg(name##Slot, fmt, args);                                                                           \
        va_end(args);                                                                                            \
    }

// The same for error methods, which also pass an error code to logErr.
#define VPN_HUB_LOG_ERR(name)                                                                                    \
    void Callbacks::name(uint32_t code, const char* fmt, ...)                                                    \
    {                                                                                                            \
        va_list args;                                                                                            \
        va_start(args, fmt);                                                                                     \
        logErr(name##Slot, code, fmt, args);                                                                     \
        va_end(args);                                                                                            \
    }

VPN_HUB_LOG_DBG(logSys)
VPN_HUB_LOG_DBG(logMainDbg)
VPN_HUB_LOG_ERR(logMainErr)
VPN_HUB_LOG_DBG(logTunnelDbg)
VPN_HUB_LOG_DBG(logTunnelWarn)
VPN_HUB_LOG_ERR(logTunnelErr)
VPN_HUB_LOG_DBG(logAGDbg)
VPN_HUB_LOG_DBG(logClientConnectionDbg)
VPN_HUB_LOG_DBG(logClientConnectionWarn)
VPN_HUB_LOG_ERR(logClientConnectionErr)
VPN_HUB_LOG_DBG(logSSLDbg)
VPN_HUB_LOG_ERR(logSSLErr)
VPN_HUB_LOG_DBG(logIpPoolDbg)
VPN_HUB_LOG_ERR(logIpPoolErr)
VPN_HUB_LOG_DBG(logVpnClientDbg)
VPN_HUB_LOG_ERR(logVpnClientErr)
VPN_HUB_LOG_DBG(logCipherDbg)
VPN_HUB_LOG_ERR(logCipherErr)
VPN_HUB_LOG_DBG(logZRIPLDbg)
VPN_HUB_LOG_ERR(logZRIPLErr)

#undef VPN_HUB_LOG_DBG
#undef VPN_HUB_LOG_ERR

void Callbacks::vlogSSLDbg(const char* fmt, va_list args)
{
    // For callers that already hold a va_list; it reaches the same slot as logSSLDbg.
    logDbg(logSSLDbgSlot, fmt, args);
}

void Callbacks::vlogSSLErr(uint32_t code, const char* fmt, va_list args)
{
    logErr(logSSLErrSlot, code, fmt, args);
}

int Callbacks::userAuth(uint32_t id, const char* user, const char* password, bool& result)
{
    CallbackSlot<UserAuthFn> slot;
    {
        ReadGuard guard(lock_);
        // The slot is copied under the lock and called after it is released, so the authentication
        // function runs with no hub lock held.
        slot = userAuthSlot;
    }
    // Without a function the result is 0 and the result argument is left as the caller set it.
    return slot.function ? slot.function(slot.context, id, user, password, result) : 0;
}

std::string Callbacks::totpVerifyUrl()
{
    ReadGuard guard(lock_);
    return totpVerifyUrlSlot.function ? totpVerifyUrlSlot.function() : std::string();
}

void Callbacks::vpnClientStatusChange(Client* client, int code)
{
    ReadGuard guard(lock_);
    if (vpnClientStatusChangeSlot.function)
        vpnClientStatusChangeSlot.function(vpnClientStatusChangeSlot.context, client, code);
}

void Callbacks::vpnClientSafeLanStatusChange(Client* client, bool safeLan)
{
    ReadGuard guard(lock_);
    if (vpnClientSafeLanStatusChangeSlot.function)
        vpnClientSafeLanStatusChangeSlot.function(vpnClientSafeLanStatusChangeSlot.context, client, safeLan);
}

int Callbacks::clientRegister(uint32_t a, uint32_t b, const char* name)
{
    ReadGuard guard(lock_);
    return clientRegisterSlot.function
               ? clientRegisterSlot.function(clientRegisterSlot.context, a, b, name, kVendorName)
               : 0;
}

int Callbacks::clientCheckServerCertificate(Client* client, CertVector* chain)
{
    ReadGuard guard(lock_);
    return clientCheckServerCertificateSlot.function
               ? clientCheckServerCertificateSlot.function(clientCheckServerCertificateSlot.context, client, chain)
               : 0;
}

void Callbacks::remoteEndpointCertificateRead(void* request, int result, CertVector* chain)
{
    ReadGuard guard(lock_);
    if (remoteEndpointCertificateReadSlot.function)
        remoteEndpointCertificateReadSlot.function(remoteEndpointCertificateReadSlot.context, request, result, chain);
}

int Callbacks::ipPoolAddRef(IpPool** pool)
{
    ReadGuard guard(lock_);
    // An empty slot gives kIpPoolUnavailable instead of the slot's own result.
    return ipPoolAddRefSlot.function ? ipPoolAddRefSlot.function(ipPoolAddRefSlot.context, pool)
                                     : result::kIpPoolUnavailable;
}

int Callbacks::ipPoolFree()
{
    ReadGuard guard(lock_);
    if (!ipPoolFreeSlot.function) return result::kIpPoolUnavailable;
    // The free function returns nothing, so any set slot yields kSuccess.
    ipPoolFreeSlot.function(ipPoolFreeSlot.context);
    return result::kSuccess;
}

bool Callbacks::getDnsSuffixForVpnClients(std::string& suffix)
{
    ReadGuard guard(lock_);
    // An empty slot gives false and leaves suffix unchanged.
    return getDnsSuffixForVpnClientsSlot.function && getDnsSuffixForVpnClientsSlot.function(suffix);
}

bool Callbacks::getServerFlagsForVpnClients(bool* flags)
{
    ReadGuard guard(lock_);
    return getServerFlagsForVpnClientsSlot.function && getServerFlagsForVpnClientsSlot.function(flags);
}

bool Callbacks::getWinsServersForVpnClients(uint32_t* first, uint32_t* second)
{
    ReadGuard guard(lock_);
    return getWinsServersForVpnClientsSlot.function && getWinsServersForVpnClientsSlot.function(first, second);
}

void Callbacks::getAppVersion(uint8_t& major, uint8_t& minor, uint8_t& revision, uint16_t& build)
{
    // These numbers go on the wire: never leave them undefined.
    major = minor = revision = 0;
    // The zeros stay when no slot is set; a set slot overwrites them.
    build = 0;
    ReadGuard guard(lock_);
    if (getAppVersionSlot.function) getAppVersionSlot.function(major, minor, revision, build);
}

// The call is built under the reader lock (so it keeps the slot as it is now) and handed to
// the dispatcher after the lock is released: a dropped call logs through this hub, and a
// second reader level could wait behind a writer forever.
void Callbacks::enqueue(const CallbackPtr& call)
{
    // A null call, meaning the slot was empty, is dropped without a log line.
    if (call && dispatcher_) dispatcher_->enqueue(call);
}

void Callbacks::tunnelStatusChange(const char* name, int a, int b, uint32_t c)
{
    CallbackPtr call;
    {
        ReadGuard guard(lock_);
        // The queued call records the current thread's caller when it is constructed
        // (Callback::caller), so it later runs on behalf of the thread that raised the event.
        if (tunnelStatusChangeSlot.function)
            call = boost::make_shared<CbTunnelStatusChange>(tunnelStatusChangeSlot.function,
                                                            tunnelStatusChangeSlot.context, name, a, b, c);
    }
    enqueue(call);
}

void Callbacks::clientHostResolve(uint32_t address, uint16_t port)
{
    CallbackPtr call;
    {
        ReadGuard guard(lock_);
        if (clientHostResolveSlot.function)
            call = boost::make_shared<CbClientHostResolve>(clientHostResolveSlot.function,
                                                           clientHostResolveSlot.context, address, port);
    }
    enqueue(call);
}

void Callbacks::clientDeregister(uint32_t id)
{
    CallbackPtr call;
    {
        ReadGuard guard(lock_);
        if (clientDeregisterSlot.function)
            call = boost::make_shared<CbClientDeregister>(clientDeregisterSlot.function, clientDeregisterSlot.context,
                                                          id);
    }
    enqueue(call);
}

void Callbacks::tunnelRegister(uint16_t id, const char* name)
{
    CallbackPtr call;
    {
        ReadGuard guard(lock_);
        if (tunnelRegisterSlot.function)
            call = boost::make_shared<CbTunnelRegister>(tunnelRegisterSlot.function, tunnelRegisterSlot.context, id,
                                                        name);
    }
    enqueue(call);
}

void Callbacks::tunnelDeregister(uint16_t id, const char* name)
{
    CallbackPtr call;
    {
        ReadGuard guard(lock_);
        if (tunnelDeregisterSlot.function)
            call = boost::make_shared<CbTunnelDeregister>(tunnelDeregisterSlot.function, tunnelDeregisterSlot.context,
                                                          id, name);
    }
    enqueue(call);
}

void Callbacks::clientRegisterConnectionInfo(const ClientConnectionInfo& info)
{
    CallbackPtr call;
    {
        ReadGuard guard(lock_);
        if (clientRegisterConnectionInfoSlot.function)
            call = boost::make_shared<CbClientRegisterConnectionInfo>(
                clientRegisterConnectionInfoSlot.function, clientRegisterConnectionInfoSlot.context, info);
    }
    enqueue(call);
}

void Callbacks::clientDeregisterConnectionInfo(const ClientConnectionInfo& info)
{
    CallbackPtr call;
    {
        ReadGuard guard(lock_);
        if (clientDeregisterConnectionInfoSlot.function)
            call = boost::make_shared<CbClientRegisterConnectionInfo>(
                clientDeregisterConnectionInfoSlot.function, clientDeregisterConnectionInfoSlot.context, info);
    }
    enqueue(call);
}

void Callbacks::tunnelConnected(uint32_t a, uint16_t b, uint16_t c, uint32_t d)
{
    CallbackPtr call;
    {
        ReadGuard guard(lock_);
        if (tunnelConnectedSlot.function)
            call = boost::make_shared<CbTunnelConnectedInfo>(tunnelConnectedSlot.function, a, b, c, d);
    }
    enqueue(call);
}

// Ignores its argument and always reports success.
bool setVifnetAdapterBindingOrder(bool)
{
    return true;
}

} // namespace vpn
