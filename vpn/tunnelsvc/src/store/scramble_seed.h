// The seed text from which every program derives the configuration database's scramble key.
// Stored passwords (persistent.cfg, user.cfg, the database files) are scrambled under that key,
// so the seed must be the same in the service, the user programs and tunnelctl, and its default
// never changes: files written with it could no longer be read. This is obfuscation; the files
// are protected by their modes.
#pragma once

#include <cstddef>
#include <string>

namespace vpn {

constexpr size_t kScrambleSeedLength = 23;

// The project's seed, used unless setScrambleSeed replaced it.
extern const char kDefaultScrambleSeed[kScrambleSeedLength + 1];

// The seed in force. Reading it fixes it for the rest of the process: the key derived from it
// is already in use.
const std::string& scrambleSeed();

// Replaces the seed; call before the configuration store, Encrypter or the RPC server exist.
// False, with nothing changed, when the text is not 23 printable ASCII characters or when the
// seed was already read.
bool setScrambleSeed(const std::string& seed);

} // namespace vpn
