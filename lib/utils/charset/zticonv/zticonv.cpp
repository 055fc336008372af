#include "zticonv.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <new>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kIgnoreSuffix = "//IGNORE";
const iconv_t kInvalid = reinterpret_cast<iconv_t>(-1);

// One open conversion. `decoder` reads the source charset alone; it tells how long the
// character is that the target refused, so that exactly that character can be skipped.
struct Conversion {
    iconv_t convert = kInvalid;
    iconv_t decoder = kInvalid;
    bool ignoreUnconvertible = false;
};

std::string charsetName(const char* name)
{
    std::string result = name ? name : "";
    return result.empty() ? "UTF-8" : result;
}

// Length of the valid character at the front of the input, 0 when the input is invalid
// there; errno tells EILSEQ (invalid) from EINVAL (incomplete).
size_t frontCharacterLength(iconv_t decoder, char* in, size_t inLeft)
{
    iconv(decoder, nullptr, nullptr, nullptr, nullptr);
    char ucs4[4];
    char* out = ucs4;
    size_t outLeft = sizeof ucs4;
    char* cursor = in;
    size_t left = inLeft;
    size_t r = iconv(decoder, &cursor, &left, &out, &outLeft);
    size_t consumed = static_cast<size_t>(cursor - in);
    if (consumed > 0 && (r != static_cast<size_t>(-1) || errno == E2BIG)) return consumed;
    if (r != static_cast<size_t>(-1)) errno = EINVAL; // nothing decodable at all
    return 0;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) void* zticonv_open(const char* tocode, const char* fromcode)
{
    std::string target = charsetName(tocode);
    std::string source = charsetName(fromcode);
    bool ignore = false;
    if (target.size() >= kIgnoreSuffix.size() &&
        target.compare(target.size() - kIgnoreSuffix.size(), kIgnoreSuffix.size(), kIgnoreSuffix) == 0) {
        ignore = true;
        target.resize(target.size() - kIgnoreSuffix.size());
        if (target.empty()) target = "UTF-8";
    }

    auto* conversion = new (std::nothrow) Conversion;
    if (!conversion) {
        errno = ENOMEM;
        return reinterpret_cast<void*>(-1);
    }
    conversion->ignoreUnconvertible = ignore;
    conversion->convert = iconv_open(target.c_str(), source.c_str());
    if (conversion->convert != kInvalid && ignore)
        conversion->decoder = iconv_open("UCS-4LE", source.c_str());
    if (conversion->convert == kInvalid || (ignore && conversion->decoder == kInvalid)) {
        int saved = errno;
        if (conversion->convert != kInvalid) iconv_close(conversion->convert);
        delete conversion;
        errno = saved;
        return reinterpret_cast<void*>(-1);
    }
    return conversion;
}

__attribute__((visibility("default"))) size_t zticonv(void* cd, char** inbuf, size_t* inbytesleft,
                                                      char** outbuf, size_t* outbytesleft)
{
    if (cd == nullptr || cd == reinterpret_cast<void*>(-1)) {
        errno = EBADF;
        return static_cast<size_t>(-1);
    }
    auto* conversion = static_cast<Conversion*>(cd);
    if (inbuf == nullptr || *inbuf == nullptr) {
        return iconv(conversion->convert, nullptr, nullptr, outbuf, outbytesleft);
    }

    size_t irreversible = 0;
    for (;;) {
        size_t r = iconv(conversion->convert, inbuf, inbytesleft, outbuf, outbytesleft);
        if (r != static_cast<size_t>(-1)) return irreversible + r;
        if (errno != EILSEQ || !conversion->ignoreUnconvertible) return r;

        // The target refused the character in front, or the input is invalid there.
        size_t length = frontCharacterLength(conversion->decoder, *inbuf, *inbytesleft);
        if (length == 0) return static_cast<size_t>(-1); // errno: EILSEQ or EINVAL
        *inbuf += length;
        *inbytesleft -= length;
        ++irreversible;
        if (*inbytesleft == 0) return irreversible;
    }
}

__attribute__((visibility("default"))) int zticonv_close(void* cd)
{
    if (cd == nullptr || cd == reinterpret_cast<void*>(-1)) {
        errno = EBADF;
        return -1;
    }
    auto* conversion = static_cast<Conversion*>(cd);
    int result = iconv_close(conversion->convert);
    if (conversion->decoder != kInvalid) iconv_close(conversion->decoder);
    delete conversion;
    return result;
}

} // extern "C"
