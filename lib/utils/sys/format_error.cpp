#include "utils/sys/format_error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zanto::tiny {

namespace {

constexpr size_t kTextSize = 256;
// Room for the system's text; the rest of the 256 bytes holds the number.
constexpr size_t kSystemTextSize = 243;

void formatInto(char* out, size_t size, int code)
{
    char systemText[kSystemTextSize];
    systemText[0] = '\0';
    // GNU strerror_r: the text may be a static string rather than our buffer.
    const char* text = strerror_r(code, systemText, sizeof systemText);
    if (text == nullptr || text[0] == '\0') {
        std::snprintf(systemText, sizeof systemText, "Unknown error %d", code);
        text = systemText;
    }
    std::snprintf(out, size, "(%d) %s", code, text);
}

} // namespace

const char* FormatError::formatError(SysErrorType type)
{
    const int code = errno;
    // One buffer per thread, released with the thread.
    thread_local char buffer[kTextSize];
    if (type == DllError)
        std::snprintf(buffer, sizeof buffer, "DLL error");
    else
        formatInto(buffer, sizeof buffer, code);
    errno = code;
    return buffer;
}

std::string FormatError::formatErrorAsString(SysErrorType type)
{
    const char* text = formatError(type);
    return text != nullptr ? std::string(text) : std::string();
}

std::string FormatError::formatErrorFromErrorCode(int code)
{
    char text[kTextSize];
    formatInto(text, sizeof text, code);
    return text;
}

} // namespace zanto::tiny
