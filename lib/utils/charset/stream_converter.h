// An output stream that converts everything written to it from one named charset to
// another and collects the result for `get`. Input may arrive in pieces: a character
// split between writes waits for its rest. Used by one thread at a time.
#pragma once

#include "utils/charset/iconv_binding.h"
#include "utils/charset/utf7_imap.h"

#include <ostream>
#include <streambuf>
#include <string>

namespace zanto::utils {

class StreamConverter : public std::ostream {
public:
    class BufConverter : public std::streambuf {
    public:
        BufConverter(bool ignoreInvalid, bool throwOnError);
        ~BufConverter() override;

        void put(const char* bytes, size_t count);
        void put_flush();

    protected:
        int sync() override;
        int_type overflow(int_type c) override;

    private:
        friend class StreamConverter;
        static constexpr size_t kPutAreaBytes = 1024;

        void drainPutArea();

        char* putArea_;
        ZIconv iconv;
        bool throwOnError;
        bool ignoreInvalid;
        Utf7ImapConverter utf7_;
        bool error_ = false;
        std::string pendingInput_;
        std::string utf7Input_;
        std::string output_;
        Utf7ImapConverter::utf7imap_table table_;
        bool targetIsUtf7Imap_ = false;
        bool sourceIsUtf7Imap_ = false;
        bool final_ = false;
    };

    // Throws zanto::utils::Exception when throwOnError is set and the conversion is unsupported.
    StreamConverter(const std::string& source, const std::string& target, bool throwOnError,
                    bool ignoreInvalid);
    ~StreamConverter() override;

    // The converted bytes collected so far; `final` ends the text first.
    std::string get(bool final);
    bool isError() const { return buffer_.error_; }

private:
    BufConverter buffer_;
};

// Between a byte string in a named charset and wide characters of the platform (UCS-4LE).
bool charsetToUnicode(const std::string& charset, const std::string& input, std::wstring& output,
                      bool throwOnError);
bool charsetToUnicode(const std::string& charset, std::string::const_iterator begin,
                      std::string::const_iterator end, std::wstring& output, bool throwOnError);
bool unicodeToCharset(const std::string& charset, const std::wstring& input, std::string& output,
                      bool throwOnError);
bool unicodeToCharset(const std::string& charset, std::wstring::const_iterator begin,
                      std::wstring::const_iterator end, std::string& output, bool throwOnError);

} // namespace zanto::utils
