// Plain ASCII from text with accented Latin letters: each letter of the replacement
// table becomes its base letter (ligatures and special letters one or two letters).
// Used where only ASCII is safe, such as names of files or accounts.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace zanto::utils {

// The process-wide replacement table: UTF-8 of one letter -> its ASCII replacement.
class ri_conv {
public:
    ri_conv();
    const std::map<std::string, std::string>& table() const { return table_; }

private:
    std::map<std::string, std::string> table_;
};

// Each returns true when every non-ASCII character found a replacement.
bool removeDiacritics(const std::string& charset, const std::string& input, std::string& output);
bool removeDiacritics(const std::string& charset, std::string::const_iterator begin,
                      std::string::const_iterator end, std::string& output);
bool removeDiacritics(const std::wstring& input, std::wstring& output);
bool removeDiacritics(std::wstring::const_iterator begin, std::wstring::const_iterator end,
                      std::wstring& output);
// UCS-2 units up to a terminating 0 into a fixed buffer (cut silently when full).
bool removeDiacritics(const unsigned short* units, char* buffer, size_t size);

// Takes the first UTF-8 character off the front of the text.
bool firstUtf8Char(std::string& text, std::string& character);

} // namespace zanto::utils
