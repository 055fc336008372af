/*
 * Tests a line for a pattern as a substring, byte for byte with find or ignoring case with
 * stristr; an empty pattern matches every line.
 */
#include "log/filter_rule.h"

#include "utils/base/str_search.h"

namespace zanto::log {

bool CompareFilterRule::match(const std::string& line)
{
    return line.find(pattern) != std::string::npos;
}

bool InsensitiveCompareFilterRule::match(const std::string& line)
{
    if (pattern.empty()) return true;
    return zanto::utils::stristr(line.c_str(), pattern.c_str()) != nullptr;
}

} // namespace zanto::log
