// The tunnel engine's exception: a message only. Thrown when a socket, thread or event
// cannot be created; the engine's factory turns it into a logged failure.
#pragma once

#include <exception>

namespace cmn {

class Exception : public std::exception {
public:
    Exception() noexcept = default;
    // Copies the text; a null text gives no message.
    explicit Exception(const char* message);
    // Keeps the pointer without copying: the text must outlive the exception (string
    // literals). The number is accepted for compatibility and not stored.
    Exception(const char* message, int);
    Exception(const Exception& other);
    Exception& operator=(const Exception& other);
    ~Exception() override;

    // The message, or "Unknown exception" when there is none.
    const char* what() const noexcept override;

private:
    void assignFrom(const Exception& other);
    void release() noexcept;

    const char* message_ = nullptr;
    int owned_ = 0;
};

} // namespace cmn
