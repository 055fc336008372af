// vpn::Callbacks: the one table through which the VPN library reaches its host. The host
// fills the slots once at start-up (set()); library code calls the hub's entry points. Log and
// synchronous calls run on the caller's thread under the table's reader lock; queued calls go
// to the CallbackDispatcher thread. An empty slot gives a fixed default.
#pragma once

#include "callback_dispatcher.h"
#include "cert_vector.h"
#include "utils/thread/zrwmutex.h"

#include <cstdarg>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>

namespace vpn {

class Client;
class IpPool;

// A record of the server side that the client program only passes along.
struct ClientConnectionInfo {
    uint8_t data[24];
};
static_assert(sizeof(ClientConnectionInfo) == 24);

// The fixed text the hub hands to the client registration hooks as their last argument.
inline constexpr const char* kVendorName = "Zanto";

// Function types of the slots; those with a context get it back as first argument.
using LogDbgFn = void (*)(void* context, const char* fmt, va_list args);
using LogErrFn = void (*)(void* context, uint32_t code, const char* fmt, va_list args);
using UserAuthFn = int (*)(void* context, uint32_t id, const char* user, const char* password, bool& result);
using TotpVerifyUrlFn = std::string (*)();
using VpnClientStatusChangeFn = void (*)(void* context, Client* client, int code);
using VpnClientSafeLanStatusChangeFn = void (*)(void* context, Client* client, bool safeLan);
using TunnelStatusChangeFn = void (*)(void* context, const char* name, int a, int b, uint32_t c);
using ClientHostResolveFn = void (*)(void* context, uint32_t address, uint16_t port);
using ClientRegisterFn = int (*)(void* context, uint32_t a, uint32_t b, const char* name, const char* vendor);
using ClientDeregisterFn = void (*)(void* context, uint32_t id, const char* vendor);
// 1 accepts; 0 denies; 2 asks the host's user (the client then waits for the decision).
using ClientCheckServerCertificateFn = int (*)(void* context, Client* client, CertVector* chain);
using TunnelRegisterFn = void (*)(void* context, uint16_t id, const std::string& name);
// request: the context that the fetch was started with (CertificateGetter::getCertificateAsync).
using RemoteEndpointCertificateReadFn = void (*)(void* context, void* request, int result, CertVector* chain);
using IpPoolAddRefFn = int (*)(void* context, IpPool** pool);
using IpPoolFreeFn = int (*)(void* context);
using ClientConnectionInfoFn = void (*)(void* context, ClientConnectionInfo* info);
using GetDnsSuffixFn = bool (*)(std::string& suffix);
using GetServerFlagsFn = bool (*)(bool* flags);
using GetWinsServersFn = bool (*)(uint32_t* first, uint32_t* second);
using GetAppVersionFn = void (*)(uint8_t& major, uint8_t& minor, uint8_t& revision, uint16_t& build);
using TunnelConnectedFn = void (*)(uint32_t a, uint16_t b, uint16_t c, uint32_t d);

// Hooks of the tunnel engine; nothing in the client program fills them.
using ZeroconfPortMapHook = bool (*)(std::map<uint16_t, bool>& ports);
using ServerAddressHook = uint32_t (*)(uint32_t& address);
using BroadcastTestHook = bool (*)(uint32_t address);

template <class Fn> struct CallbackSlot {
    Fn function = nullptr;
    void* context = nullptr;
};

class Callbacks {
public:
    // The process-wide hub (created on first use, destroyed at exit).
    static Callbacks* getInstance();

    Callbacks();
    ~Callbacks();
    Callbacks(const Callbacks&) = delete;
    Callbacks& operator=(const Callbacks&) = delete;

    // Fills one slot under the writer lock: hub->set(&Callbacks::logSSLDbgSlot, fn, context).
    template <class Fn>
    void set(CallbackSlot<Fn> Callbacks::*slot, std::type_identity_t<Fn> function, void* context = nullptr)
    {
        zanto::tiny::ZCommonGuard<zanto::tiny::ZRwMutex> guard(lock_);
        (this->*slot).function = function;
        (this->*slot).context = context;
    }
    // Fills one of the engine hooks under the writer lock.
    template <class Hook> void setHook(Hook Callbacks::*hook, std::type_identity_t<Hook> function)
    {
        zanto::tiny::ZCommonGuard<zanto::tiny::ZRwMutex> guard(lock_);
        this->*hook = function;
    }

    // Log entry points; the receiving function formats.
    void logSys(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void logMainDbg(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void logMainErr(uint32_t code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void logTunnelDbg(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void logTunnelWarn(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void logTunnelErr(uint32_t code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void logAGDbg(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void logClientConnectionDbg(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void logClientConnectionWarn(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void logClientConnectionErr(uint32_t code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void logSSLDbg(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void vlogSSLDbg(const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));
    void logSSLErr(uint32_t code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void vlogSSLErr(uint32_t code, const char* fmt, va_list args) __attribute__((format(printf, 3, 0)));
    void logIpPoolDbg(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void logIpPoolErr(uint32_t code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void logVpnClientDbg(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void logVpnClientErr(uint32_t code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void logCipherDbg(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void logCipherErr(uint32_t code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void logZRIPLDbg(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void logZRIPLErr(uint32_t code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

    // Synchronous calls (caller's thread; userAuth after the lock is released).
    int userAuth(uint32_t id, const char* user, const char* password, bool& result); // empty: 0
    std::string totpVerifyUrl();                                                    // empty: ""
    void vpnClientStatusChange(Client* client, int code);
    void vpnClientSafeLanStatusChange(Client* client, bool safeLan);
    int clientRegister(uint32_t a, uint32_t b, const char* name); // empty: 0
    // Empty slot: 0 (deny), so an unjudged server is never trusted.
    int clientCheckServerCertificate(Client* client, CertVector* chain);
    void remoteEndpointCertificateRead(void* request, int result, CertVector* chain);
    int ipPoolAddRef(IpPool** pool); // empty: 136
    int ipPoolFree();                // empty: 136; 0 after a call
    bool getDnsSuffixForVpnClients(std::string& suffix);
    bool getServerFlagsForVpnClients(bool* flags);
    bool getWinsServersForVpnClients(uint32_t* first, uint32_t* second);
    // The outputs are set to 0 first, so an empty slot never leaves them undefined.
    void getAppVersion(uint8_t& major, uint8_t& minor, uint8_t& revision, uint16_t& build);

    // Queued calls (run later on the dispatcher thread; nothing queued for an empty slot).
    void tunnelStatusChange(const char* name, int a, int b, uint32_t c);
    void clientHostResolve(uint32_t address, uint16_t port);
    void clientDeregister(uint32_t id);
    void tunnelRegister(uint16_t id, const char* name);
    void tunnelDeregister(uint16_t id, const char* name);
    void clientRegisterConnectionInfo(const ClientConnectionInfo& info);
    void clientDeregisterConnectionInfo(const ClientConnectionInfo& info);
    void tunnelConnected(uint32_t a, uint16_t b, uint16_t c, uint32_t d);

    CallbackDispatcher* dispatcher() { return dispatcher_; }

    // Slots, log slots first.
    CallbackSlot<LogDbgFn> logSysSlot;
    CallbackSlot<LogDbgFn> logMainDbgSlot;
    CallbackSlot<LogErrFn> logMainErrSlot;
    CallbackSlot<LogDbgFn> logTunnelDbgSlot;
    CallbackSlot<LogDbgFn> logTunnelWarnSlot;
    CallbackSlot<LogErrFn> logTunnelErrSlot;
    CallbackSlot<LogDbgFn> logAGDbgSlot;
    CallbackSlot<LogDbgFn> logClientConnectionDbgSlot;
    CallbackSlot<LogDbgFn> logClientConnectionWarnSlot;
    CallbackSlot<LogErrFn> logClientConnectionErrSlot;
    CallbackSlot<LogDbgFn> logSSLDbgSlot;
    CallbackSlot<LogErrFn> logSSLErrSlot;
    CallbackSlot<LogDbgFn> logIpPoolDbgSlot;
    CallbackSlot<LogErrFn> logIpPoolErrSlot;
    CallbackSlot<LogDbgFn> logVpnClientDbgSlot;
    CallbackSlot<LogErrFn> logVpnClientErrSlot;
    CallbackSlot<LogDbgFn> logCipherDbgSlot;
    CallbackSlot<LogErrFn> logCipherErrSlot;
    CallbackSlot<LogDbgFn> logZRIPLDbgSlot;
    CallbackSlot<LogErrFn> logZRIPLErrSlot;

    CallbackSlot<UserAuthFn> userAuthSlot;
    CallbackSlot<TotpVerifyUrlFn> totpVerifyUrlSlot; // no context
    CallbackSlot<VpnClientStatusChangeFn> vpnClientStatusChangeSlot;
    CallbackSlot<VpnClientSafeLanStatusChangeFn> vpnClientSafeLanStatusChangeSlot;
    CallbackSlot<TunnelStatusChangeFn> tunnelStatusChangeSlot;
    CallbackSlot<ClientHostResolveFn> clientHostResolveSlot;
    CallbackSlot<ClientRegisterFn> clientRegisterSlot;
    CallbackSlot<ClientDeregisterFn> clientDeregisterSlot;
    CallbackSlot<ClientCheckServerCertificateFn> clientCheckServerCertificateSlot;
    CallbackSlot<TunnelRegisterFn> tunnelRegisterSlot;
    CallbackSlot<TunnelRegisterFn> tunnelDeregisterSlot;
    CallbackSlot<RemoteEndpointCertificateReadFn> remoteEndpointCertificateReadSlot;
    CallbackSlot<IpPoolAddRefFn> ipPoolAddRefSlot;
    CallbackSlot<IpPoolFreeFn> ipPoolFreeSlot;
    CallbackSlot<ClientConnectionInfoFn> clientRegisterConnectionInfoSlot;
    CallbackSlot<ClientConnectionInfoFn> clientDeregisterConnectionInfoSlot;
    CallbackSlot<GetDnsSuffixFn> getDnsSuffixForVpnClientsSlot;     // no context
    CallbackSlot<GetServerFlagsFn> getServerFlagsForVpnClientsSlot; // no context
    CallbackSlot<GetWinsServersFn> getWinsServersForVpnClientsSlot; // no context
    CallbackSlot<GetAppVersionFn> getAppVersionSlot;                // no context
    CallbackSlot<TunnelConnectedFn> tunnelConnectedSlot;            // no context

    ZeroconfPortMapHook zeroconfPortMapHook = nullptr;
    ServerAddressHook serverAddressHook = nullptr;
    BroadcastTestHook broadcastTestHook = nullptr;

private:
    void logDbg(const CallbackSlot<LogDbgFn>& slot, const char* fmt, va_list args)
        __attribute__((format(printf, 3, 0)));
    void logErr(const CallbackSlot<LogErrFn>& slot, uint32_t code, const char* fmt, va_list args)
        __attribute__((format(printf, 4, 0)));
    void enqueue(const CallbackPtr& call);

    CallbackDispatcher* dispatcher_ = nullptr;
    zanto::tiny::ZRwMutex lock_;
};

// Sets the adapter's place in the system's binding order; nothing to do on Linux: true.
bool setVifnetAdapterBindingOrder(bool first);

} // namespace vpn
