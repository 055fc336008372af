// The key of one cipher slot of a tunnel: vpn::CipherAES generates a random AES-GCM key, writes
// the cipher configuration block that the control protocol carries and the tunnel engine takes,
// and can be configured from such a block. The protocol client owns one, the newest.
#pragma once

#include "common/rv_mutex.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vpn {

class Cipher {
public:
    virtual ~Cipher() = default;

    virtual int getType() const = 0;
    // A fresh random key: 0 or 215.
    virtual int generateConfig() = 0;
    // Takes the key from a cipher configuration block: 0, 148, 150, 151 or 215.
    virtual int processConfigMessage(const std::uint8_t* data, std::size_t length) = 0;
    // Writes the block into buffer; 194 with the needed size in size when it is too small
    // (callers pass no buffer and size 0 to learn it).
    virtual int generateConfigMessage(std::uint8_t* buffer, std::size_t& size) const = 0;

protected:
    mutable RVRwMutex lock_;
};

class CipherAES : public Cipher {
public:
    explicit CipherAES(std::uint8_t slot);
    ~CipherAES() override;
    CipherAES(const CipherAES&) = delete;
    CipherAES& operator=(const CipherAES&) = delete;

    int getType() const override;
    int generateConfig() override;
    int processConfigMessage(const std::uint8_t* data, std::size_t length) override;
    int generateConfigMessage(std::uint8_t* buffer, std::size_t& size) const override;

    // Only write a debug line: the client makes the engine calls itself.
    virtual int setAsPrimary();
    virtual int addAsPrimary();
    virtual int addAsSecondary();

    // The two halves of key generation (generateConfig does both).
    int allocateKeyCounter();
    int randomizeKeyCounter();
    void dumpConfig() const {}

    std::uint8_t slot() const;
    std::uint32_t debugId() const { return debugId_; }
    // The whole block in a vector (empty on failure).
    std::vector<std::uint8_t> configBlock() const;

private:
    void wipeKey();

    const std::uint8_t slot_;
    const std::uint32_t debugId_;
    std::vector<std::uint8_t> key_; // empty until generated or configured
    std::uint8_t keyLength_ = 16;
    std::uint8_t ivLength_ = 12;
    std::uint8_t tagLength_ = 16;
};

} // namespace vpn
