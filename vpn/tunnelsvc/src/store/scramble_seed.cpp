/*
 * Holds the process's seed text behind a mutex. setScrambleSeed may replace it only until
 * scrambleSeed is first called, which marks it fixed for the rest of the process.
 */
#include "tunnelsvc/src/store/scramble_seed.h"

#include <cstring>
#include <mutex>

namespace vpn {

// Chosen once for the project; stored passwords depend on it, so it never changes.
const char kDefaultScrambleSeed[kScrambleSeedLength + 1] = "k7Qm#2vLp9!xZr4@Wt6sN3e";
static_assert(sizeof(kDefaultScrambleSeed) == kScrambleSeedLength + 1);

namespace {

std::mutex seedMutex;
std::string& seedText()
{
    static std::string text = kDefaultScrambleSeed;
    return text;
}
bool seedFixed = false;

bool isPrintableAscii(const std::string& text)
{
    for (unsigned char c : text) {
        if (c < 0x20 || c > 0x7E)
            return false;
    }
    return true;
}

} // namespace

const std::string& scrambleSeed()
{
    std::lock_guard lock(seedMutex);
    // Set under the lock before returning, so any later setScrambleSeed sees it and refuses.
    seedFixed = true;
    return seedText();
}

bool setScrambleSeed(const std::string& seed)
{
    // Validated before locking; for example, 22 characters plus a newline fail here.
    if (seed.size() != kScrambleSeedLength || !isPrintableAscii(seed))
        return false;
    std::lock_guard lock(seedMutex);
    if (seedFixed)
        return false;
    seedText() = seed;
    return true;
}

} // namespace vpn
