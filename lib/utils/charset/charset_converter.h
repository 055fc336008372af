// One-call conversion of text between two named charsets through the run-time bound
// iconv library; modified UTF-7 of IMAP is handled here through a UCS-2BE pivot.
// Characters that the target cannot hold are dropped and counted as irreversible;
// the first invalid input sequence ends a conversion with the result chosen at creation.
// A converter is used by one thread at a time.
#pragma once

#include "utils/charset/iconv_binding.h"
#include "utils/charset/utf7_imap.h"

#include <cstdint>
#include <string>

namespace zanto::utils {

class CharsetConverter {
public:
    // Throws std::runtime_error when throwOnError is set and the conversion does not open.
    CharsetConverter(const char* source, const char* target, bool throwOnError, bool ignoreInvalid);
    virtual ~CharsetConverter();
    CharsetConverter(const CharsetConverter&) = delete;
    CharsetConverter& operator=(const CharsetConverter&) = delete;

    // Whole-string form: output replaced.
    bool convert(const std::string& input, std::string& output);
    // Buffer form: fills the caller's buffer from the start on every call, handing out the
    // converted text piece by piece; the input counts as consumed with the last piece.
    bool convert(const char** input, size_t& inputLength, char** output, size_t& outputLength);
    void reset();

    void assimilateUtf7Imap(std::string& source, std::string& target);
    // Writes the library's closing shift sequence; 0 or an errno value.
    int flushIconv(char* buffer, size_t& left, Utf7ImapConverter::utf7imap_table& table);

    uint64_t irreversibleCount() const { return irreversible_; }

    // Callers compare iconv.descriptor() with ZIconv::INVALID_ICONV_DESC.
    ZIconv iconv;

private:
    uint64_t irreversible_ = 0;
    bool ignoreInvalid;
    bool throwOnError;
    Utf7ImapConverter utf7_;
    bool sourceIsUtf7Imap_ = false;
    bool targetIsUtf7Imap_ = false;
    std::string pending_;
};

bool charsetRecode(const std::string& source, const std::string& target, const std::string& input,
                   std::string& output, bool ignoreInvalid);
bool charsetRecode(const std::string& source, const std::string& target, std::string::const_iterator begin,
                   std::string::const_iterator end, std::string& output, bool ignoreInvalid);
bool charsetRecodeReversible(const std::string& source, const std::string& target, const std::string& input,
                             std::string& output);
bool convertCharset(const std::string& source, const std::string& target, const std::string& input,
                    std::string& output);
bool charsetRecodeWithRemap(const std::string& source, const std::string& target, const std::string& input,
                            std::string& output, bool ignoreInvalid);
bool unicodeToCharset(const std::string& charset, const std::string& input, std::string& output,
                      bool ignoreInvalid);
bool charsetToUnicode(const std::string& charset, const std::string& input, std::string& output,
                      bool ignoreInvalid);
bool platformUnicodeToCharset(const std::string& charset, const std::string& input, std::string& output,
                              bool ignoreInvalid);
bool charsetToPlatformUnicode(const std::string& charset, const std::string& input, std::string& output,
                              bool ignoreInvalid);

} // namespace zanto::utils
