// Blowfish in counter mode for the tunnel. The low-level Blowfish calls are deprecated in
// OpenSSL 3 but carry the exact key schedule and block operation the peer uses.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <cstring>

#include <openssl/blowfish.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "core/cipher/cipher_algorithm.h"
#include "core/cmn/engine_log.h"

namespace vpncore {

bool bf_ctr_mode_encrypt_or_decrypt(const std::uint8_t* input, std::uint32_t count, std::uint8_t* output,
                                    std::uint8_t counter[8], const BF_KEY* schedule)
{
    // A count of 0 is refused, so there is always at least one block to process.
    if (count == 0 || !input || !output || !counter || !schedule) return false;
    std::uint8_t keyStream[8];
    // The counter steps once per block, including a final partial one. For 37 bytes that is four
    // full blocks, a 5-byte tail and five steps, so the caller's counter ends at start + 5.
    for (std::uint32_t offset = 0; offset < count; offset += 8) {
        BF_ecb_encrypt(counter, keyStream, schedule, BF_ENCRYPT);
        const std::uint32_t block = count - offset < 8 ? count - offset : 8;
        for (std::uint32_t i = 0; i < block; ++i)
            output[offset + i] = input[offset + i] ^ keyStream[i];
        // The counter is a 64-bit little-endian number.
        for (int i = 0; i < 8 && ++counter[i] == 0; ++i) {
        }
    }
    // Wipes the last key stream block from the stack.
    OPENSSL_cleanse(keyStream, sizeof(keyStream));
    return true;
}

template <unsigned KeyLen, unsigned IvLen>
CipherBlowfish<KeyLen, IvLen>::CipherBlowfish() : counter_{}, blobIv_{}, schedule_{}, keyed_(false)
{
    // BF_ecb_encrypt works on one 8-byte block, which is the whole counter.
    static_assert(IvLen == 8, "the counter is one Blowfish block");
}

template <unsigned KeyLen, unsigned IvLen> CipherBlowfish<KeyLen, IvLen>::~CipherBlowfish()
{
    // Wipes the key schedule and the counter state.
    OPENSSL_cleanse(&schedule_, sizeof(schedule_));
    OPENSSL_cleanse(counter_, sizeof(counter_));
}

template <unsigned KeyLen, unsigned IvLen>
bool CipherBlowfish<KeyLen, IvLen>::configure(const std::uint8_t* blob, std::uint32_t length)
{
    // keyed_ is cleared first, so a refused reconfigure leaves a cipher that refuses encode and
    // decode.
    keyed_ = false;
    if (!blob || length != kBlobLen || blob[0] != KeyLen || blob[1] != IvLen) return false;
    BF_set_key(&schedule_, KeyLen, blob + 2);
    std::memcpy(blobIv_, blob + 2 + KeyLen, IvLen);
    // The counter starts at a random value. RAND_bytes reports success as 1.
    if (RAND_bytes(counter_, IvLen) != 1) return false;
    keyed_ = true;
    return true;
}

template <unsigned KeyLen, unsigned IvLen>
bool CipherBlowfish<KeyLen, IvLen>::encode(EthernetFrame* frame, std::uint32_t length,
                                           std::uint32_t frameSpace, std::uint8_t* out,
                                           std::uint32_t& outLength)
{
    // The length field counts the bytes from offset 12 in 16 bits.
    if (!keyed_ || length < 12 || length - 12 > 0xFFFF) return false;
    // Pads the encrypted part (frame from offset 10) to whole blocks. For length 14: (14 - 10) % 8
    // = 4, pad = 4, padded = 18.
    const std::uint32_t pad = (8 - (length - 10) % 8) % 8;
    const std::uint32_t padded = length + pad;
    // The payload is 1 marker byte, 8 counter bytes and padded - 10 bytes of ciphertext, which is
    // padded - 1 in total. For a 14-byte frame that is 17.
    if (padded - 1 > outLength) {
        logDbg(
            "Unable to encrypt ethernet frame - output buffer too small (required len = %d, buffer len = %d)",
            padded, outLength);
        return false;
    }
    if (padded > frameSpace) {
        logDbg("Unable to encrypt ethernet frame - no space for padding (required len = %d, buffer len = %d)",
               padded, frameSpace);
        return false;
    }
    // The 0xFF padding is written into the caller's frame past length, which is why frameSpace is
    // checked first.
    std::memset(frame + length, 0xFF, pad);
    // The big-endian length field overwrites frame bytes 10 and 11 before they are encrypted.
    frame[10] = static_cast<std::uint8_t>((length - 12) >> 8);
    frame[11] = static_cast<std::uint8_t>(length - 12);
    out[0] = IvLen;
    for (unsigned i = 0; i < IvLen; ++i)
        out[1 + i] = counter_[i] ^ blobIv_[i];
    // The own counter keeps where the encryption left it, so the key stream continues.
    bf_ctr_mode_encrypt_or_decrypt(frame + 10, padded - 10, out + 1 + IvLen, counter_, &schedule_);
    outLength = padded - 1;
    return true;
}

template <unsigned KeyLen, unsigned IvLen>
bool CipherBlowfish<KeyLen, IvLen>::decode(const std::uint8_t* data, std::uint32_t dataLength,
                                           EthernetFrame* frame, std::uint32_t& length)
{
    // The plaintext goes to frame[10 .. dataLength + 1), which must fit the frame's space.
    if (!keyed_ || dataLength >= length || dataLength < kMinPayload || data[0] != IvLen) return false;
    // Decryption steps a local counter, so the sender's own counter_ is untouched.
    std::uint8_t counter[IvLen];
    for (unsigned i = 0; i < IvLen; ++i)
        counter[i] = blobIv_[i] ^ data[1 + i];
    bf_ctr_mode_encrypt_or_decrypt(data + 1 + IvLen, dataLength - 1 - IvLen, frame + 10, counter, &schedule_);
    const std::uint32_t n = (std::uint32_t(frame[10]) << 8) | frame[11];
    // The decrypted field must not claim more bytes than the ciphertext holds. A 17-byte payload
    // has 8 ciphertext bytes, so n may be at most 6.
    if (dataLength < n + 11) return false;
    // The reported frame length adds back the 12 bytes in front of the field's range.
    length = n + 12;
    return true;
}

// Explicit instantiation compiles the members of the one configuration that CipherBlowfishCtr
// names.
template class CipherBlowfish<16, 8>;

} // namespace vpncore
