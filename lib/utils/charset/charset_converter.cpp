/*
 * Converts text between named charsets through a ZIconv descriptor that the constructor opens
 * once. Before opening, the target gets //IGNORE, and any modified UTF-7 IMAP name is swapped for
 * a UCS-2BE pivot and flagged. The whole-string convert decodes UTF-7 IMAP input first, feeds
 * iconv in passes of up to 1024 bytes into a stack buffer, and re-encodes each pass when the
 * target is UTF-7 IMAP. It then flushes iconv's closing sequence. The buffer-form convert converts
 * its input once into pending_ and hands it out in pieces, and the free functions each build a
 * one-shot, non-throwing converter.
 */
#include "utils/charset/charset_converter.h"

#include "utils/charset/charset_names.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace zanto::utils {

namespace {

// Number of input bytes offered to iconv in one pass.
constexpr size_t kPassBytes = 1024;
// The output buffer is 6144 bytes, six times the pass size; a pass that overflows it fails with an
// errno other than EILSEQ or EINVAL, so convert returns false.
constexpr size_t kOutputBytes = 0x1800;
constexpr const char* kIgnoreSuffix = "//IGNORE";
constexpr const char* kUtf7Pivot = "ucs-2be";
constexpr const char* kUtf7PivotTarget = "ucs-2be//IGNORE";
// Longest unconsumed tail, in bytes, that an EINVAL pass may leave to be offered again at the
// start of the next pass.
constexpr size_t kMaxCarriedBytes = 5;

} // namespace

CharsetConverter::CharsetConverter(const char* source, const char* target, bool throwOnError_,
                                   bool ignoreInvalid_)
    : ignoreInvalid(ignoreInvalid_), throwOnError(throwOnError_), utf7_(ignoreInvalid_, throwOnError_)
{
    std::string sourceName = source ? source : "";
    std::string targetName = target ? target : "";
    // This must run before open, because it rewrites both names in place.
    assimilateUtf7Imap(sourceName, targetName);
    if (iconv.open(targetName.c_str(), sourceName.c_str())) return;
    // Without throwOnError a failed open leaves the descriptor invalid, and both convert forms
    // then return false.
    if (!throwOnError) return;
    char message[256];
    // The message uses the names as the caller gave them, not the rewritten ones; snprintf with
    // 255 cuts long names short.
    std::snprintf(message, 255,
                  "CharsetConverter: failed to initialize string conversion from \"%s\" encoding to \"%s\" "
                  "encoding",
                  source ? source : "", target ? target : "");
    throw std::runtime_error(message);
}

CharsetConverter::~CharsetConverter()
{
    if (iconv.descriptor() != ZIconv::INVALID_ICONV_DESC) iconv.close();
}

void CharsetConverter::assimilateUtf7Imap(std::string& source, std::string& target)
{
    // A UTF-7 IMAP target becomes UCS-2BE with //IGNORE, and convert re-encodes that UCS-2BE
    // output itself.
    if (Utf7ImapConverter::isUtf7Imap(target)) {
        target = kUtf7PivotTarget;
        targetIsUtf7Imap_ = true;
    } else {
        target += kIgnoreSuffix;
    }
    // A UTF-7 IMAP source becomes plain UCS-2BE, and convert decodes the input to UCS-2BE before
    // iconv sees it.
    if (Utf7ImapConverter::isUtf7Imap(source)) {
        source = kUtf7Pivot;
        sourceIsUtf7Imap_ = true;
    }
}

void CharsetConverter::reset()
{
    // Drops text left over from the buffer form, so that the next buffer-form call converts fresh
    // input.
    pending_.clear();
    irreversible_ = 0;
}

int CharsetConverter::flushIconv(char* buffer, size_t& left, Utf7ImapConverter::utf7imap_table& table)
{
    const size_t leftOnEntry = left;
    char* out = buffer;
    // Null input makes iconv write the sequence that returns its state to the initial one; the
    // result is -1 with errno on failure, otherwise an irreversible count.
    size_t r = iconv.zticonv(nullptr, nullptr, &out, &left);
    if (r == static_cast<size_t>(-1)) return errno;
    irreversible_ += r;
    const size_t written = static_cast<size_t>(out - buffer);
    // If nothing was written, or the target is plain, the bytes already in buffer are the final
    // result.
    if (written == 0 || !targetIsUtf7Imap_) return 0;
    std::string encoded;
    utf7_.toUtf7Imap(buffer, written, encoded, table);
    // The re-encoded text replaces the raw bytes at the buffer start, so it must fit in the room
    // the caller gave.
    if (encoded.size() > leftOnEntry) return E2BIG;
    std::memcpy(buffer, encoded.data(), encoded.size());
    left = leftOnEntry - encoded.size();
    return 0;
}

bool CharsetConverter::convert(const std::string& input, std::string& output)
{
    // This returns before output is cleared, so after a failed open the output keeps its old
    // content.
    if (iconv.descriptor() == ZIconv::INVALID_ICONV_DESC) return false;
    output.clear();
    if (output.capacity() < 2 * input.size()) output.reserve(2 * input.size());
    // Empty input returns true with output cleared, and irreversible_ keeps its value from the
    // previous call.
    if (input.empty()) return true;
    irreversible_ = 0;

    std::string decoded;
    const std::string* source = &input;
    if (sourceIsUtf7Imap_) {
        // fromUtf7Imap works on a non-const copy; its return value is added to the irreversible
        // count, and decoded becomes iconv's input.
        std::string utf7 = input;
        Utf7ImapConverter::utf7imap_table table;
        irreversible_ += static_cast<uint64_t>(utf7_.fromUtf7Imap(utf7, decoded, table, true));
        source = &decoded;
    }

    // outputTable carries the UTF-7 IMAP encoder's state from pass to pass, and flushTable closes
    // it after the final flush.
    Utf7ImapConverter::utf7imap_table outputTable;
    char buffer[kOutputBytes];
    std::string chunk;
    size_t offset = 0;
    while (offset < source->size()) {
        const size_t remaining = source->size() - offset;
        const size_t offered = std::min(remaining, kPassBytes);
        // iconv advances in and inLeft past what it consumed; after the call, inLeft is the
        // unconsumed tail of this pass.
        char* in = const_cast<char*>(source->data()) + offset;
        size_t inLeft = offered;
        char* out = buffer;
        size_t outLeft = sizeof buffer;
        const size_t r = iconv.zticonv(&in, &inLeft, &out, &outLeft);
        // errno is saved at once, before the UTF-7 IMAP encoding below can change it.
        const int error = errno;
        const size_t written = static_cast<size_t>(out - buffer);
        auto appendPass = [&] {
            if (targetIsUtf7Imap_)
                output += chunk;
            else
                output.append(buffer, written);
        };
        // Encoding happens before the error checks, so the converted part of a failing pass is
        // still appended.
        if (targetIsUtf7Imap_) {
            chunk.clear();
            utf7_.convertToUtf7Imap(buffer, written, chunk, outputTable);
        }
        if (r == static_cast<size_t>(-1)) {
            // On invalid input, convert keeps what was converted, skips the flush and returns
            // ignoreInvalid; later input is never converted.
            if (error == EILSEQ) {
                appendPass();
                return ignoreInvalid;
            }
            // Any other error, a full output buffer among them, returns false without appending
            // this pass.
            if (error != EINVAL) return false;
            // EINVAL means the pass ended in the middle of a character. If more than 5 bytes
            // remain, or this was the last pass, the input really is incomplete: "ab\xE2\x82"
            // keeps "ab" and returns ignoreInvalid.
            if (inLeft > kMaxCarriedBytes || offered == remaining) {
                appendPass();
                return ignoreInvalid;
            }
        } else {
            irreversible_ += r;
        }
        appendPass();
        // The offset advances only by consumed bytes, so a split character is offered whole in the
        // next pass; with 1023 'a' followed by C3 A9, the first pass consumes 1023 bytes and the
        // next starts at C3.
        offset += offered - inLeft;
    }

    size_t left = sizeof buffer;
    // After the last pass, iconv's closing sequence goes into the now-free buffer and is appended.
    if (flushIconv(buffer, left, outputTable) != 0) return false;
    output.append(buffer, sizeof buffer - left);
    if (targetIsUtf7Imap_) Utf7ImapConverter::flushTable(outputTable, output);
    return true;
}

bool CharsetConverter::convert(const char** input, size_t& inputLength, char** output, size_t& outputLength)
{
    if (iconv.descriptor() == ZIconv::INVALID_ICONV_DESC) return false;
    // The whole caller buffer is zeroed, even on calls that hand out nothing.
    std::memset(*output, 0, outputLength);
    if (inputLength == 0) return true;
    bool result = true;
    // Only a call with nothing pending converts; later calls just hand out pending_ and return
    // true.
    if (pending_.empty()) {
        std::string converted;
        result = convert(std::string(*input, inputLength), converted);
        pending_ = std::move(converted);
    }
    // Each piece is copied to the start of *output, which is not advanced, and outputLength
    // shrinks by its size; twelve bytes through a 5-byte buffer come out as 5, 5 and 2.
    const size_t handed = std::min(outputLength, pending_.size());
    std::memcpy(*output, pending_.data(), handed);
    outputLength -= handed;
    pending_.erase(0, handed);
    // Input counts as consumed only with the last piece, so callers loop while inputLength is
    // non-zero.
    if (pending_.empty()) {
        *input += inputLength;
        inputLength = 0;
    }
    return result;
}

namespace {

bool recode(const std::string& source, const std::string& target, const std::string& input,
            std::string& output, bool ignoreInvalid, bool requireReversible)
{
    // throwOnError is off, so a failed open shows up as an invalid descriptor instead of an
    // exception.
    CharsetConverter converter(source.c_str(), target.c_str(), false, ignoreInvalid);
    if (converter.iconv.descriptor() == ZIconv::INVALID_ICONV_DESC) return false;
    const bool converted = converter.convert(input, output);
    if (!requireReversible) return converted;
    // Reversible means the conversion succeeded and irreversibleCount stayed 0.
    return converted && converter.irreversibleCount() == 0;
}

} // namespace

bool charsetRecode(const std::string& source, const std::string& target, const std::string& input,
                   std::string& output, bool ignoreInvalid)
{
    return recode(source, target, input, output, ignoreInvalid, false);
}

bool charsetRecode(const std::string& source, const std::string& target, std::string::const_iterator begin,
                   std::string::const_iterator end, std::string& output, bool ignoreInvalid)
{
    output.clear();
    // An empty range returns true before any converter is opened, so even unknown charset names
    // succeed here.
    if (begin == end) return true;
    return recode(source, target, std::string(begin, end), output, ignoreInvalid, false);
}

bool charsetRecodeReversible(const std::string& source, const std::string& target, const std::string& input,
                             std::string& output)
{
    return recode(source, target, input, output, false, true);
}

bool convertCharset(const std::string& source, const std::string& target, const std::string& input,
                    std::string& output)
{
    // This makes exactly the same call as charsetRecodeReversible.
    return recode(source, target, input, output, false, true);
}

bool charsetRecodeWithRemap(const std::string& source, const std::string& target, const std::string& input,
                            std::string& output, bool ignoreInvalid)
{
    std::string mapped;
    // Only the source name goes through remapCharset, and the result must be reversible.
    remapCharset(mapped, source);
    return recode(mapped, target, input, output, ignoreInvalid, true);
}

bool unicodeToCharset(const std::string& charset, const std::string& input, std::string& output,
                      bool ignoreInvalid)
{
    return recode(cp::UCS_2_LE, charset, input, output, ignoreInvalid, false);
}

bool charsetToUnicode(const std::string& charset, const std::string& input, std::string& output,
                      bool ignoreInvalid)
{
    return recode(charset, cp::UCS_2_LE, input, output, ignoreInvalid, false);
}

bool platformUnicodeToCharset(const std::string& charset, const std::string& input, std::string& output,
                              bool ignoreInvalid)
{
    return recode(cp::UCS_4_LE, charset, input, output, ignoreInvalid, false);
}

bool charsetToPlatformUnicode(const std::string& charset, const std::string& input, std::string& output,
                              bool ignoreInvalid)
{
    return recode(charset, cp::UCS_4_LE, input, output, ignoreInvalid, false);
}

} // namespace zanto::utils
