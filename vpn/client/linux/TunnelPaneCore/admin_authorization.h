// Whether the user may run tunnelctl as administrator. AdminAuthorization is the role the
// window classes hold; PolkitAuthorization asks polkit about the action
// "com.zanto.vpn.tunnelctl" for this process with pkcheck. The action is the one pkexec checks
// for tunnelctl, so an authorisation polkit keeps covers the pkexec run that follows.
#pragma once

#include <string>

namespace tunnelpane {

constexpr const char* kTunnelctlAction = "com.zanto.vpn.tunnelctl";
constexpr const char* kPkcheckPath = "/usr/bin/pkcheck";

class AdminAuthorization {
public:
    virtual ~AdminAuthorization() = default;
    // True when the action is allowed now, without asking.
    virtual bool isUnlocked() = 0;
    // Asks the user (polkit's agent shows the administrator prompt); true when allowed.
    virtual bool requestUnlock() = 0;
};

class PolkitAuthorization : public AdminAuthorization {
public:
    explicit PolkitAuthorization(std::string pkcheckPath = kPkcheckPath);
    bool isUnlocked() override;
    bool requestUnlock() override;

    // "pid,start-time,uid" of this process, as pkcheck's --process takes it; "" when
    // /proc cannot be read.
    static std::string processSubject();

private:
    bool check(bool allowInteraction);

    std::string pkcheckPath_;
};

} // namespace tunnelpane
