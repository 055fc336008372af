// Whether another program holds a name on the session bus (each of our programs owns one, so
// this tells whether it runs). BusNames is the role; the desktop front end asks the bus
// (NameHasOwner), FakeBusNames stands in for it in tests.
#pragma once

#include <set>
#include <string>

namespace tunnelpane {

constexpr const char* kAgentBusName = "com.zanto.VPN.agent";
constexpr const char* kMenuBusName = "com.zanto.vpn.TunnelMenu";
constexpr const char* kPaneBusName = "com.zanto.vpn.TunnelPane";

class BusNames {
public:
    virtual ~BusNames() = default;
    virtual bool nameHasOwner(const std::string& name) = 0;
};

class FakeBusNames : public BusNames {
public:
    bool nameHasOwner(const std::string& name) override { return owned.count(name) != 0; }
    std::set<std::string> owned;
};

} // namespace tunnelpane
