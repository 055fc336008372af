/*
 * Runs the service on its main thread. Once the state directory, the collision check and the
 * socket layer are ready, it undoes what an unclean previous run left behind: name-server settings
 * and journaled routes. It then attaches the route journal, builds the tunnel state machine and
 * creates the single VpnService instance, whose constructor wires up the engine, the manager and
 * the RPC server. mainLoop waits for signals and carries out reloads and log housekeeping until
 * the stop flag is set. destroyInstance then releases the RPC server, the manager and the engine
 * in that order. createInstance, destroyInstance and reloadConfig share the instance pointer under
 * one function-local mutex.
 */
#include "tunnelsvc/src/service/vpn_service.h"

#include "core/iph/linux/name_server_state.h"
#include "log/log_timer.h"
#include "tunnelsvc/src/engine/vpn_engine.h"
#include "tunnelsvc/src/engine/vpn_fsm.h"
#include "tunnelsvc/src/mgr/vpn_manager.h"
#include "tunnelsvc/src/rpc/rpc_server.h"
#include "tunnelsvc/src/service/collisions.h"
#include "tunnelsvc/src/service/global_data.h"
#include "tunnelsvc/src/service/route_journal.h"
#include "tunnelsvc/src/store/vpn_config.h"
#include "utils/sys/zsocket.h"

#include <arpa/inet.h>

#include <string>

// The single instance; only createInstance and destroyInstance change it, and both do so while
// holding getMutex.
VpnService* VpnService::vpnService = nullptr;

namespace {

// The getStatus result that mainThread treats as a failed driver initialization.
constexpr int kStatusError = 5;
constexpr unsigned kEventInfo = 2;

using Guard = zanto::tiny::ZCommonGuard<RVMutex>;

// What a run that ended without cleaning up left behind: its name-server settings and the
// system routes it had added. Runs while this process holds the instance lock.
void recoverPreviousRun(tunnelsvc::RouteJournal& journal)
{
    vpncmgr::Logs& logs = globalData().logs;
    // The name-server records live in the service's state directory, so their location is set
    // before anything is recovered from them.
    iph::setNameServerStateDirectory(globalData().settings.stateDir);
    if (const int result = iph::recoverNameServerSettings(); result != 0)
        logs.logerr("main", "Cannot restore the name-server settings of a previous run (%d).", result);
    // A negative count means the journal could not be processed; zero means there was nothing to
    // remove, and nothing is logged.
    const int removed = journal.recover();
    if (removed < 0)
        logs.logerr("main", "Cannot remove the routes of a previous run (journal %s).", journal.path().c_str());
    else if (removed > 0)
        logs.logdbg(kEventInfo, "Removed %d route(s) a previous run had added.", removed);
}

} // namespace

RVMutex& VpnService::getMutex()
{
    // Function-local static: it is built on first use, so it exists before any static caller needs
    // it, whatever the order of static initialization.
    static RVMutex mutex;
    return mutex;
}

VpnService::VpnService(VpnFSM* fsm)
{
    config = VpnConfig::getInstance();
    // Built in dependency order: the engine first, because the manager receives it, and then the
    // RPC server over the manager.
    engine = new VpnEngine(&globalData().logs, config, fsm);
    registry = new vpncmgr::VpnManager(engine, engine, &globalData().logs);
    const vpncrpc::BoundSockets sockets{globalData().rpcStreamSocket, globalData().rpcDatagramSocket};
    rpcServer = vpncrpc::RpcServer::createServer(registry, &globalData().logs, htons(vpncrpc::RpcServer::kServicePort),
                                                 vpncrpc::RpcServer::kApplicationId, globalData().baseDirectory, true,
                                                 sockets);
}

VpnService::~VpnService()
{
    release();
}

void VpnService::release()
{
    // Teardown runs in reverse order of construction, so no RPC request can reach the manager or
    // the engine while they are being deleted.
    if (rpcServer != nullptr) {
        vpncrpc::RpcServer::destroyServer();
        rpcServer = nullptr;
    }
    // Deleting a null pointer does nothing and every member is nulled, so release can run after a
    // partial build or a second time without harm.
    delete registry;
    registry = nullptr;
    // Disconnects and waits for the disconnection.
    delete engine;
    engine = nullptr;
}

bool VpnService::createInstance(VpnFSM* fsm)
{
    Guard guard(getMutex());
    // A second call while an instance exists is refused rather than replacing the instance.
    if (vpnService != nullptr) return false;
    vpnService = new VpnService(fsm);
    // The constructor cannot report failure; a null RPC server is the only sign of it that is
    // checked.
    if (vpnService->rpcServer == nullptr) {
        // destroyInstance takes getMutex again while this function still holds it, so the mutex
        // must allow the same thread to lock it twice.
        destroyInstance();
        return false;
    }
    return true;
}

void VpnService::destroyInstance()
{
    Guard guard(getMutex());
    if (vpnService == nullptr) return;
    vpnService->release();
    delete vpnService;
    vpnService = nullptr;
}

bool VpnService::mainLoop(VpnFSM* fsm, const std::atomic<bool>* stopFlag)
{
    if (!createInstance(fsm)) return false;
    while (!stopFlag->load()) {
        // The wait ends at the next log tick at the latest, so the stop flag and the housekeeping
        // are checked at least once per tick.
        waitForSignal(zanto::log::msUntilNextTick());
        // Cleared first: a SIGHUP that arrives during the reload asks for another one.
        if (globalData().reloadFlag != 0) {
            globalData().reloadFlag = 0;
            reloadConfig();
        }
        // The logs' housekeeping, about once a second: held-back repetitions and the counts of
        // the lines held back from users' calls are written.
        globalData().logs.timer();
    }
    destroyInstance();
    return true;
}

void VpnService::reloadConfig()
{
    Guard guard(getMutex());
    if (vpnService != nullptr && vpnService->engine != nullptr) vpnService->engine->reloadConfig();
}

void VpnService::mainThread(void*)
{
    GlobalData& g = globalData();
    // An earlier failure leaves the flag set, and then the whole run is skipped.
    if (g.failureFlag != 0) return;
    std::string error;
    // Prepared first, because the name-server and route records recovered below live in this
    // directory.
    if (!tunnelsvc::prepareStateDirectory(g.settings.stateDir, error)) {
        g.logs.logerr("main", "Cannot use the state directory: %s.", error.c_str());
        showError("Failed to initialize application.");
        g.failureFlag = 1;
        return;
    }
    // A true result means the start is refused; only the flag is set here.
    if (checkCollisions()) {
        g.failureFlag = 1;
        return;
    }
    if (const int n = zanto::tiny::initSockets(); n != 0) {
        g.logs.logerr("main", "Call of initSockets failed (%d).", n);
        showError("Failed to initialize application.");
        g.failureFlag = 1;
        return;
    }
    g.logs.logdbg(kEventInfo, "%s %s started.", g.displayName, g.productVersion);

    // The journal is recovered before it is attached, so a previous run's routes are removed
    // before this run records any of its own.
    tunnelsvc::RouteJournal journal(g.settings.stateDir);
    recoverPreviousRun(journal);
    tunnelsvc::RouteJournal::attach(&journal);

    VpnFSM* fsm = new VpnFSM(&g.logs);
    int code = 0;
    // A driver failure skips the main loop, but fsm is still deleted below.
    if (fsm->getStatus(&code) == kStatusError) {
        g.logs.logerr("VpnFSM", "Failed to initialize VPN driver (%d).", code);
        showError("Failed to initialize vpn driver.");
        g.failureFlag = 1;
    } else {
        initMainLoop();
        if (!mainLoop(fsm, &g.stopFlag)) {
            showError("Failed to start VPN Client Service.");
            g.failureFlag = 1;
        }
    }
    // Deleted only after mainLoop has destroyed the instance, whose engine was built over this
    // state machine.
    delete fsm;
    // Detached before the local journal goes out of scope, so no pointer to it is left behind.
    tunnelsvc::RouteJournal::attach(nullptr);

    g.logs.logdbg(kEventInfo, "%s %s stopped.", g.displayName, g.productVersion);
    // Paired with the successful initSockets above; every path that got past initSockets reaches
    // this call.
    zanto::tiny::closeSockets();
}
