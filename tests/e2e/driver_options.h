// The tunnel driver's command line: the server, the tunnel's adapter settings, its key and
// the route it carries. Addresses and ports in network order, as the facade takes them.
#pragma once

#include "core/cmn/records.h"

#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

struct DriverOptions {
    std::uint32_t serverIp = 0;
    std::uint16_t serverPort = 0;
    std::uint32_t adapterIp = 0;
    std::uint32_t adapterMask = 0;
    std::uint32_t dns = 0;
    std::string domain;
    vpncore::Secret secret{};
    std::uint32_t cipherType = 0;
    std::vector<std::uint8_t> keyBlob;
    std::uint8_t slot = 0;
    std::uint8_t version = 2;
    std::uint16_t tunnelId = 1;
    std::uint32_t routeNet = 0;
    std::uint32_t routeMask = 0;
    std::uint32_t gateway = 0;
    std::string resolvConf; // bound over /etc/resolv.conf in a private mount namespace when set
    bool debugLog = true;   // the engine's debug lines reach standard output
    std::string stateDir;   // where the name-server settings are kept; the system's default when empty
};

extern const char* const kDriverUsage;

// Throws std::invalid_argument naming the bad or missing option.
DriverOptions parseDriverOptions(int argc, char** argv);

} // namespace e2e
