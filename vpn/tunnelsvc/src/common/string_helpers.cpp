/*
 * Wraps the charset converter for the conversions declared in the header. String conversions open
 * a converter per call between the empty local name and UTF-8. Wide conversions pass wchar_t
 * storage as raw bytes through the platform-Unicode helpers. Buffer conversions either convert
 * straight into the caller's buffer or convert to a string and copy. UTF-8 cutting rests on
 * getUtf8Length, which inspects only the final character's lead and continuation bytes.
 * fixUtf8Tail and utf8StrCpy apply that answer to a buffer, and utf8StrCpy falls back to the
 * repaired text when the tail is malformed.
 */
#include "string_helpers.h"

#include "utils/base/str_edit.h"
#include "utils/charset/charset_converter.h"
#include "utils/charset/charset_names.h"
#include "utils/charset/utf8_repair.h"
#include "utils/net/url_coding.h"

#include <cstring>

namespace {

using zanto::utils::CharsetConverter;
using zanto::utils::ZIconv;

// The local charset is the converter's empty name (UTF-8 on this system).
const char* const kLocal = "";
const std::string& utf8()
{
    return zanto::utils::cp::UTF_8;
}

const char* convertPair(const char* from, const char* to, const std::string& text, std::string& out)
{
    CharsetConverter converter(from, to, false, false);
    // The descriptor is checked first, so a converter that could not be opened returns null
    // without calling convert and leaves out as it was.
    if (converter.iconv.descriptor() == ZIconv::INVALID_ICONV_DESC) return nullptr;
    return converter.convert(text, out) ? out.c_str() : nullptr;
}

size_t convertPairToBuffer(const char* from, const char* to, const char* text, char* buffer, size_t size)
{
    // With no buffer or no room nothing is written, not even a terminator, and 0 is returned.
    if (!buffer || size == 0) return 0;
    CharsetConverter converter(from, to, false, false);
    if (converter.iconv.descriptor() == ZIconv::INVALID_ICONV_DESC) return 0;
    // The last byte is kept for the terminating zero.
    const char* input = text ? text : "";
    size_t inputLength = std::strlen(input);
    char* output = buffer;
    // room counts down as bytes are written, so size - 1 - room is the count written. Example:
    // "0123456789" into 8 bytes takes room from 7 to 0 and returns 7, keeping whatever fit.
    size_t room = size - 1;
    converter.convert(&input, inputLength, &output, room);
    buffer[size - 1] = '\0';
    return size - 1 - room;
}

std::string wideBytes(const std::wstring& wide)
{
    // The wide string's storage is reinterpreted as sizeof(wchar_t) bytes per character, the form
    // the platform-Unicode helpers take.
    return std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(wchar_t));
}

const char* fromWide(const char* to, const std::wstring& wide, std::string& out)
{
    return zanto::utils::platformUnicodeToCharset(to, wideBytes(wide), out, false) ? out.c_str() : nullptr;
}

const wchar_t* toWide(const char* from, const std::string& text, std::wstring& out)
{
    std::string bytes;
    if (!zanto::utils::charsetToPlatformUnicode(from, text, bytes, false)) return nullptr;
    // The byte count is divided back into wide characters; any trailing bytes short of one full
    // wchar_t are dropped.
    out.assign(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
    return out.c_str();
}

bool isContinuation(unsigned char byte)
{
    // Continuation bytes have the form 10xxxxxx, so the top two bits must be 10.
    return (byte & 0xC0) == 0x80;
}

} // namespace

const char* ansiToUtf8(const std::string& text, std::string& out)
{
    return convertPair(kLocal, utf8().c_str(), text, out);
}

const char* utf8ToAnsi(const std::string& text, std::string& out)
{
    return convertPair(utf8().c_str(), kLocal, text, out);
}

const char* unicodeToUtf8(const std::wstring& wide, std::string& out)
{
    return fromWide(utf8().c_str(), wide, out);
}

const char* unicodeToAnsi(const std::wstring& wide, std::string& out)
{
    return fromWide(kLocal, wide, out);
}

const wchar_t* utf8ToUnicode(const std::string& text, std::wstring& out)
{
    return toWide(utf8().c_str(), text, out);
}

const wchar_t* ansiToUnicode(const std::string& text, std::wstring& out)
{
    return toWide(kLocal, text, out);
}

size_t ansiToUtf8(const char* text, char* buffer, size_t size)
{
    return convertPairToBuffer(kLocal, utf8().c_str(), text, buffer, size);
}

size_t utf8ToAnsi(const char* text, char* buffer, size_t size)
{
    return convertPairToBuffer(utf8().c_str(), kLocal, text, buffer, size);
}

size_t unicodeToUtf8(const wchar_t* wide, char* buffer, size_t size)
{
    std::string converted;
    // A null wide text converts as an empty one. The return value is the full converted length
    // even when the buffer holds less.
    if (!unicodeToUtf8(std::wstring(wide ? wide : L""), converted)) return 0;
    if (buffer && size > 0) zanto::utils::strncpys(buffer, converted.c_str(), size);
    return converted.size();
}

size_t utf8ToUnicode(const char* text, wchar_t* buffer, size_t size)
{
    std::wstring converted;
    if (!utf8ToUnicode(std::string(text ? text : ""), converted)) return 0;
    if (buffer && size > 0) {
        // Up to size characters are copied, then the last element is forced to zero. Example:
        // "abcdef" with size 4 copies "abcd", overwrites the d with zero, leaves "abc" and returns
        // 6. A shorter text is also terminated right after it.
        const size_t copied = std::min(size, converted.size());
        std::copy(converted.begin(), converted.begin() + static_cast<long>(copied), buffer);
        buffer[size - 1] = L'\0';
        if (copied < size) buffer[copied] = L'\0';
    }
    return converted.size();
}

// The converter ends at the first invalid sequence; the repair drops each one and keeps the rest.
std::string fixUtf8(const std::string& text)
{
    return zanto::utils::fixUtf8String(text);
}

bool isUtf8(const std::string& text)
{
    std::string out;
    // A UTF-8-to-UTF-8 conversion either fails or changes bytes on invalid input, so only an
    // identical result counts as valid.
    return convertPair(utf8().c_str(), utf8().c_str(), text, out) && out == text;
}

// The tail of a UTF-8 text: complete, cut before an unfinished last character, or malformed
// (-1: a continuation byte with no lead byte before it, or more than three of them).
int getUtf8Length(const char* text, int length)
{
    if (length <= 0) return 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    if (bytes[length - 1] < 0x80) return length;
    int index = length - 1;
    int continuations = 0;
    while (isContinuation(bytes[index])) {
        ++continuations;
        // -1 comes from a run of continuation bytes that reaches the first byte or grows beyond
        // three.
        if (continuations > 3 || index == 0) return -1;
        --index;
    }
    // The lead byte's run of one bits announces exactly this many continuation bytes.
    const int lead = static_cast<signed char>(bytes[index]);
    // Example: for "\xC3\xA9", lead 0xC3 sign-extended and shifted right by 5 masks to 0xFE, so
    // the text is complete. For "ab\xE2\x82", lead 0xE2 shifted by 5 masks to 0xFF, so 4 - 1 - 1 =
    // 2 is returned. A lone lead such as "ab\xC3" is shifted by 6, gives 0xFF and is cut to 2.
    if (((lead >> (6 - continuations)) & 0xFF) == 0xFE) return length;
    return length - continuations - 1;
}

bool fixUtf8Tail(char* buffer, int length)
{
    const int complete = getUtf8Length(buffer, length);
    if (complete < 0) return false;
    // The buffer is written only when a shorter complete length was found; a complete text keeps
    // its bytes.
    if (complete < length) buffer[complete] = '\0';
    return true;
}

void utf8StrCpy(char* dst, const char* src, size_t size)
{
    if (size == 0) return;
    zanto::utils::strncpys(dst, src, size);
    const size_t copied = std::strlen(dst);
    // A character can be split only when the copy filled all size - 1 bytes and ends in a
    // non-ASCII byte, so every other copy returns here unchanged.
    if (copied == 0 || copied != size - 1 || static_cast<unsigned char>(dst[copied - 1]) < 0x80) return;
    const int complete = getUtf8Length(dst, static_cast<int>(copied));
    if (complete >= 0) {
        dst[complete] = '\0';
        return;
    }
    // A malformed source: copy its repaired form, whose cut can only leave an unfinished tail.
    const std::string repaired = fixUtf8(src);
    // Example: "\x80\x80\x80\x80 end" into 4 bytes copies three continuation bytes, which are
    // malformed. The repaired text " end" is copied instead, giving " en".
    utf8StrCpy(dst, repaired.c_str(), size);
}

bool isAscii(const char* text, size_t length)
{
    // Stops at a zero byte as well as at length, so bytes after a terminator are never examined.
    for (size_t i = 0; i < length && text[i]; ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
    }
    return true;
}

bool filterNonAscii(char* buffer, size_t length, char replacement)
{
    bool replaced = false;
    for (size_t i = 0; i < length && buffer[i]; ++i) {
        if (static_cast<unsigned char>(buffer[i]) >= 0x80) {
            buffer[i] = replacement;
            replaced = true;
        }
    }
    return replaced;
}

std::string fixNewLines(const std::string& text)
{
    std::string out = text;
    for (char& c : out) {
        // Only '\n' is replaced: "a\r\nb" becomes "a\r b".
        if (c == '\n') c = ' ';
    }
    return out;
}

void makeSafeString(std::string& out, const std::string& text)
{
    std::string doubled;
    // Backslashes are doubled first, so the backslash later placed before a quote is not doubled
    // again. The input " becomes \"; in the other order it would end as \\".
    zanto::utils::replace(text, "\\", "\\\\", doubled);
    zanto::utils::replace(doubled, "\"", "\\\"", out);
}

void parseQueryString(std::map<std::string, std::string>& map, const std::string& text)
{
    for (const std::string& part : zanto::utils::tokenise(text, "&")) {
        std::string key;
        std::string value;
        // The text is split at the first '=' before decoding. So "e=f=g" gives key e with value
        // "f=g", an encoded %3D stays inside its key, and a part without '=' maps to an empty
        // value.
        const size_t equals = part.find('=');
        if (equals == std::string::npos) {
            zanto::utils::decodeUrl(part, key);
        } else {
            zanto::utils::decodeUrl(part.substr(0, equals), key);
            zanto::utils::decodeUrl(part.substr(equals + 1), value);
        }
        // Assignment, not insertion, so a later duplicate key overwrites the earlier value.
        map[key] = value;
    }
}

std::string stripNamespace(const std::string& text)
{
    const size_t colon = text.rfind(':');
    // rfind means only the last colon counts; "trailing:" gives an empty string.
    return colon == std::string::npos ? text : text.substr(colon + 1);
}
