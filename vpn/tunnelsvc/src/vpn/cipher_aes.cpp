/*
 * Manages the AES cipher's key configuration: it creates a random key locally, serialises the key
 * and its lengths into a config block, and accepts such a block from the peer. generateConfig sets
 * the built-in lengths, sizes the key through allocateKeyCounter and fills it from RAND_bytes.
 * processConfigMessage validates an incoming block and copies its key in. Both take the write
 * lock, while slot and generateConfigMessage take the read lock. Key bytes are cleansed whenever
 * they are replaced, dropped or destroyed.
 */
#include "tunnelsvc/src/vpn/cipher_aes.h"

#include "core/engine/engine_locks.h"
#include "tunnelsvc/src/common/callbacks.h"
#include "tunnelsvc/src/common/result_codes.h"
#include "tunnelsvc/src/vpn/vpn_message.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstring>
#include <new>

namespace vpn {

namespace {

// One-byte copies of the lengths, since each length travels in a single byte of the config block.
constexpr std::uint8_t kKeyLength = kAesKeyLength;
constexpr std::uint8_t kIvLength = kAesIvLength;
constexpr std::uint8_t kTagLength = kAesTagLength;

// Debug identifiers: 0 for the first cipher of the process, then 1, 2, ...
std::uint32_t nextDebugId()
{
    // The atomic counter keeps ids distinct when ciphers are constructed on several threads at
    // once.
    static std::atomic<std::uint32_t> counter{0};
    return counter.fetch_add(1);
}

Callbacks& hub()
{
    return *Callbacks::getInstance();
}

} // namespace

CipherAES::CipherAES(std::uint8_t slot) : slot_(slot), debugId_(nextDebugId()) {}

CipherAES::~CipherAES()
{
    wipeKey();
}

// OPENSSL_cleanse is used instead of memset so the zeroing is not optimised away, and it runs
// before clear so the vector's storage keeps no key bytes.
void CipherAES::wipeKey()
{
    if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
    key_.clear();
}

int CipherAES::getType() const
{
    return kCipherTypeAes;
}

std::uint8_t CipherAES::slot() const
{
    vpncore::ReadGuard guard(lock_);
    return slot_;
}

// Both callers hold the write lock and set keyLength_ first; this method takes no lock itself. It
// leaves key_ as keyLength_ zero bytes, and the old key is wiped before the new one is sized.
int CipherAES::allocateKeyCounter()
{
    wipeKey();
    try {
        key_.assign(keyLength_, 0);
    } catch (const std::bad_alloc&) {
        hub().logCipherErr(result::kOutOfMemory, "AES[%d]: unable to allocate memory for AES key (%d bytes)",
                           static_cast<int>(debugId_), static_cast<int>(keyLength_));
        return result::kOutOfMemory;
    }
    hub().logCipherDbg("AES[%d/%d]: allocated memory for AES cipher configuration.",
                       static_cast<int>(debugId_), slot_);
    return result::kSuccess;
}

int CipherAES::randomizeKeyCounter()
{
    // A key that cannot be drawn from the strong generator is no key at all.
    if (key_.empty() || RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) {
        // Wiping on failure leaves key_ empty, so generateConfigMessage later writes zeros rather
        // than a partly random key.
        wipeKey();
        hub().logCipherErr(result::kUnknownError, "AES[%d/%d]: unable to randomize AES parameters",
                           static_cast<int>(debugId_), slot_);
        return result::kUnknownError;
    }
    hub().logCipherDbg("AES[%d/%d]: AES parameters randomized", static_cast<int>(debugId_), slot_);
    return result::kSuccess;
}

int CipherAES::generateConfig()
{
    vpncore::WriteGuard guard(lock_);
    hub().logCipherDbg("AES[%d/%d]: generating AES parameters", static_cast<int>(debugId_), slot_);
    keyLength_ = kKeyLength;
    ivLength_ = kIvLength;
    tagLength_ = kTagLength;
    // On failure the lengths stay at the built-in values while key_ is empty, so a block built
    // afterwards carries zeros in place of the key.
    if (int rc = allocateKeyCounter(); rc != result::kSuccess) return rc;
    if (int rc = randomizeKeyCounter(); rc != result::kSuccess) return rc;
    hub().logCipherDbg("AES[%d/%d]: AES parameters generated", static_cast<int>(debugId_), slot_);
    return result::kSuccess;
}

// With a null buffer or one that is too small, size is set to the bytes needed and kBufferTooSmall
// is returned. Otherwise the first three bytes hold the key, IV and tag lengths, and keyLength_
// key bytes follow the head.
int CipherAES::generateConfigMessage(std::uint8_t* buffer, std::size_t& size) const
{
    vpncore::ReadGuard guard(lock_);
    hub().logCipherDbg("AES[%d/%d]: generating config message", static_cast<int>(debugId_), slot_);
    const std::size_t needed = kCipherBlockHeadSize + keyLength_;
    if (buffer == nullptr || size < needed) {
        size = needed;
        return result::kBufferTooSmall;
    }
    buffer[0] = keyLength_;
    buffer[1] = ivLength_;
    buffer[2] = tagLength_;
    // Before a key exists the block carries zeros rather than stale memory.
    std::memset(buffer + kCipherBlockHeadSize, 0, keyLength_);
    if (key_.size() == keyLength_) std::memcpy(buffer + kCipherBlockHeadSize, key_.data(), keyLength_);
    size = needed;
    return result::kSuccess;
}

std::vector<std::uint8_t> CipherAES::configBlock() const
{
    std::size_t size = 0;
    // The first call only learns the size; if the second call fails, the result is an empty
    // vector.
    generateConfigMessage(nullptr, size);
    std::vector<std::uint8_t> block(size);
    if (generateConfigMessage(block.data(), size) != result::kSuccess) block.clear();
    return block;
}

int CipherAES::processConfigMessage(const std::uint8_t* data, std::size_t length)
{
    vpncore::WriteGuard guard(lock_);
    const int id = static_cast<int>(debugId_);
    hub().logCipherDbg("AES[%d/%d]: processing incoming config message", id, slot_);
    // Every rejection returns before any member changes, so an earlier configuration stays in
    // place. The three length bytes are read only after this check. The key length comes from the
    // message, and only the IV and tag lengths must match the built-in ones.
    if (length <= 2) {
        hub().logCipherDbg("AES[%d/%d]: incoming config message too short", id, slot_);
        return result::kCipherBlockTooShort;
    }
    if (length != std::size_t{data[0]} + kCipherBlockHeadSize) {
        hub().logCipherDbg("AES[%d/%d]: incoming config message with incorrect structure (%d/%d/%d)", id,
                           slot_, data[0], data[1], static_cast<int>(length));
        return result::kMalformedList;
    }
    if (data[1] != kIvLength) {
        hub().logCipherDbg("AES[%d/%d]: incoming config message specifies ivLen= %d, only %d is supported",
                           id, slot_, data[1], kIvLength);
        return result::kUnsupportedIvOrTag;
    }
    if (data[2] != kTagLength) {
        hub().logCipherDbg("AES[%d/%d]: incoming config message specifies tagLen= %d, only %d is supported",
                           id, slot_, data[2], kTagLength);
        return result::kUnsupportedIvOrTag;
    }
    keyLength_ = data[0];
    ivLength_ = data[1];
    tagLength_ = data[2];
    if (int rc = allocateKeyCounter(); rc != result::kSuccess) return rc;
    std::memcpy(key_.data(), data + kCipherBlockHeadSize, keyLength_);
    hub().logCipherDbg("AES[%d/%d]: configured from message", id, slot_);
    return result::kSuccess;
}

// These three hooks only log and report success.
int CipherAES::setAsPrimary()
{
    hub().logCipherDbg("AES[%d/%d]: setAsPrimary()", static_cast<int>(debugId_), slot_);
    return result::kSuccess;
}

int CipherAES::addAsPrimary()
{
    hub().logCipherDbg("AES[%d/%d]: addAsPrimary()", static_cast<int>(debugId_), slot_);
    return result::kSuccess;
}

int CipherAES::addAsSecondary()
{
    hub().logCipherDbg("AES[%d/%d]: addAsSecondary()", static_cast<int>(debugId_), slot_);
    return result::kSuccess;
}

} // namespace vpn
