// UTF-8 validation and repair without the iconv library: invalid sequences, overlong
// forms, surrogates, code points past U+10FFFF and characters that a filter forbids
// are dropped (never replaced). Used on texts from outside before they are logged or
// embedded in JSON or XML.
#pragma once

#include <cstdint>
#include <string>

namespace zanto::utils {

// Answers whether one code point may not appear in a text.
class UnicodeFilter {
public:
    virtual ~UnicodeFilter() = default;
    virtual bool isForbidden(uint32_t codePoint) const = 0;
};

// Control characters other than backspace, tab, line feed, form feed and carriage return; delete.
class JsonUnicodeFilter : public UnicodeFilter {
public:
    ~JsonUnicodeFilter() override {}
    bool isForbidden(uint32_t codePoint) const override;
    static const JsonUnicodeFilter instance;
};

// Everything outside the XML 1.0 Char production.
class XMLUnicodeFilter : public UnicodeFilter {
public:
    ~XMLUnicodeFilter() override {}
    bool isForbidden(uint32_t codePoint) const override;
    static const XMLUnicodeFilter instance;
};

// Smallest code point that a sequence of the index's length may encode.
extern const uint32_t UTF_MIN_SIZE[5];

std::string fixUtf8String(const std::string& input, const UnicodeFilter* filter = nullptr);
// Appends the cleaned input to output; true when nothing was removed.
bool fixUtf8String(std::string& output, const std::string& input, const UnicodeFilter* filter = nullptr);
bool isUtf8String(const std::string& input, const UnicodeFilter* filter = nullptr);

bool fixUtf8String_internal(std::string& output, const std::string& input, bool checkOnly,
                            const UnicodeFilter* filter);
void copyString(bool checkOnly, std::string& output, std::string::const_iterator begin,
                std::string::const_iterator end);

} // namespace zanto::utils
