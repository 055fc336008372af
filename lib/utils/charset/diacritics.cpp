/*
 * Turns text into plain ASCII by replacing accented Latin letters through a table keyed by the
 * UTF-8 of each letter. The byte and wide forms first convert their input to UTF-8 with
 * StreamConverter. They then walk it with firstUtf8Char, passing ASCII through and looking up
 * everything else. The 16-bit form builds each letter's UTF-8 itself and writes into a caller's
 * buffer. The table is built once by ri_conv and shared through a singleton that lives until exit.
 */
#include "utils/charset/diacritics.h"

#include "utils/base/exception.h"
#include "utils/charset/charset_names.h"
#include "utils/charset/stream_converter.h"
#include "utils/thread/singleton.h"

namespace zanto::utils {

namespace {

struct Replacement {
    const char* ascii;
    const char* letters; // UTF-8, one letter after another
};

// Grouped by replacement. Not symmetric between the cases on purpose (ĝ, ĭ, ƒ have no capital here).
constexpr Replacement kReplacements[] = {
    {"A", "ÀÁÂÃÄÅĄĀĂ"}, {"AE", "Æ"},         {"B", "Ḃ"},          {"C", "ÇĆČĊĈ"}, {"D", "ÐĎḊĐ"},
    {"E", "ÈÉÊËĘĒĖĚĔ"}, {"F", "Ḟ"},          {"G", "ĢǴĞĠ"},       {"H", "ĤĦ"},    {"I", "ÌÍÎÏĮĪİĨ"},
    {"J", "Ĵ"},         {"K", "Ķ"},          {"L", "ĻŁĹĽĿ"},      {"M", "Ṁ"},     {"N", "ÑŃŅŇŊ"},
    {"O", "ÒÓÔÕÖØŌŐŎ"}, {"OE", "Œ"},         {"P", "Ṗ"},          {"R", "ŘŔŖ"},   {"S", "ŠŚŞŜȘ"},
    {"T", "ŢṪŤŦȚ"},     {"U", "ÙÚÛÜŲŪŰŮŬŨ"}, {"W", "ẀẂŴẄ"},       {"Y", "ỲÝŸŶ"},  {"Z", "ŽŹŻ"},
    {"a", "àáâãäåąāă"}, {"ae", "æ"},         {"b", "ḃ"},          {"c", "çćčċĉ"}, {"d", "ðďḋđ"},
    {"e", "èéêëęēėěĕ"}, {"f", "ḟƒ"},         {"g", "ģğǵġĝ"},      {"h", "ĥħ"},    {"i", "ìíîïīįıĩĭ"},
    {"j", "ĵ"},         {"k", "ķ"},          {"l", "ļłĺľŀ"},      {"m", "ṁ"},     {"n", "ñńņňŋŉ"},
    {"o", "ōòóôõöøőŏ"}, {"oe", "œ"},         {"p", "ṗ"},          {"r", "řŕŗ"},   {"s", "šśşŝș"},
    {"ss", "ß"},        {"t", "ţťṫŧț"},      {"u", "ùúûüųūűůŭũ"}, {"w", "ẁẃẅŵ"},  {"y", "ýÿỳŷ"},
    {"z", "žźż"},
};

const std::map<std::string, std::string>& replacementTable()
{
    return SingletonFactory<ri_conv, DestroyAtExit>::getInstance()->table();
}

// This is only called for units from 0x80 to 0xFFFF, so two bytes cover values up to 0x7FF and
// three bytes cover the rest; for example 0xC6 gives C3 86 and 0x1E02 gives E1 B8 82.
void appendUtf8(std::string& out, unsigned unit)
{
    if (unit < 0x800) {
        out += static_cast<char>(0xC0 | (unit >> 6));
        out += static_cast<char>(0x80 | (unit & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (unit >> 12));
        out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (unit & 0x3F));
    }
}

} // namespace

// Splits each letter string into UTF-8 characters and maps every one to its group's ASCII text; a
// letter listed twice would keep the later mapping and shrink the table.
ri_conv::ri_conv()
{
    for (const auto& replacement : kReplacements) {
        std::string letters = replacement.letters;
        std::string letter;
        while (firstUtf8Char(letters, letter))
            table_[letter] = replacement.ascii;
    }
}

bool firstUtf8Char(std::string& text, std::string& character)
{
    character.clear();
    size_t skip = 0;
    // Continuation bytes at the front belong to no character and are dropped before the lead byte
    // is read.
    while (skip < text.size() && (static_cast<unsigned char>(text[skip]) & 0xC0) == 0x80)
        ++skip;
    text.erase(0, skip);
    if (text.empty()) return false;
    const auto lead = static_cast<unsigned char>(text[0]);
    size_t length;
    if (lead < 0x80)
        length = 1;
    else if ((lead & 0xE0) == 0xC0)
        length = 2;
    else if ((lead & 0xF0) == 0xE0)
        length = 3;
    else if ((lead & 0xF8) == 0xF0)
        length = 4;
    else if ((lead & 0xFC) == 0xF8)
        length = 5;
    else if ((lead & 0xFE) == 0xFC)
        length = 6;
    else
        return false; // 0xFE, 0xFF
    // A character cut off at the end of the text is dropped with it: the text is cleared and false
    // is returned. Continuation bytes inside a character are not checked.
    if (text.size() < length) {
        text.clear();
        return false;
    }
    character = text.substr(0, length);
    text.erase(0, length);
    return true;
}

bool removeDiacritics(const std::string& charset, std::string::const_iterator begin,
                      std::string::const_iterator end, std::string& output)
{
    output.clear();
    if (begin == end) return true;
    output.reserve(static_cast<size_t>(end - begin));
    std::string utf8;
    try {
        // throwOnError is true, so an unknown charset or an invalid sequence raises, and the catch
        // returns false with empty output.
        StreamConverter stream(charset, cp::UTF_8, true, false);
        stream.write(&*begin, end - begin);
        utf8 = stream.get(true);
    } catch (const Exception&) {
        output.clear();
        return false;
    }
    const auto& table = replacementTable();
    bool result = true;
    std::string character;
    while (firstUtf8Char(utf8, character)) {
        if (static_cast<unsigned char>(character[0]) < 0x80) {
            output += character;
            continue;
        }
        auto found = table.find(character);
        if (found != table.end()) {
            output += found->second;
        } else {
            // Any non-ASCII character without an entry, such as a Cyrillic letter, becomes one
            // question mark and makes the result false.
            output += '?';
            result = false;
        }
    }
    return result;
}

bool removeDiacritics(const std::string& charset, const std::string& input, std::string& output)
{
    return removeDiacritics(charset, input.begin(), input.end(), output);
}

bool removeDiacritics(std::wstring::const_iterator begin, std::wstring::const_iterator end,
                      std::wstring& output)
{
    std::string utf8;
    // Both conversions run with throwOnError false, so only the table lookup decides the result.
    unicodeToCharset(cp::UTF_8, begin, end, utf8, false);
    std::string ascii;
    const bool result = removeDiacritics(cp::UTF_8, utf8, ascii);
    charsetToUnicode(cp::UTF_8, ascii, output, false);
    return result;
}

bool removeDiacritics(const std::wstring& input, std::wstring& output)
{
    return removeDiacritics(input.begin(), input.end(), output);
}

bool removeDiacritics(const unsigned short* units, char* buffer, size_t size)
{
    const auto& table = replacementTable();
    bool result = true;
    size_t written = 0;
    // A byte is written only while one place stays free for the terminator. With size 4 and the
    // units Æ, r, e, the letters AE and r fit, e is dropped and buffer[3] gets the 0.
    auto write = [&](const std::string& bytes) {
        for (char b : bytes) {
            if (written + 1 < size) buffer[written++] = b;
        }
    };
    for (const unsigned short* unit = units; *unit; ++unit) {
        if (*unit < 0x80) {
            write(std::string(1, static_cast<char>(*unit)));
            continue;
        }
        std::string letter;
        appendUtf8(letter, *unit);
        auto found = table.find(letter);
        if (found != table.end()) {
            write(found->second);
        } else {
            // Unlike the byte forms, a letter with no entry is copied as its UTF-8 bytes instead
            // of a question mark.
            write(letter);
            result = false;
        }
    }
    if (size > 0) buffer[written] = '\0';
    return result;
}

} // namespace zanto::utils
