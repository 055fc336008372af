// Texts of system errors for logs and error messages: "(<number>) <system text>".
// Each thread has its own text buffer, so texts of different threads never mix.
#pragma once

#include <string>

namespace zanto::tiny {

class FormatError {
public:
    // Which error a text describes: the system error in errno, or a dynamic-library error.
    enum SysErrorType : int { SocketError = 1, DllError = 2 };

    // The calling thread's buffer holding the text; valid until that thread's next call.
    // DllError gives "DLL error"; any other type the errno read on entry.
    static const char* formatError(SysErrorType type);
    // A copy of formatError's text.
    static std::string formatErrorAsString(SysErrorType type);
    // The same text for the given error number instead of errno.
    static std::string formatErrorFromErrorCode(int code);
};

} // namespace zanto::tiny
