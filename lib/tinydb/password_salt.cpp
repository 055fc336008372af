/*
 * Prepends a fresh random salt to a text and keeps a process-wide copy of the latest salt, which
 * getLastSalt returns.
 */
#include "tinydb/password_salt.h"

#include <cstring>
#include <mutex>

namespace zanto::tinydb {

namespace {

std::mutex lastSaltMutex;
char lastSalt[SalterD3S::kSaltLength + 1] = {};

} // namespace

void SalterD3S::saltD3S(std::string& text)
{
    std::string salt;
    random_.getAscii(salt, kSaltLength);
    {
        // The same mutex guards getLastSalt, so a reader never sees parts of two salts when
        // threads salt at once.
        std::lock_guard<std::mutex> guard(lastSaltMutex);
        std::memcpy(lastSalt, salt.data(), kSaltLength);
        lastSalt[kSaltLength] = '\0';
    }
    text.insert(0, salt);
}

std::string getLastSalt()
{
    std::lock_guard<std::mutex> guard(lastSaltMutex);
    return lastSalt;
}

} // namespace zanto::tinydb
