// The bridge between a user program's window classes and the service: VpnClientControl_Wrapper
// is what a window class holds; it owns a VpnClientControl, which owns the program's log pair,
// the RPC client and (through it) the one controller, a VpnClientControlClass. Calls go down as
// RPC statements; statuses come back as VpnStatus objects posted to the owner's main thread.
#pragma once

#include "client/linux/TunnelPaneCore/vpn_status.h"
#include "tunnelsvc/src/mgr/vpn_client_ctrl.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vpncmgr {
class Logs;
}
namespace zanto::log {
class LogTimer;
}
namespace vpncrpc {
class RpcClient;
}
namespace tunnelpane {
class MainThreadQueue;
}

// The window class that receives statuses; it owns each VpnStatus it is handed.
class VpnStatusOwner {
public:
    virtual ~VpnStatusOwner() = default;
    virtual void processVpnStatus(std::unique_ptr<VpnStatus> status) = 0;
};

// The program's controller: forwards every request to the RPC client, and turns status records
// into VpnStatus objects for the owner's main thread.
class VpnClientControlClass : public vpncmgr::VpnClientCtrl {
public:
    // owner may be null (statuses are then dropped); queue is where the owner's tasks run.
    VpnClientControlClass(VpnStatusOwner* owner, vpncmgr::VpnClientWorker* worker, const std::string& userName,
                          vpncmgr::Logs* logs, bool ownerEligible, tunnelpane::MainThreadQueue* queue);
    ~VpnClientControlClass() override;

    void statusChanged(const Status* status) override;
    void notification(const char* text) override;

    // Statuses still queued are dropped from now on.
    void cancelPending();

    static std::unique_ptr<VpnStatus> toVpnStatus(const Status& record);

private:
    VpnStatusOwner* owner;
    tunnelpane::MainThreadQueue* queue;
    // Queued tasks hold a weak reference: once this is gone they do nothing.
    std::shared_ptr<VpnStatusOwner*> alive;
};

// One certificate's DER bytes, freed by freeX509.
class CertHolder {
public:
    CertHolder();
    ~CertHolder();
    void set(unsigned char* data, uint32_t length);
    void get(unsigned char** data, uint32_t* length) const;

private:
    unsigned char* data = nullptr;
    uint32_t length = 0;
};

class VpnClientControl {
public:
    static constexpr uint16_t kServicePort = 43434;
    static constexpr int32_t kApplicationId = 10;

    // Creates the log pair under $HOME/.zanto/vpnclient/logs/, the RPC client and the
    // controller (connecting, or reconnecting in the background). servicePort in host order.
    VpnClientControl(VpnStatusOwner* owner, tunnelpane::MainThreadQueue* queue, uint16_t servicePort = kServicePort);
    ~VpnClientControl();
    VpnClientControl(const VpnClientControl&) = delete;
    VpnClientControl& operator=(const VpnClientControl&) = delete;

    int connect(uint32_t* vpnId, const std::string& server, const std::string& userName,
                const std::string& password, bool persistent);
    int disconnect(uint32_t vpnId, bool flag);
    int acceptCertificate(uint32_t vpnId, vpncmgr::IVpnClientCtrl::CertAction action);
    int reloadConfig();
    int notification(const std::string& text);
    // The server's chain as DER holders appended to array; 0 when the array holds any, else -1.
    int getX509(uint32_t vpnId, std::vector<CertHolder*>& array);
    void freeX509(std::vector<CertHolder*>& array);
    bool getFingerprint(uint32_t vpnId, std::string& text);
    // Always a status: a failed call reads engineStatus 7.
    std::unique_ptr<VpnStatus> getVpnStatus();
    std::string getTotpVerifyUrl();

    VpnClientControlClass* controller() const { return vpnClientControlClass; }

private:
    std::unique_ptr<vpncmgr::Logs> logs;
    // The logs' housekeeping: the program has no periodic thread of its own that could run it.
    std::unique_ptr<zanto::log::LogTimer> logTimer;
    std::unique_ptr<vpncrpc::RpcClient> rpcClient;
    VpnClientControlClass* vpnClientControlClass = nullptr; // owned by the RPC client
};

class VpnClientControl_Wrapper {
public:
    VpnClientControl_Wrapper(VpnStatusOwner* owner, tunnelpane::MainThreadQueue* queue,
                             uint16_t servicePort = VpnClientControl::kServicePort);
    ~VpnClientControl_Wrapper();
    VpnClientControl_Wrapper(const VpnClientControl_Wrapper&) = delete;
    VpnClientControl_Wrapper& operator=(const VpnClientControl_Wrapper&) = delete;

    VpnClientControl& getVpnClientControl() { return *vpnClientControlObject; }
    void notification(const std::string& text);
    // The byte flags count as set only when exactly 1, as the window classes pass them.
    int32_t disconnect(uint32_t vpnId, uint8_t flag);
    int32_t connect(uint32_t* vpnId, const std::string& server, const std::string& userName,
                    const std::string& password, uint8_t persistent);
    int32_t acceptCertificate(uint32_t vpnId, uint8_t accept);
    int32_t getX509(uint32_t vpnId, std::vector<CertHolder*>& array);
    void freeX509(std::vector<CertHolder*>& array);
    // Empty when no fingerprint can be made.
    std::string getFingerprint(uint32_t vpnId);
    std::unique_ptr<VpnStatus> getVpnStatus();
    std::string getTotpVerifyUrl();
    static const char* vpnGetErrorDesc(uint32_t engineStatus, int32_t errorCode);
    void reloadConfig();

private:
    std::unique_ptr<VpnClientControl> vpnClientControlObject;
};
