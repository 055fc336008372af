/*
 * Turns the tunnel driver's command line into DriverOptions. Each name and value pair is first
 * offered to KeyOptions; the rest are parsed here by name, and any other name throws
 * std::invalid_argument. After the loop the required options are checked, and the key settings are
 * copied out. The cipher, key and IV go through keyBlob, which also receives cipherType.
 */
#include "driver_options.h"

#include "tunnel_args.h"

#include <stdexcept>

namespace e2e {

const char* const kDriverUsage =
    "usage: tunnel_driver --server IP:PORT --adapter IP/LEN --key-file FILE|-\n"
    "                     --route NET/LEN --gateway IP [--dns IP] [--domain NAME]\n"
    "                     [--cipher aes|blowfish] [--slot 0|1] [--version N]\n"
    "                     [--tunnel-id N] [--resolv-conf FILE] [--state-dir DIR]\n"
    "                     [--debug 0|1]\n";

DriverOptions parseDriverOptions(int argc, char** argv)
{
    using namespace tunnelargs;
    DriverOptions options;
    KeyOptions keys;
    // Options not tracked here keep the defaults set in DriverOptions.
    bool haveServer = false, haveAdapter = false, haveRoute = false, haveGateway = false;
    for (const auto& [name, value] : optionPairs(argc, argv)) {
        // Pairs taken by KeyOptions never reach the unknown-option branch below.
        if (keys.take(name, value)) continue;
        if (name == "--server") {
            parseEndpoint(value, options.serverIp, options.serverPort, "server");
            haveServer = true;
        } else if (name == "--adapter") {
            parsePrefix(value, options.adapterIp, options.adapterMask, "adapter address");
            haveAdapter = true;
        } else if (name == "--tunnel-id") {
            // The bound of 65535 keeps the narrowing cast lossless.
            options.tunnelId = static_cast<std::uint16_t>(parseNumber(value, 65535, "tunnel id"));
        } else if (name == "--route") {
            parsePrefix(value, options.routeNet, options.routeMask, "route");
            options.routeNet &= options.routeMask;
            haveRoute = true;
        } else if (name == "--gateway") {
            options.gateway = parseAddress(value, "gateway");
            haveGateway = true;
        } else if (name == "--dns") {
            options.dns = parseAddress(value, "DNS server");
        } else if (name == "--domain") {
            options.domain = value;
        } else if (name == "--resolv-conf") {
            options.resolvConf = value;
        } else if (name == "--debug") {
            // A bound of 1 admits 0 or 1, and only 1 turns the engine's debug lines on.
            options.debugLog = parseNumber(value, 1, "debug switch") == 1;
        } else if (name == "--state-dir") {
            options.stateDir = value;
        } else {
            throw std::invalid_argument("unknown option " + name);
        }
    }
    // keys.complete() requires the key file to have given both the secret and the key.
    if (!haveServer || !haveAdapter || !keys.complete() || !haveRoute || !haveGateway)
        throw std::invalid_argument(
            "--server, --adapter, --key-file (secret and key), --route and --gateway are required");
    options.secret = keys.secret;
    options.keyBlob = keyBlob(keys.cipher, keys.key, keys.iv, options.cipherType);
    options.slot = keys.slot;
    options.version = keys.version;
    return options;
}

} // namespace e2e
