/*
 * Implements Base64 checks, decoders and encoders over a 64-character alphabet and a 128-entry
 * lookup table in which 64 marks "=" and 65 marks anything else. Every decoder except the stream
 * buffer ends in decodeCore. decodeCore collects sextets into a Base64Stream and writes a group
 * only when the output still has room for its bytes and a trailing NUL. A group that does not fit
 * stays in the state for the next call. The encoders all build their characters with encodeGroup,
 * adding breaks by column (string encoder) or after 76 characters (bounded encoder). The stream
 * buffer encodes its 3-byte put area each time it fills, and refills its 3-byte get area from four
 * alphabet values read from the target.
 */
#include "utils/crypto/base64.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace zanto::utils {

const char b64EncodeTable[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// clang-format off
const unsigned char b64DecodeTable[128] = {
    65, 65, 65, 65, 65, 65, 65, 65, 65, 65, 65, 65, 65, 65, 65, 65,
    65, 65, 65, 65, 65, 65, 65, 65, 65, 65, 65, 65, 65, 65, 65, 65,
    65, 65, 65, 65, 65, 65, 65, 65, 65, 65, 65, 62, 65, 65, 65, 63,
    52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 65, 65, 65, 64, 65, 65,
    65,  0,  1,  2,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12, 13, 14,
    15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 65, 65, 65, 65, 65,
    65, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40,
    41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 65, 65, 65, 65, 65,
};
// clang-format on

namespace {

// Table value of "="; a group with it in third or fourth place decodes to fewer bytes.
constexpr unsigned char kPad = 64;
// Table value of every byte outside the alphabet and "="; valueOf also returns it for bytes above
// 0x7F.
constexpr unsigned char kOther = 65;

// The decoders skip only these four characters without complaint; any other non-alphabet byte is
// skipped but clears ok, and isBase64 rejects these as well.
bool isWhiteSpace(unsigned char c)
{
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

// The table value of a character; bytes above 0x7F are never Base64.
unsigned char valueOf(unsigned char c)
{
    return c < 128 ? b64DecodeTable[c] : kOther;
}

// The decoding core shared by every decoder but the stream buffer. Reads from in until end
// (or a NUL when end is null), writes into out (outSize bytes, decoded bytes and a NUL) and
// keeps incomplete groups in state. Returns the bytes written; consumed gets the characters
// taken, unless there was no room at all.
uint64_t decodeCore(const char* in, const char* end, unsigned char* out, uint64_t outSize,
                    Base64Stream& state, uint64_t* consumed)
{
    // With no room even for the NUL, nothing is written and consumed is left as it was;
    // decodeBase64Stream depends on this when it reports consumed.
    if (outSize < 1) return 0;
    uint64_t written = 0;
    uint64_t taken = 0;
    for (;;) {
        // A full group is flushed at the top of the loop, before the next character is read, so a
        // group that ends the input is still handled; its four characters are already counted in
        // taken, even when it is then held back.
        if (state.count == 4) {
            const unsigned char* s = state.sextets;
            // Room is the decoded bytes plus the NUL: 4 for a group without padding, 3 with one
            // "=", 2 with two. This guarantees that the NUL written after the loop always fits.
            const uint64_t needed = s[3] != kPad ? 4 : (s[2] != kPad ? 3 : 2);
            if (outSize - written < needed) break; // the group stays in the state
            out[written++] = static_cast<unsigned char>((s[0] << 2) | (s[1] >> 4));
            if (s[2] != kPad) {
                out[written++] = static_cast<unsigned char>((s[1] << 4) | (s[2] >> 2));
                if (s[3] != kPad) out[written++] = static_cast<unsigned char>((s[2] << 6) | s[3]);
            }
            state.count = 0;
        }
        // The end test comes before the dereference. A NUL stops decoding even inside a bounded
        // range, so a std::string with an embedded NUL decodes only up to it.
        if ((end != nullptr && in == end) || *in == '\0') break;
        const auto c = static_cast<unsigned char>(*in++);
        ++taken;
        const unsigned char value = valueOf(c);
        // Values 0-64 (alphabet or "=") fill the group. An incomplete group left when the input
        // runs out stays in state.
        if (value <= kPad)
            state.sextets[state.count++] = value;
        else if (!isWhiteSpace(c))
            state.ok = false;
    }
    out[written] = '\0';
    if (consumed) *consumed = taken;
    return written;
}

bool decodeRange(const char* begin, const char* end, std::string& output)
{
    // Each 4 input characters give at most 3 bytes, plus one for the NUL decodeCore writes. For
    // example, 8 characters get 7 bytes of space. White space only makes the real result shorter,
    // so the check at the top of the loop never holds a group back here.
    const size_t length = end != nullptr ? static_cast<size_t>(end - begin) : std::strlen(begin);
    output.assign(length / 4 * 3 + 1, '\0');
    Base64Stream state;
    const uint64_t written =
        decodeCore(begin, end != nullptr ? end : begin + length,
                   reinterpret_cast<unsigned char*>(output.data()), output.size(), state, nullptr);
    // Drops the NUL and the unused tail; an incomplete last group in the local state is thrown
    // away with it.
    output.resize(written);
    return state.ok;
}

} // namespace

// ---- Checks ----------------------------------------------------------------------------------

bool isBase64(std::string_view text, bool strict)
{
    // Strict adds only the length test. "=" is accepted in any position, and white space always
    // fails.
    if (strict && text.size() % 4 != 0) return false;
    for (unsigned char c : text)
        if (valueOf(c) > kPad) return false;
    return true;
}

bool isBase64(std::string_view text)
{
    return isBase64(text, false);
}

bool base64DecodedDataLength(const char* text, size_t& length)
{
    // Reset first, so the count is valid even when the result is false.
    length = 0;
    if (text == nullptr) return true;
    bool valid = true;
    int inGroup = 0;
    bool thirdIsPad = false;
    for (; *text != '\0'; ++text) {
        const auto c = static_cast<unsigned char>(*text);
        const unsigned char value = valueOf(c);
        if (value > kPad) {
            if (!isWhiteSpace(c)) valid = false;
            continue;
        }
        ++inGroup;
        // Remembers whether the third sextet is "=", so the group's size can be computed at its
        // fourth: "YWI=" gives 1+1+0 = 2. A trailing incomplete group, as the "YQ" of "YWJjYQ",
        // adds nothing.
        if (inGroup == 3) thirdIsPad = value == kPad;
        if (inGroup == 4) {
            length += 1 + (thirdIsPad ? 0 : 1) + (value == kPad ? 0 : 1);
            inGroup = 0;
        }
    }
    return valid;
}

bool base64DecodedDataLength(const std::string& text, size_t& length)
{
    return base64DecodedDataLength(text.c_str(), length);
}

// ---- Decoders --------------------------------------------------------------------------------

bool decodeBase64(const std::string& input, std::string& output)
{
    return decodeRange(input.data(), input.data() + input.size(), output);
}

bool decodeBase64(const char* input, std::string& output)
{
    // A null input decodes as empty text: empty output and true.
    return decodeRange(input != nullptr ? input : "", nullptr, output);
}

bool decodeBase64(std::string::const_iterator begin, std::string::const_iterator end, std::string& output)
{
    // begin is dereferenced only for a non-empty range; an empty one decodes the empty text.
    const char* first = begin == end ? "" : &*begin;
    return decodeRange(first, first + (end - begin), output);
}

uint64_t decodeBase64X64(const char* text, char* buffer, uint64_t bufferSize, uint64_t& consumed)
{
    if (text == nullptr) return 0;
    if (buffer == nullptr) {
        // In place: output never overtakes the input it was decoded from.
        buffer = const_cast<char*>(text);
        // The writable size is the text's own length. Four characters shrink to three bytes, so
        // the last group and its NUL fit within the characters it came from.
        bufferSize = std::strlen(text);
    }
    // A fresh state per call, so an incomplete trailing group is dropped.
    Base64Stream state;
    return decodeCore(text, nullptr, reinterpret_cast<unsigned char*>(buffer), bufferSize, state, &consumed);
}

int decodeBase64(const char* text, char* buffer, int bufferSize, int& consumed)
{
    // A fresh state per call, so this is decodeBase64Stream without carry-over between calls.
    Base64Stream state;
    return decodeBase64Stream(&state, text, buffer, bufferSize, consumed);
}

int decodeBase64Stream(Base64Stream* state, const char* text, char* buffer, int bufferSize, int& consumed)
{
    // Returns 0 without touching consumed.
    if (state == nullptr || text == nullptr) return 0;
    // A negative size becomes 0, and decodeCore then writes nothing.
    uint64_t size = bufferSize > 0 ? static_cast<uint64_t>(bufferSize) : 0;
    if (buffer == nullptr) {
        buffer = const_cast<char*>(text);
        // Clamped so that the written and consumed counts fit in int.
        size = std::min<uint64_t>(std::strlen(text), INT_MAX);
    }
    uint64_t taken = 0;
    const uint64_t written =
        decodeCore(text, nullptr, reinterpret_cast<unsigned char*>(buffer), size, *state, &taken);
    // consumed is written only when decodeCore had room, since decodeCore leaves taken unset
    // otherwise.
    if (size >= 1) consumed = static_cast<int>(std::min<uint64_t>(taken, INT_MAX));
    return static_cast<int>(written);
}

// ---- Encoders --------------------------------------------------------------------------------

namespace {

// The four characters of a group of one to three bytes, padded with "=".
void encodeGroup(const unsigned char* bytes, size_t n, char out[4])
{
    const unsigned b0 = bytes[0];
    // Missing bytes count as zero bits. One byte yields two alphabet characters and "==", two
    // bytes yield three and "=".
    const unsigned b1 = n > 1 ? bytes[1] : 0;
    const unsigned b2 = n > 2 ? bytes[2] : 0;
    out[0] = b64EncodeTable[b0 >> 2];
    out[1] = b64EncodeTable[((b0 & 0x03) << 4) | (b1 >> 4)];
    out[2] = n > 1 ? b64EncodeTable[((b1 & 0x0F) << 2) | (b2 >> 6)] : '=';
    out[3] = n > 2 ? b64EncodeTable[b2 & 0x3F] : '=';
}

} // namespace

bool encodeBase64(std::string::const_iterator begin, std::string::const_iterator end, std::string& output,
                  bool lineBreaks, int lineLength, bool crlf)
{
    // The output is replaced, not appended to.
    output.clear();
    const size_t length = static_cast<size_t>(end - begin);
    // Null for an empty range; the loop never runs, so it is never dereferenced.
    const auto* bytes = length ? reinterpret_cast<const unsigned char*>(&*begin) : nullptr;
    // A non-positive lineLength turns breaks off even when lineBreaks is set.
    const bool breaking = lineBreaks && lineLength > 0;
    const char* lineBreak = crlf ? "\r\n" : "\n";
    // Reserve: 4 characters per 3 bytes, one more group for the tail, and 2 per possible break.
    output.reserve(length / 3 * 4 + 4 + (breaking ? (length / 3 * 4 / lineLength + 1) * 2 : 0));

    int column = 0;
    for (size_t at = 0; at < length; at += 3) {
        const size_t n = std::min<size_t>(3, length - at);
        char group[4];
        encodeGroup(bytes + at, n, group);
        if (breaking && column >= lineLength) {
            output += lineBreak;
            column = 0;
        }
        for (int i = 0; i < 4; ++i) {
            output += group[i];
            ++column;
            // A padded last group keeps its third and fourth characters on the line.
            const bool keepOnLine = n < 3 && i >= 2;
            // For example, "abca" with lineLength 6 puts "YWJjYQ" on the first line and "==" on
            // the next. Full groups that end a line get a trailing break, as in
            // "YWJj\r\nYWJj\r\n".
            if (breaking && column >= lineLength && !keepOnLine) {
                output += lineBreak;
                column = 0;
            }
        }
    }
    return true;
}

bool encodeBase64(const std::string& input, std::string& output, bool lineBreaks, int lineLength, bool crlf)
{
    return encodeBase64(input.begin(), input.end(), output, lineBreaks, lineLength, crlf);
}

uint64_t encodeBase64X64(const void* source, uint64_t sourceLength, char* destination,
                         uint64_t destinationSize, uint64_t& consumed)
{
    // Set before any early return, so a failed call reports nothing consumed.
    consumed = 0;
    // With zero space nothing is written, not even the NUL.
    if (destination == nullptr || destinationSize == 0) return 0;
    const auto* bytes = static_cast<const unsigned char*>(source);
    // A null source encodes nothing, but the NUL is still written.
    if (bytes == nullptr) sourceLength = 0;
    constexpr uint64_t kLine = 76;
    uint64_t position = 0;
    uint64_t line = 0;
    // Each group needs its 4 characters plus the NUL. With 8 bytes of space and 4 input bytes, the
    // second group at position 4 has only 4 left, so consumed stops at 3.
    while (consumed < sourceLength && destinationSize - position >= 5) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(3, sourceLength - consumed));
        encodeGroup(bytes + consumed, n, destination + position);
        position += 4;
        consumed += n;
        line += 4;
        // Without room for the break (and the NUL) it follows a later group.
        if (line >= kLine && destinationSize - position >= 3) {
            destination[position++] = '\r';
            destination[position++] = '\n';
            line = 0;
        }
    }
    // Always in bounds, since every group and break kept at least one byte spare.
    destination[position] = '\0';
    return position;
}

int encodeBase64(const void* source, int sourceLength, char* destination, int destinationSize, int& consumed)
{
    uint64_t taken = 0;
    const uint64_t written =
        encodeBase64X64(source, sourceLength > 0 ? static_cast<uint64_t>(sourceLength) : 0, destination,
                        destinationSize > 0 ? static_cast<uint64_t>(destinationSize) : 0, taken);
    // taken never exceeds sourceLength, so it fits in int.
    consumed = static_cast<int>(taken);
    return static_cast<int>(written);
}

// ---- Base64StreamDecoderBuffer -----------------------------------------------------------------

Base64StreamDecoderBuffer::Base64StreamDecoderBuffer(std::streambuf* target, int lineLength, bool lfOnly)
    : target_(target), lineLength_(lineLength), lfOnly_(lfOnly)
{
    // A put area of exactly three bytes, so overflow runs each time a full group is pending.
    setp(putBytes_, putBytes_ + sizeof putBytes_);
    // An empty get area, so the first read calls underflow.
    setg(getBytes_, getBytes_, getBytes_);
}

Base64StreamDecoderBuffer::~Base64StreamDecoderBuffer()
{
    // Writes any pending bytes as a padded group; a refusal by the target is not reported.
    end();
}

bool Base64StreamDecoderBuffer::putchar(char c)
{
    // Without a target every write fails.
    if (target_ == nullptr) return false;
    if (traits_type::eq_int_type(target_->sputc(c), traits_type::eof())) return false;
    ++column_;
    // The break follows each lineLength characters, so output whose length is a multiple of
    // lineLength ends with a break, for example "YWJj\r\n" at lineLength 4.
    if (lineLength_ > 0 && column_ >= lineLength_) {
        column_ = 0;
        if (!lfOnly_ && traits_type::eq_int_type(target_->sputc('\r'), traits_type::eof())) return false;
        if (traits_type::eq_int_type(target_->sputc('\n'), traits_type::eof())) return false;
    }
    return true;
}

bool Base64StreamDecoderBuffer::encodePending()
{
    const size_t pending = static_cast<size_t>(pptr() - pbase());
    // The put area is reset before encoding, so the pending bytes leave it whether or not the
    // target takes the characters.
    setp(putBytes_, putBytes_ + sizeof putBytes_);
    // Nothing pending writes nothing, so a second end() or the destructor after end() adds no
    // extra group.
    if (pending == 0) return true;
    char group[4];
    // One or two pending bytes give a padded group.
    encodeGroup(reinterpret_cast<const unsigned char*>(putBytes_), pending, group);
    for (char c : group)
        if (!putchar(c)) return false;
    return true;
}

Base64StreamDecoderBuffer::int_type Base64StreamDecoderBuffer::overflow(int_type c)
{
    // Only a full put area is encoded here: its three bytes become one group before c takes the
    // first slot.
    if (pptr() == epptr() && !encodePending()) return traits_type::eof();
    // An end-of-file argument is answered with a non-eof value, meaning success, and nothing is
    // stored.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
}

bool Base64StreamDecoderBuffer::end()
{
    return encodePending();
}

int Base64StreamDecoderBuffer::sync()
{
    // A complete group is written; an incomplete one waits for more bytes or end().
    if (pptr() == epptr() && !encodePending()) return -1;
    // After its own flush, the result is the target's sync result.
    return target_ != nullptr ? target_->pubsync() : -1;
}

Base64StreamDecoderBuffer::int_type Base64StreamDecoderBuffer::getValue()
{
    if (target_ == nullptr) return traits_type::eof();
    for (;;) {
        const int_type c = target_->sbumpc();
        if (traits_type::eq_int_type(c, traits_type::eof())) return c;
        const unsigned char value = valueOf(static_cast<unsigned char>(traits_type::to_char_type(c)));
        // Only 0-63 pass. "=", white space and every other byte are consumed and skipped, so
        // padding just shortens the group the reader gets.
        if (value < kPad) return value;
    }
}

Base64StreamDecoderBuffer::int_type Base64StreamDecoderBuffer::underflow()
{
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    // Zero-initialised, so missing sextets shift in as zero bits.
    unsigned char s[4] = {};
    int count = 0;
    while (count < 4) {
        const int_type value = getValue();
        if (traits_type::eq_int_type(value, traits_type::eof())) break;
        s[count++] = static_cast<unsigned char>(value);
    }
    // Fewer than two values cannot make a byte: "Y" alone reads as end of file.
    if (count < 2) return traits_type::eof();
    getBytes_[0] = static_cast<char>((s[0] << 2) | (s[1] >> 4));
    getBytes_[1] = static_cast<char>((s[1] << 4) | (s[2] >> 2));
    getBytes_[2] = static_cast<char>((s[2] << 6) | s[3]);
    // count values give count-1 bytes: 4 give 3, "YWI" gives "ab", and "YQ" or "YQ==" gives "a".
    setg(getBytes_, getBytes_, getBytes_ + (count - 1));
    return traits_type::to_int_type(getBytes_[0]);
}

} // namespace zanto::utils
