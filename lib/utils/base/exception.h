// The library's exception: a message only. Thrown by value by the utilities and
// by higher layers (the authentication exception derives from it).
#pragma once

#include <stdexcept>
#include <string>

namespace zanto::utils {

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    explicit Exception(const char* message) : std::runtime_error(message) {}
    ~Exception() override = default;
};

} // namespace zanto::utils
