// Salts for the M7Q password form: ten random lowercase hex characters put in front of the
// plain text before it is enciphered. The most recent salt of the process is kept as an
// informational text (nothing in the system reads it back).
#pragma once

#include "utils/crypto/random.h"

#include <string>

namespace zanto::tinydb {

class SalterD3S {
public:
    static constexpr size_t kSaltLength = 10;

    // Puts a fresh salt in front of text and records it as the process's last salt.
    void saltD3S(std::string& text);

private:
    utils::Random random_;
};

// The ten characters of the most recent salt, empty before the first M7Q value was made.
std::string getLastSalt();

} // namespace zanto::tinydb
