/*
 * Keeps an exception message either as a heap copy it owns or as a borrowed pointer. owned_
 * decides whether release() frees the text, and copies duplicate owned text but share borrowed
 * text.
 */
#include "core/cmn/exception.h"

#include <cstring>

namespace cmn {
namespace {

const char* copyText(const char* text)
{
    if (!text) return nullptr;
    // One byte more for the terminating zero.
    std::size_t size = std::strlen(text) + 1;
    char* copy = new char[size];
    std::memcpy(copy, text, size);
    return copy;
}

} // namespace

Exception::Exception(const char* message) : message_(copyText(message)), owned_(message_ != nullptr) {}

Exception::Exception(const char* message, int) : message_(message), owned_(0) {}

Exception::Exception(const Exception& other) : std::exception(other)
{
    assignFrom(other);
}

Exception& Exception::operator=(const Exception& other)
{
    // Without this check, self-assignment would free the text in release() and then read it in
    // assignFrom.
    if (this != &other) {
        release();
        assignFrom(other);
    }
    return *this;
}

Exception::~Exception()
{
    release();
}

const char* Exception::what() const noexcept
{
    return message_ ? message_ : "Unknown exception";
}

void Exception::assignFrom(const Exception& other)
{
    owned_ = other.owned_;
    message_ = other.owned_ ? copyText(other.message_) : other.message_;
}

void Exception::release() noexcept
{
    if (owned_) delete[] message_;
    message_ = nullptr;
    owned_ = 0;
}

} // namespace cmn
