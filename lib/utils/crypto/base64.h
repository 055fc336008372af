// Base64 with the RFC 4648 alphabet and "=" padding: checks, string codecs, codecs into
// bounded buffers that report how much input they consumed, a resumable decoder whose state
// the caller keeps, and a stream buffer that encodes what is written through it and decodes
// what is read through it. Nothing throws; invalid characters clear an ok flag.
#pragma once

#include <cstdint>
#include <streambuf>
#include <string>
#include <string_view>

namespace zanto::utils {

// The 64 alphabet characters in value order (and a terminating NUL).
extern const char b64EncodeTable[65];
// By character code 0-127: the value 0-63, 64 for "=", 65 for anything else.
extern const unsigned char b64DecodeTable[128];

// Decoder state kept by the caller between decodeBase64Stream calls. Set ok to true (and
// count to 0) before the first call.
struct Base64Stream {
    bool ok = true;
    int count = 0;              // sextets collected, 0-4
    unsigned char sextets[4]{}; // their values, 64 for "="
};

// True when every character is an alphabet character or "=" (no white space); with strict,
// the length must also be a multiple of 4. The empty text is Base64.
bool isBase64(std::string_view text, bool strict);
bool isBase64(std::string_view text);

// The number of bytes the text (up to its NUL) decodes to, counting complete groups only.
// White space is skipped; any other character makes the result false, but counting goes on.
bool base64DecodedDataLength(const char* text, size_t& length);
bool base64DecodedDataLength(const std::string& text, size_t& length);

// Decode all of the input (white space skipped, an incomplete last group dropped); the result
// is false when an invalid character was met and skipped.
bool decodeBase64(const std::string& input, std::string& output);
bool decodeBase64(const char* input, std::string& output);
bool decodeBase64(std::string::const_iterator begin, std::string::const_iterator end, std::string& output);

// Decode the NUL-terminated text into buffer (bufferSize bytes, the decoded bytes and a NUL
// after them). A group that does not fit stops the decoding. consumed tells how many input
// characters were taken. With a null buffer the text itself, which must then be writable, is
// decoded in place. Returns the number of bytes written.
int decodeBase64(const char* text, char* buffer, int bufferSize, int& consumed);
uint64_t decodeBase64X64(const char* text, char* buffer, uint64_t bufferSize, uint64_t& consumed);
// The same with the caller's state, so that a text cut into pieces decodes across calls.
int decodeBase64Stream(Base64Stream* state, const char* text, char* buffer, int bufferSize, int& consumed);

// Encode all of the input. With lineBreaks, a break ("\r\n" with crlf, otherwise "\n") ends
// every line of lineLength characters. Always true.
bool encodeBase64(const std::string& input, std::string& output, bool lineBreaks = false, int lineLength = 79,
                  bool crlf = true);
bool encodeBase64(std::string::const_iterator begin, std::string::const_iterator end, std::string& output,
                  bool lineBreaks = false, int lineLength = 79, bool crlf = true);

// Encode into bounded space (at least one byte) with "\r\n" after every 76 characters; whole
// groups only, each needing room for itself and a NUL. consumed tells how many input bytes
// were encoded; returns the characters written (a NUL follows them).
uint64_t encodeBase64X64(const void* source, uint64_t sourceLength, char* destination,
                         uint64_t destinationSize, uint64_t& consumed);
int encodeBase64(const void* source, int sourceLength, char* destination, int destinationSize, int& consumed);

// A stream buffer over a target buffer: bytes written through it reach the target Base64
// encoded (call end() or destroy it to write the last group); reading through it decodes
// the target's characters, skipping everything that is not an alphabet character.
// The target is borrowed and must outlive this buffer.
class Base64StreamDecoderBuffer : public std::streambuf {
public:
    // lineLength 0 or less: one line. Line breaks are "\r\n", or "\n" with lfOnly.
    explicit Base64StreamDecoderBuffer(std::streambuf* target, int lineLength = 0, bool lfOnly = false);
    ~Base64StreamDecoderBuffer() override;
    Base64StreamDecoderBuffer(const Base64StreamDecoderBuffer&) = delete;
    Base64StreamDecoderBuffer& operator=(const Base64StreamDecoderBuffer&) = delete;

    // Writes the pending bytes as the last (padded) group; false when the target refused.
    virtual bool end();

protected:
    int sync() override;
    int_type underflow() override;
    int_type overflow(int_type c) override;

    // Writes one encoded character to the target, with a line break when the line is full.
    bool putchar(char c);
    // The next alphabet value 0-63 from the target, or end-of-file.
    int_type getValue();

private:
    bool encodePending();

    std::streambuf* target_;
    int lineLength_;
    int column_ = 0;
    bool lfOnly_;
    char getBytes_[3];
    char putBytes_[3];
};

} // namespace zanto::utils
