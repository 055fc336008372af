// The queued forms of the hub's asynchronous calls: each keeps the slot's function and context
// as they were when the call was queued, and copies of the arguments.
#pragma once

#include "callbacks.h"

#include <string>

namespace vpn {

// Keeps its own copy of the name, so the queued call still has valid text after the caller's
// buffer is gone; a null name is stored as an empty string.
class CbTunnelStatusChange : public Callback {
public:
    CbTunnelStatusChange(TunnelStatusChangeFn fn, void* context, const char* name, int a, int b, uint32_t c)
        : fn_(fn), context_(context), name_(name ? name : ""), a_(a), b_(b), c_(c)
    {
    }
    // The pointer handed to fn_ points into this object, so the callee may use it only during the
    // call.
    void call() override { fn_(context_, name_.c_str(), a_, b_, c_); }

private:
    TunnelStatusChangeFn fn_;
    void* context_;
    std::string name_;
    int a_;
    int b_;
    uint32_t c_;
};

class CbClientHostResolve : public Callback {
public:
    CbClientHostResolve(ClientHostResolveFn fn, void* context, uint32_t address, uint16_t port)
        : fn_(fn), context_(context), address_(address), port_(port)
    {
    }
    void call() override { fn_(context_, address_, port_); }

private:
    ClientHostResolveFn fn_;
    void* context_;
    uint32_t address_;
    uint16_t port_;
};

class CbClientDeregister : public Callback {
public:
    CbClientDeregister(ClientDeregisterFn fn, void* context, uint32_t id) : fn_(fn), context_(context), id_(id) {}
    // The third argument is always kVendorName, not a value captured when the call was queued.
    void call() override { fn_(context_, id_, kVendorName); }

private:
    ClientDeregisterFn fn_;
    void* context_;
    uint32_t id_;
};

// Serves both the tunnel registration and the deregistration slot.
class CbTunnelRegister : public Callback {
public:
    // A null name is stored and later passed as an empty string, so fn_ never sees null from this
    // class.
    CbTunnelRegister(TunnelRegisterFn fn, void* context, uint16_t id, const char* name)
        : fn_(fn), context_(context), id_(id), name_(name ? name : "")
    {
    }
    void call() override { fn_(context_, id_, name_); }

private:
    TunnelRegisterFn fn_;
    void* context_;
    uint16_t id_;
    std::string name_;
};

using CbTunnelDeregister = CbTunnelRegister;

// Serves both the connection-info registration and the deregistration slot.
class CbClientRegisterConnectionInfo : public Callback {
public:
    // The info is copied whole when the call is queued; the callee gets a pointer to that copy,
    // valid only while this object lives.
    CbClientRegisterConnectionInfo(ClientConnectionInfoFn fn, void* context, const ClientConnectionInfo& info)
        : fn_(fn), context_(context), info_(info)
    {
    }
    void call() override { fn_(context_, &info_); }

private:
    ClientConnectionInfoFn fn_;
    void* context_;
    ClientConnectionInfo info_;
};

class CbTunnelConnectedInfo : public Callback {
public:
    // Unlike the other queued calls, this one keeps no context: fn_ receives only the four stored
    // values.
    CbTunnelConnectedInfo(TunnelConnectedFn fn, uint32_t a, uint16_t b, uint16_t c, uint32_t d)
        : fn_(fn), a_(a), b_(b), c_(c), d_(d)
    {
    }
    void call() override { fn_(a_, b_, c_, d_); }

private:
    TunnelConnectedFn fn_;
    uint32_t a_;
    uint16_t b_;
    uint16_t c_;
    uint32_t d_;
};

} // namespace vpn
