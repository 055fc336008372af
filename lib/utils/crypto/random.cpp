/*
 * Supplies random bytes from getrandom and, after that fails for a reason other than EINTR, from
 * RAND_bytes, and builds numbers, byte strings, hex texts and identifiers on top of them. fill is
 * where every byte is drawn. fillOrDie turns any shortfall into process termination for the number
 * getters, while getString reports it through a shorter result. getAscii and uniqID pass random
 * bytes through MD5 to get lowercase hex.
 */
#include "utils/crypto/random.h"

#include "utils/crypto/stream_digest.h"
#include "utils/sys/os_info.h"
#include "utils/thread/zclock.h"
#include "utils/thread/zthread.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iomanip>

namespace zanto::utils {

namespace {

constexpr size_t kMaxCount = static_cast<size_t>(INT_MAX);
constexpr size_t kBytesPerDigest = 16;
constexpr size_t kUniqueIdBytes = 20;

} // namespace

Random::Random()
{
    // Find out once whether the kernel's generator works; errno stays as the caller left it.
    const int savedErrno = OSInfo::sysError();
    unsigned char probe;
    // The one-byte probe runs fill once, so a broken kernel generator turns useKernel_ off here
    // rather than on first use.
    fill(&probe, 1);
    OPENSSL_cleanse(&probe, 1);
    OSInfo::setSysError(savedErrno);
}

Random::~Random() = default;

size_t Random::fill(unsigned char* buffer, size_t n)
{
    size_t filled = 0;
    // A short read is followed by a call for the rest, and EINTR retries. Any other error stops
    // kernel use for this object for good.
    while (useKernel_ && filled < n) {
        const ssize_t got = getrandom(buffer + filled, n - filled, 0);
        if (got > 0)
            filled += static_cast<size_t>(got);
        else if (got < 0 && errno != EINTR)
            useKernel_ = false;
    }
    // RAND_bytes fills either all the remaining bytes or reports failure, so on failure the count
    // stays short.
    if (filled < n && RAND_bytes(buffer + filled, static_cast<int>(n - filled)) == 1) filled = n;
    return filled;
}

void Random::fillOrDie(unsigned char* buffer, size_t n)
{
    if (fill(buffer, n) == n) return;
    std::fputs("zanto::utils::Random: no source of random bytes\n", stderr);
    std::abort();
}

char Random::getChar()
{
    unsigned char byte;
    fillOrDie(&byte, 1);
    return static_cast<char>(byte);
}

namespace {

// ((b0 * 256 + b1) * 256 + ...) modulo 2^bits, each byte taken as a signed 8-bit value.
template <class Unsigned> Unsigned combine(const unsigned char* bytes, size_t n)
{
    Unsigned value = 0;
    for (size_t i = 0; i < n; ++i)
        value =
            static_cast<Unsigned>(value * 256u + static_cast<Unsigned>(static_cast<signed char>(bytes[i])));
    return value;
}

} // namespace

unsigned int Random::getUInt()
{
    unsigned char bytes[4];
    fillOrDie(bytes, sizeof bytes);
    return combine<uint32_t>(bytes, sizeof bytes);
}

int Random::getInt()
{
    // Values at or above 2^31 wrap to negatives, so getInt covers the whole int range.
    return static_cast<int>(getUInt());
}

uint64_t Random::getUInt64()
{
    unsigned char bytes[8];
    fillOrDie(bytes, sizeof bytes);
    return combine<uint64_t>(bytes, sizeof bytes);
}

int64_t Random::getInt64()
{
    return static_cast<int64_t>(getUInt64());
}

std::string& Random::getString(std::string& out, size_t n)
{
    out.clear();
    // Counts above INT_MAX are refused because the RAND_bytes fallback takes an int count.
    if (n > kMaxCount) return out;
    out.resize(n);
    // Shrinks to what fill delivered, so a short string shows that neither source could deliver.
    out.resize(fill(reinterpret_cast<unsigned char*>(out.data()), n));
    return out;
}

std::string& Random::getAscii(std::string& out, size_t n)
{
    out.clear();
    crypto::StreamDigestMD5 digest(false);
    std::string bytes;
    while (out.size() < n) {
        // Stops with a short text when random bytes run out, instead of hashing fewer bytes.
        if (getString(bytes, kBytesPerDigest).size() < kBytesPerDigest) break;
        digest.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out += digest.getAsciiDigest(false);
    }
    OPENSSL_cleanse(bytes.data(), bytes.size());
    // Each round adds 32 characters; for n = 40, two rounds give 64 characters, cut to 40.
    if (out.size() > n) out.resize(n);
    return out;
}

std::string uniqID(size_t length)
{
    static std::atomic<uint64_t> counter{0};
    Random random;
    crypto::StreamDigestMD5 digest(false);
    // setfill lasts while setw applies to one item only, so both the time plus rand() and the
    // process id are padded to ten digits.
    digest << std::setfill('0') << std::setw(10) << static_cast<int64_t>(std::time(nullptr)) + std::rand()
           << std::setw(10) << static_cast<uint64_t>(tiny::processID());
    std::string bytes;
    random.getString(bytes, kUniqueIdBytes);
    digest.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The atomic counter, taken once per call, gives every call in the process a different input,
    // even across threads.
    digest << tiny::getMs64() << counter.fetch_add(1, std::memory_order_relaxed);
    std::string id = digest.getAsciiDigest(false);
    // An MD5 hex digest has 32 characters, so any larger length leaves the id at 32.
    if (id.size() > length) id.resize(length);
    return id;
}

} // namespace zanto::utils
