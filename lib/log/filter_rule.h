// Line predicates of the log searches, and the direction a search walks in.
#pragma once

#include <cstdint>
#include <string>

namespace zanto::log {

// 1 walks towards later lines; every other value towards earlier ones.
enum SearchDirection : uint32_t {
    SearchBackward = 0,
    SearchForward = 1,
};

class FilterRule {
public:
    virtual bool match(const std::string& line) = 0;
    virtual ~FilterRule() = default;
};

// Matches lines that contain the pattern, byte for byte.
class CompareFilterRule : public FilterRule {
public:
    explicit CompareFilterRule(const std::string& pattern) : pattern(pattern) {}
    bool match(const std::string& line) override;

private:
    std::string pattern;
};

// Matches lines that contain the pattern, ignoring ASCII letter case.
class InsensitiveCompareFilterRule : public FilterRule {
public:
    explicit InsensitiveCompareFilterRule(const std::string& pattern) : pattern(pattern) {}
    bool match(const std::string& line) override;

private:
    std::string pattern;
};

} // namespace zanto::log
