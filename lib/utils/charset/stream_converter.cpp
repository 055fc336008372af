/*
 * Converts a byte stream between two charsets as a std::ostream. Written bytes land in
 * BufConverter's put area, and each drain feeds them to the library through a pending buffer that
 * keeps an incomplete tail for the next write. UTF-7-IMAP on either side is replaced by UCS-2BE at
 * the library and translated by Utf7ImapConverter. A final get drains the put area, flushes
 * library state and resets the UTF-7 table. The free functions wrap one converter each for UCS-4LE
 * wide strings.
 */
#include "utils/charset/stream_converter.h"

#include "utils/base/exception.h"
#include "utils/charset/charset_names.h"

#include <cerrno>
#include <cstring>

namespace zanto::utils {

namespace {

constexpr size_t kOutputBytes = 1024;
constexpr const char* kIgnoreSuffix = "//IGNORE";

// charsetToUnicode copies UCS-4LE bytes straight into wchar_t, which needs four-byte wide
// characters.
static_assert(sizeof(wchar_t) == 4, "the platform's wide characters are UCS-4");

} // namespace

StreamConverter::BufConverter::BufConverter(bool ignoreInvalid_, bool throwOnError_)
    : putArea_(new char[kPutAreaBytes]), throwOnError(throwOnError_), ignoreInvalid(ignoreInvalid_),
      utf7_(ignoreInvalid_, throwOnError_)
{
    setp(putArea_, putArea_ + kPutAreaBytes);
}

StreamConverter::BufConverter::~BufConverter()
{
    delete[] putArea_;
}

void StreamConverter::BufConverter::drainPutArea()
{
    const size_t count = static_cast<size_t>(pptr() - pbase());
    // The put area is reset before put runs, so an exception from put does not leave the same
    // bytes to be drained again.
    setp(putArea_, putArea_ + kPutAreaBytes);
    put(putArea_, count);
}

StreamConverter::BufConverter::int_type StreamConverter::BufConverter::overflow(int_type c)
{
    drainPutArea();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        const char single = traits_type::to_char_type(c);
        put(&single, 1);
    }
    // Returning 0 rather than eof tells the stream the character was taken.
    return 0;
}

int StreamConverter::BufConverter::sync()
{
    if (pptr() != pbase()) drainPutArea();
    return 0;
}

void StreamConverter::BufConverter::put(const char* bytes, size_t count)
{
    if (error_) return;
    if (sourceIsUtf7Imap_) {
        utf7Input_.append(bytes, count);
        std::string decoded;
        // final_ is true only inside a final get, so the decoder learns when no more input will
        // come.
        utf7_.fromUtf7Imap(utf7Input_, decoded, table_, final_);
        pendingInput_ += decoded;
    } else {
        pendingInput_.append(bytes, count);
    }

    char buffer[kOutputBytes];
    for (;;) {
        char* in = pendingInput_.data();
        size_t inLeft = pendingInput_.size();
        char* out = buffer;
        size_t outLeft = sizeof buffer;
        const size_t r = iconv.zticonv(&in, &inLeft, &out, &outLeft);
        // errno is read straight after the call, before the appends can change it.
        const int error = errno;
        const size_t written = static_cast<size_t>(out - buffer);
        if (targetIsUtf7Imap_)
            utf7_.convertToUtf7Imap(buffer, written, output_, table_);
        else
            output_.append(buffer, written);
        const size_t consumed = pendingInput_.size() - inLeft;
        if (r != static_cast<size_t>(-1)) {
            pendingInput_.clear();
            return;
        }
        // The output buffer is full: drop what was consumed and run again with an empty buffer.
        if (error == E2BIG) {
            pendingInput_.erase(0, consumed);
            continue;
        }
        // An incomplete sequence sits at the end: the tail stays in pendingInput_ and is completed
        // by the next write, for example a UTF-8 letter split across two writes.
        if (error == EINVAL) {
            pendingInput_.erase(0, consumed);
            return;
        }
        // An invalid sequence discards all pending input, and it raises only when throwOnError is
        // set and ignoreInvalid is not.
        if (error == EILSEQ) {
            pendingInput_.clear();
            if (throwOnError && !ignoreInvalid)
                throw Exception("Invalid multibyte sequence is encountered in the input.");
            return;
        }
        return;
    }
}

void StreamConverter::BufConverter::put_flush()
{
    char buffer[kOutputBytes];
    char* out = buffer;
    size_t outLeft = sizeof buffer;
    iconv.zticonv(nullptr, nullptr, &out, &outLeft);
    const size_t written = static_cast<size_t>(out - buffer);
    if (targetIsUtf7Imap_) {
        utf7_.convertToUtf7Imap(buffer, written, output_, table_);
        Utf7ImapConverter::flushTable(table_, output_);
    } else {
        output_.append(buffer, written);
    }
}

StreamConverter::StreamConverter(const std::string& source, const std::string& target, bool throwOnError,
                                 bool ignoreInvalid)
    : std::ostream(nullptr), buffer_(ignoreInvalid, throwOnError)
{
    // //IGNORE is added to the target name only; a UTF-7-IMAP target uses UCS-2BE with it.
    std::string targetName = target + kIgnoreSuffix;
    std::string sourceName = source;
    if (Utf7ImapConverter::isUtf7Imap(target)) {
        targetName = "ucs-2be//IGNORE";
        buffer_.targetIsUtf7Imap_ = true;
    }
    if (Utf7ImapConverter::isUtf7Imap(source)) {
        sourceName = "ucs-2be";
        buffer_.sourceIsUtf7Imap_ = true;
    }
    buffer_.iconv.open(targetName.c_str(), sourceName.c_str());
    // The buffer is attached only here because the ostream base is constructed before the buffer_
    // member exists.
    rdbuf(&buffer_);
    if (buffer_.iconv.descriptor() == ZIconv::INVALID_ICONV_DESC) {
        // error_ makes every later put a no-op, so without throwOnError the stream yields nothing.
        buffer_.error_ = true;
        if (throwOnError) {
            throw Exception("The conversion from " + source + " to " + target +
                            " is not supported by the implementation.");
        }
    }
}

StreamConverter::~StreamConverter()
{
    buffer_.iconv.close();
}

std::string StreamConverter::get(bool final)
{
    if (final) {
        buffer_.final_ = true;
        const size_t count = static_cast<size_t>(buffer_.pptr() - buffer_.pbase());
        buffer_.setp(buffer_.putArea_, buffer_.putArea_ + BufConverter::kPutAreaBytes);
        try {
            buffer_.put(buffer_.putArea_, count);
        } catch (...) {
            // final_ is put back before rethrowing, so the converter is not left in final mode.
            buffer_.final_ = false;
            throw;
        }
        if (!buffer_.error_) {
            char flushBuffer[kOutputBytes];
            char* out = flushBuffer;
            size_t outLeft = sizeof flushBuffer;
            buffer_.iconv.zticonv(nullptr, nullptr, &out, &outLeft);
            const size_t written = static_cast<size_t>(out - flushBuffer);
            if (buffer_.targetIsUtf7Imap_) {
                buffer_.utf7_.convertToUtf7Imap(flushBuffer, written, buffer_.output_, buffer_.table_);
                Utf7ImapConverter::flushTable(buffer_.table_, buffer_.output_);
            } else {
                buffer_.output_.append(flushBuffer, written);
            }
        }
        // A fresh table lets the converter start a new UTF-7-IMAP run after a final get.
        buffer_.table_ = Utf7ImapConverter::utf7imap_table();
        buffer_.final_ = false;
    }
    std::string result;
    // Swapping hands out the output collected since the last get and leaves output_ empty.
    result.swap(buffer_.output_);
    return result;
}

bool charsetToUnicode(const std::string& charset, std::string::const_iterator begin,
                      std::string::const_iterator end, std::wstring& output, bool throwOnError)
{
    output.clear();
    if (begin == end) return true;
    output.reserve(static_cast<size_t>(end - begin));
    try {
        StreamConverter stream(charset, cp::UCS_4_LE, throwOnError, false);
        stream.write(&*begin, end - begin);
        const std::string ucs4 = stream.get(true);
        // A trailing part of fewer than four bytes is dropped by the division.
        output.resize(ucs4.size() / 4);
        std::memcpy(output.data(), ucs4.data(), output.size() * 4);
        return true;
    } catch (const Exception&) {
        output.clear();
        return false;
    }
}

bool charsetToUnicode(const std::string& charset, const std::string& input, std::wstring& output,
                      bool throwOnError)
{
    return charsetToUnicode(charset, input.begin(), input.end(), output, throwOnError);
}

bool unicodeToCharset(const std::string& charset, std::wstring::const_iterator begin,
                      std::wstring::const_iterator end, std::string& output, bool throwOnError)
{
    output.clear();
    if (begin == end) return true;
    const size_t bytes = static_cast<size_t>(end - begin) * sizeof(wchar_t);
    output.reserve(bytes / 4);
    try {
        StreamConverter stream(cp::UCS_4_LE, charset, throwOnError, false);
        stream.write(reinterpret_cast<const char*>(&*begin), static_cast<std::streamsize>(bytes));
        output = stream.get(true);
        return true;
    } catch (const Exception&) {
        output.clear();
        return false;
    }
}

bool unicodeToCharset(const std::string& charset, const std::wstring& input, std::string& output,
                      bool throwOnError)
{
    return unicodeToCharset(charset, input.begin(), input.end(), output, throwOnError);
}

} // namespace zanto::utils
