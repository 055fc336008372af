// Test fixture: the service's RPC server on a loopback port of its own with a recording worker behind
// the real registry, HOME in a temporary directory. Root only: a loopback service must be
// root's (the client library checks it). Fixtures whose test also runs a user program's log
// pair in the same process pass serviceLogs false: the service's threads would otherwise write
// through the process-wide pair that the program replaces and frees.
#pragma once

#include "tunnelsvc/src/rpc/recording_worker.h"
#include "tunnelsvc/src/rpc/rpc_server.h"

#include "tunnelsvc/src/logs/logs.h"
#include "tunnelsvc/src/mgr/vpn_manager.h"

#include "test_support.h"
#include "utils/sys/unique_fd.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vpncrpc::test {

class RpcServiceFixture : public ::testing::Test {
protected:
    explicit RpcServiceFixture(bool serviceLogs = true)
        : serviceLogs_(serviceLogs ? logs : nullptr), manager{&subject, &worker, serviceLogs_}
    {
    }

    static void SetUpTestSuite()
    {
        logDir = new zt::test::TempDir();
        logs = new vpncmgr::Logs();
        logs->logsInit(logDir->path() + "/logs/", 10000000);
    }
    static void TearDownTestSuite()
    {
        delete logs;
        delete logDir;
        logs = nullptr;
        logDir = nullptr;
    }

    void SetUp() override
    {
        if (const char* value = std::getenv("HOME")) previousHome = value;
        setenv("HOME", home.path().c_str(), 1);
        if (!zt::test::isRoot()) GTEST_SKIP() << "a loopback service must be root's; needs root";
        startServerOnFreshPort();
    }

    void TearDown() override
    {
        RpcServer::destroyServer();
        if (previousHome)
            setenv("HOME", previousHome->c_str(), 1);
        else
            unsetenv("HOME");
    }

    // Starts the server on a fresh port (stopping a running one first).
    void startServerOnFreshPort()
    {
        heldPort = zt::test::PortHold::forTcpAndUdp();
        port = heldPort->port();
        ASSERT_GT(port, 0);
        startServer();
    }

    // Stops the server; its port stays held until startServer brings it back there, as the
    // service comes back on its own fixed port.
    void stopServer()
    {
        RpcServer::destroyServer();
        server = nullptr;
        listening.reset();
    }

    // Starts the server on the held port, on sockets passed to it as a service manager passes
    // the service its own: the held UDP socket and a new listening socket beside the hold.
    void startServer()
    {
        listening.reset(heldPort->listen());
        ASSERT_TRUE(listening.valid());
        server = RpcServer::createServer(&manager, serviceLogs_, htons(static_cast<uint16_t>(port)), 10,
                                         base.path().c_str(), true, BoundSockets{listening.get(), heldPort->udp()});
        ASSERT_NE(server, nullptr);
    }

    // The controllers registered for the user (0 when the user has none).
    size_t controllersOf(const std::string& user)
    {
        zanto::tiny::ZCommonGuard<zanto::tiny::ZMutex> guard(vpncmgr::VpnManager::getMutex());
        vpncmgr::VpnUser* entry = manager.getVpnUser(user);
        return entry == nullptr ? 0 : entry->size();
    }

    inline static zt::test::TempDir* logDir = nullptr;
    inline static vpncmgr::Logs* logs = nullptr;

    zt::test::TempDir home;
    zt::test::TempDir base;
    std::optional<std::string> previousHome;
    RecordingWorker worker;
    RVMutex subjectMutex;
    vpncmgr::Subject subject{&subjectMutex};

private:
    vpncmgr::Logs* serviceLogs_;

protected:
    vpncmgr::VpnManager manager;
    RpcServer* server = nullptr;
    int port = 0;
    std::optional<zt::test::PortHold> heldPort;
    zanto::utils::UniqueFd listening;
};

} // namespace vpncrpc::test
