// The service's one instance: it builds the configuration store's user, the VPN engine, the
// controller registry and the RPC server over the tunnel state machine, and tears them down
// in reverse order. All static operations hold the class's recursive mutex for their whole run.
#pragma once

#include "common/rv_mutex.h"

#include <atomic>

class VpnConfig;
class VpnEngine;
class VpnFSM;

namespace vpncmgr {
class VpnManager;
}
namespace vpncrpc {
class RpcServer;
}

class VpnService {
public:
    // The service's whole life on the main thread; the argument is not read.
    static void mainThread(void* arg);

    static bool createInstance(VpnFSM* fsm);
    static void destroyInstance();
    // createInstance, wait until *stopFlag is set (SIGHUP reloads and, once a second, the logs'
    // housekeeping are carried out meanwhile), destroyInstance; false when the instance could
    // not be created.
    static bool mainLoop(VpnFSM* fsm, const std::atomic<bool>* stopFlag);
    // The engine rereads the persistent connection; nothing without an instance.
    static void reloadConfig();
    static RVMutex& getMutex();

    static VpnService* vpnService;

private:
    explicit VpnService(VpnFSM* fsm);
    ~VpnService();
    VpnService(const VpnService&) = delete;
    VpnService& operator=(const VpnService&) = delete;

    void release();

    VpnConfig* config = nullptr;
    VpnEngine* engine = nullptr;
    vpncmgr::VpnManager* registry = nullptr;
    vpncrpc::RpcServer* rpcServer = nullptr;
};
