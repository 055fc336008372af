// Modified UTF-7 of IMAP mailbox names (RFC 3501, 5.1.3) to and from big-endian UCS-2,
// the pivot that the charset converters exchange with the iconv library. The codec is
// incremental: the caller owns one table per direction and text and closes an encoded
// text with flushTable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zanto::utils {

class Utf7ImapConverter {
public:
    struct utf7imap_table {
        int32_t shifted = 0; // 1 while a base64 run is open
        int32_t bits = 0;    // bits of the last base64 character still to use (decode) or write (encode)
        int32_t carry = 0;   // those bits, already shifted to where they join the next character
    };

    Utf7ImapConverter(bool ignoreInvalid, bool throwOnError)
        : ignoreInvalid_(ignoreInvalid), throwOnError_(throwOnError)
    {
    }

    // "utf-7-imap" or "utf-7m", in any letter case.
    static bool isUtf7Imap(std::string_view charsetName);

    // Decodes into big-endian UCS-2 (output replaced); without `final` up to 6 bytes stay in
    // `input` for the next call. Returns the number of malformed sequences.
    int fromUtf7Imap(std::string& input, std::string& output, utf7imap_table& table, bool final);
    // Encodes big-endian UCS-2 bytes: toUtf7Imap replaces the output, convertToUtf7Imap appends.
    void toUtf7Imap(const char* ucs2, size_t count, std::string& output, utf7imap_table& table);
    void convertToUtf7Imap(const char* ucs2, size_t count, std::string& output, utf7imap_table& table);
    // Decodes one unit at *position (a zero-terminated text) and moves past what it read.
    bool convertFromUtf7Imap(const char** position, utf7imap_table& table, uint16_t& unit);
    // Closes an open run ("-", after the pending bits).
    static void flushTable(utf7imap_table& table, std::string& output);

    static int getBase64Index(char c);
    static char getBase64Char(int value);

private:
    bool malformed(const char* message, uint16_t& unit);

    bool ignoreInvalid_;
    bool throwOnError_;
};

} // namespace zanto::utils
