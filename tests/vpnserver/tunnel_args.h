// Command-line values shared by the test server and the tunnel driver: hexadecimal secrets and
// keys, addresses, networks and the cipher key blob. Every parser throws std::invalid_argument
// with a message that names the option. Addresses and ports come back in network order.
#pragma once

#include "core/cmn/records.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tunnelargs {

std::vector<std::uint8_t> parseHex(const std::string& text, std::size_t size, const std::string& what);
vpncore::Secret parseSecret(const std::string& hex);
unsigned long parseNumber(const std::string& text, unsigned long max, const std::string& what);
std::uint32_t parseAddress(const std::string& text, const std::string& what);
// "IP:PORT".
void parseEndpoint(const std::string& text, std::uint32_t& ip, std::uint16_t& port, const std::string& what);
// "IP/LEN"; the address keeps its host bits (the caller masks when it means a network).
void parsePrefix(const std::string& text, std::uint32_t& ip, std::uint32_t& mask, const std::string& what);

// The key blob that ZVpnCipherAdd takes: "aes" (key of 16 bytes) or "blowfish" (key of 16 and
// IV of 8 bytes). type receives the engine's cipher type.
std::vector<std::uint8_t> keyBlob(const std::string& cipher, const std::string& keyHex,
                                  const std::string& ivHex, std::uint32_t& type);

// The options both ends take for the tunnel's secret and cipher slot: --key-file, --cipher,
// --slot and --version. The secret, the key and the IV never come from the command line, where
// every local user could read them: --key-file names a file only its owner may read or write
// (mode 0600 or stricter), or "-" for standard input (up to an empty line), with the lines
//   secret HEX256
//   key HEX32
//   iv HEX16        (Blowfish only)
struct KeyOptions {
    vpncore::Secret secret{};
    bool haveSecret = false;
    std::string key;
    std::string iv;
    std::string cipher = "aes";
    std::uint8_t slot = 0;
    std::uint8_t version = 2;

    // Takes the option and returns true when it is one of these; false for any other name.
    bool take(const std::string& name, const std::string& value);
    // Both required ones read: the secret and the key.
    bool complete() const { return haveSecret && !key.empty(); }
    // Takes the lines of a key file's text; throws std::invalid_argument naming a bad line.
    void takeKeyText(const std::string& text);
};

// Pairs "--name value" into a list; a name without a value is an error.
std::vector<std::pair<std::string, std::string>> optionPairs(int argc, char** argv);

} // namespace tunnelargs
