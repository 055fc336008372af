/*
 * Implements digest streams as a std::ostream whose buffer keeps no bytes. Every put or insertion
 * goes through BufDigest::feed into one EVP context, and getDigest completes that context into the
 * stream's 64-byte result array. A digest starts lazily on the first write after construction or
 * after a completed digest, so the algorithm and update step set in a subclass constructor apply
 * from the first byte. OpenSSL failures are handed to the SslErrHandler singleton and never set
 * stream state.
 */
#include "utils/crypto/stream_digest.h"

#include "utils/base/hex.h"
#include "utils/crypto/crypto_providers.h"
#include "utils/crypto/ssl_err_handler.h"
#include "utils/thread/singleton.h"

#include <openssl/evp.h>

#include <new>

namespace zanto::crypto {

namespace {

void collectOpenSslErrors()
{
    utils::SingletonFactory<ssl::SslErrHandler, utils::DestroyAtExit>::getInstance()->checkForError();
}

int plainUpdate(EVP_MD_CTX* context, const void* data, size_t length)
{
    return EVP_DigestUpdate(context, data, length);
}

} // namespace

// ---- BufDigest -------------------------------------------------------------------------------

StreamDigest::BufDigest::BufDigest()
    : context_(EVP_MD_CTX_new()), algorithm_(EVP_md_null()), update_(&plainUpdate)
{
    // EVP_MD_CTX_new gives null when it cannot allocate; throwing here keeps context_ non-null for
    // every other member.
    if (!context_) throw std::bad_alloc();
    loadCryptoProviders(); // RIPEMD-160 lives in the legacy provider
}

StreamDigest::BufDigest::~BufDigest()
{
    EVP_MD_CTX_free(context_);
}

void StreamDigest::BufDigest::startIfNeeded()
{
    if (!startAnew_) return;
    if (EVP_DigestInit_ex(context_, algorithm_, nullptr) != 1) collectOpenSslErrors();
    startAnew_ = false;
}

void StreamDigest::BufDigest::feed(const void* data, size_t length)
{
    startIfNeeded();
    // Zero-length writes skip the update step, so the folding step never sees an empty update.
    if (length > 0 && update_(context_, data, length) != 1) collectOpenSslErrors();
}

StreamDigest::BufDigest::int_type StreamDigest::BufDigest::overflow(int_type c)
{
    // An eof character writes nothing but still starts a digest, so a following getDigest yields
    // the digest of empty input.
    if (traits_type::eq_int_type(c, traits_type::eof())) {
        startIfNeeded();
        return traits_type::not_eof(c);
    }
    const char byte = traits_type::to_char_type(c);
    feed(&byte, 1);
    return c;
}

std::streamsize StreamDigest::BufDigest::xsputn(const char* s, std::streamsize n)
{
    if (n > 0) feed(s, static_cast<size_t>(n));
    return n;
}

int StreamDigest::BufDigest::finishInto(unsigned char* out)
{
    // Nothing was started since the last finish, so out is left as it is and getDigest keeps its
    // earlier result.
    if (startAnew_) return -1;
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_, out, &length) != 1) {
        collectOpenSslErrors();
        length = 0;
    }
    // Set even after a failed final, so the next write begins a fresh digest.
    startAnew_ = true;
    return static_cast<int>(length);
}

// ---- StreamDigest ----------------------------------------------------------------------------

StreamDigest::StreamDigest() : std::ostream(nullptr)
{
    // The base is built before buffer_ exists, so it starts without a buffer; rdbuf attaches
    // buffer_ and clears the badbit that the null buffer set.
    rdbuf(&buffer_);
}

StreamDigest::~StreamDigest() = default;

std::string StreamDigest::getDigest(bool startIfEmpty)
{
    // Applies only while no digest has been produced; the null digest yields 0 bytes, so a null
    // stream starts again on each such call.
    if (startIfEmpty && digestLength_ == 0) buffer_.startIfNeeded();
    const int produced = buffer_.finishInto(digest_);
    if (produced >= 0) digestLength_ = static_cast<uint32_t>(produced);
    return std::string(reinterpret_cast<const char*>(digest_), digestLength_);
}

std::string StreamDigest::getAsciiDigest(bool startIfEmpty)
{
    return utils::stringToHex(getDigest(startIfEmpty));
}

// ---- Subclasses ------------------------------------------------------------------------------

StreamDigestMD5::StreamDigestMD5(bool fold)
{
    buffer().setDigestAlgorithm(EVP_md5());
    // The bytes are folded before they reach plain MD5; MD5 itself stays untouched for every
    // other digest of the process.
    if (fold) buffer().setUpdateFunction(&MD5_UTF8_8859_1);
}

StreamDigest::BufDigest::UpdateFn StreamDigestMD5::originalUpdate = &plainUpdate;

int StreamDigestMD5::MD5_UTF8_8859_1(EVP_MD_CTX* context, const void* data, unsigned long length)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    auto isLeadByte = [](unsigned char b) { return b >= 0xC0 && b <= 0xC3; };
    auto isTrailByte = [](unsigned char b) { return b >= 0x80 && b <= 0xBF; };

    // Fold only when every character of this update maps to ISO-8859-1.
    for (unsigned long i = 0; i < length; ++i) {
        if (bytes[i] <= 0xBF) continue;
        // A lead byte as the last byte passes here and is dropped later; a byte from 0xC4 up, or a
        // lead byte before a non-trail byte, sends the whole update through unfolded.
        if (isLeadByte(bytes[i]) && (i + 1 == length || isTrailByte(bytes[i + 1]))) {
            ++i;
            continue;
        }
        return originalUpdate(context, data, length);
    }

    std::string folded;
    folded.reserve(length);
    for (unsigned long i = 0; i < length; ++i) {
        if (!isLeadByte(bytes[i])) {
            folded.push_back(static_cast<char>(bytes[i]));
        } else if (i + 1 < length) {
            // The low 8 bits keep the lead's two low bits above the trail's six: C3 A9 gives
            // 0x30C0 | 0x29, truncated to 0xE9.
            folded.push_back(static_cast<char>((bytes[i] << 6) | (bytes[i + 1] & 0x3F)));
            ++i;
        } // a lead byte in the last position is dropped
    }
    // Happens only when the update was a single lead byte; returning 1 keeps that write from
    // counting as failed.
    if (folded.empty()) return 1;
    return originalUpdate(context, folded.data(), folded.size());
}

StreamDigestRIPEMD160::StreamDigestRIPEMD160()
{
    buffer().setDigestAlgorithm(EVP_ripemd160());
}

StreamDigestSHA::StreamDigestSHA()
{
    buffer().setDigestAlgorithm(EVP_sha1());
}

StreamDigestSHA1::StreamDigestSHA1()
{
    buffer().setDigestAlgorithm(EVP_sha1());
}

StreamDigestSHA512::StreamDigestSHA512()
{
    buffer().setDigestAlgorithm(EVP_sha512());
}

} // namespace zanto::crypto
