// The library's source of random bytes and numbers, and hard-to-repeat identifier texts.
// Every byte comes from the kernel's generator (getrandom), or from OpenSSL's RAND_bytes
// when the kernel cannot deliver; there is no weaker fallback, since callers make keys and
// salts from these bytes. A Random object belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zanto::utils {

class Random {
public:
    Random();
    ~Random();
    Random(const Random&) = delete;
    Random& operator=(const Random&) = delete;

    // The number operations end the process when neither source can deliver: they have no way
    // to report failure, and a predictable value must never pass for a random one.
    char getChar();
    int getInt();
    unsigned int getUInt();
    int64_t getInt64();
    uint64_t getUInt64();

    // n random bytes into out (emptied first; nothing for n above 2^31 - 1). Shorter only when
    // neither source could deliver.
    std::string& getString(std::string& out, size_t n);
    // n random lowercase hex characters into out, each 32 the MD5 of 16 random bytes.
    std::string& getAscii(std::string& out, size_t n);

private:
    // Fills up to n bytes; returns how many were filled.
    size_t fill(unsigned char* buffer, size_t n);
    void fillOrDie(unsigned char* buffer, size_t n);

    // False once the kernel's generator failed for a reason other than an interruption.
    bool useKernel_ = true;
};

// An identifier of min(length, 32) lowercase hex characters: the MD5 of the time, the process
// id, 20 random bytes, the monotonic clock and a process-wide counter.
std::string uniqID(size_t length);

} // namespace zanto::utils
