// The adapter device as the engine holds it: the device object whose debug lines go to the
// engine's log and whose error lines go to the engine's error log with code 7600.
#pragma once

#include "core/adapter/adapter_device.h"
#include "core/adapter/zvpn_api.h"

#include <memory>

namespace vpncore {

class VpnDriver : public vpnapi::ZVpnApi {
public:
    // Drives the platform layer the engine's creator chose.
    explicit VpnDriver(std::unique_ptr<vpnapi::AdapterDevice> device) : vpnapi::ZVpnApi(std::move(device)) {}
    ~VpnDriver() override = default;

    void logDbg(const char* fmt, ...) override __attribute__((format(printf, 2, 3)));
    void logErr(int error, const char* fmt, ...) override __attribute__((format(printf, 3, 4)));
    // An engine error line with code 7600 + code.
    void logErr(int code, int error, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
};

} // namespace vpncore
