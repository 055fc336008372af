// One cipher slot's algorithm: AES-128-GCM or Blowfish in counter mode. Both encrypt an
// Ethernet frame without its MAC addresses and leave frame bytes 0 to 9 alone.
//
// AES-128-GCM payload: 12-byte IV, 16-byte tag, ciphertext of frame bytes from offset 12.
// Blowfish payload: byte 8, 8-byte counter start XOR blob IV, ciphertext of frame bytes from
// offset 10 (a 2-byte length written there first) through the 0xFF padding.
#pragma once

#include <cstdint>

#include <openssl/blowfish.h>

namespace vpncore {

// A frame buffer: destination MAC, source MAC, ethertype, payload.
using EthernetFrame = std::uint8_t;

// AES-GCM encrypts a frame from this offset on: the two MAC addresses are not carried.
inline constexpr std::uint32_t kPlainOffset = 12;

enum CipherType : std::uint32_t {
    kCipherBlowfish = 0,
    kCipherAesGcm = 1,
};

class ICipherAlgorithm {
public:
    // Takes the key blob; false when it is malformed.
    virtual bool configure(const std::uint8_t* blob, std::uint32_t length) = 0;
    // Decrypts a payload into frame. length: in, the space of frame in bytes; out, the frame's
    // length (AES-GCM: the plaintext length, to which the caller adds 12).
    virtual bool decode(const std::uint8_t* data, std::uint32_t dataLength, EthernetFrame* frame,
                        std::uint32_t& length) = 0;
    // Encrypts the frame (length bytes, frameSpace bytes of room for padding) into out.
    // outLength: in, the space of out; out, the payload length.
    virtual bool encode(EthernetFrame* frame, std::uint32_t length, std::uint32_t frameSpace,
                        std::uint8_t* out, std::uint32_t& outLength) = 0;
    virtual ~ICipherAlgorithm() = default;
};

// AES-128-GCM. Key blob: 19 bytes, key length 16, IV length 12, tag length 16, then the key.
// Each thread keeps one initialised context per configured key, so a packet costs no key
// set-up and no allocation; a new configure gives a new key identity, so a context keyed
// with an old key is never used again.
template <unsigned KeyLen = 16, unsigned IvLen = 12> class CipherAES : public ICipherAlgorithm {
public:
    static constexpr unsigned kKeyLen = KeyLen;
    static constexpr unsigned kIvLen = IvLen;
    static constexpr unsigned kTagLen = 16;
    static constexpr unsigned kBlobLen = 3 + KeyLen;
    // Payload bytes before the ciphertext.
    static constexpr unsigned kOverhead = IvLen + kTagLen;
    // The shortest payload decode looks at.
    static constexpr unsigned kMinPayload = kOverhead;

    CipherAES();
    ~CipherAES() override;

    bool configure(const std::uint8_t* blob, std::uint32_t length) override;
    bool decode(const std::uint8_t* data, std::uint32_t dataLength, EthernetFrame* frame,
                std::uint32_t& length) override;
    bool encode(EthernetFrame* frame, std::uint32_t length, std::uint32_t frameSpace, std::uint8_t* out,
                std::uint32_t& outLength) override;

private:
    std::uint8_t key_[KeyLen];
    std::uint64_t keyId_; // identity of the current key; 0 while not configured
};

// Blowfish in counter mode. Key blob: 26 bytes, key length 16, IV length 8, the key, the IV.
// Encryption advances the own counter (reader thread only); decryption works on a copy.
template <unsigned KeyLen = 16, unsigned IvLen = 8> class CipherBlowfish : public ICipherAlgorithm {
public:
    static constexpr unsigned kKeyLen = KeyLen;
    static constexpr unsigned kIvLen = IvLen;
    static constexpr unsigned kBlobLen = 2 + KeyLen + IvLen;
    // The shortest payload decode looks at: format byte, counter start, the 2-byte length.
    static constexpr unsigned kMinPayload = 1 + IvLen + 2;

    CipherBlowfish();
    ~CipherBlowfish() override;

    bool configure(const std::uint8_t* blob, std::uint32_t length) override;
    bool decode(const std::uint8_t* data, std::uint32_t dataLength, EthernetFrame* frame,
                std::uint32_t& length) override;
    bool encode(EthernetFrame* frame, std::uint32_t length, std::uint32_t frameSpace, std::uint8_t* out,
                std::uint32_t& outLength) override;

private:
    std::uint8_t counter_[IvLen];
    std::uint8_t blobIv_[IvLen];
    BF_KEY schedule_;
    bool keyed_;
};

using CipherAes128Gcm = CipherAES<16, 12>;
using CipherBlowfishCtr = CipherBlowfish<16, 8>;

// Counter mode over Blowfish-ECB: each 8-byte block is XORed with the encrypted counter, which
// then steps as a 64-bit little-endian number. The last block may be partial. False when count
// is 0 or a pointer is missing.
bool bf_ctr_mode_encrypt_or_decrypt(const std::uint8_t* input, std::uint32_t count, std::uint8_t* output,
                                    std::uint8_t counter[8], const BF_KEY* schedule);

} // namespace vpncore
