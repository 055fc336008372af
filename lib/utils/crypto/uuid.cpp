/*
 * Wraps libuuid: values are parsed in text byte order and reordered by swapLayout into the stored
 * layout kept in data_, then reordered back before uuid_unparse prints them. Equality and order
 * compare those stored bytes.
 */
#include "utils/crypto/uuid.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <cstring>

namespace zanto::utils {

namespace {

// Text order <-> stored layout; the mapping is its own inverse.
void swapLayout(const unsigned char* from, unsigned char* to)
{
    // Text 00112233-4455-6677-8899-... is stored as 33 22 11 00 55 44 77 66 88 99 and so on.
    static constexpr int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; ++i)
        to[i] = from[order[i]];
}

} // namespace

const Uuid nullUuid("00000000-0000-0000-0000-000000000000");

Uuid::Uuid() : valid_(true)
{
    uuid_generate(data_);
}

Uuid::Uuid(const std::string& text) : valid_(false)
{
    fromString(text);
}

Uuid& Uuid::generate()
{
    // Random bytes have no text order to undo, so they are stored as generated.
    uuid_generate_random(data_);
    valid_ = true;
    return *this;
}

bool Uuid::fromString(const std::string& text)
{
    uuid_t parsed;
    // uuid_parse reads a C text; an embedded NUL would cut it short.
    if (text.size() != 36 || text.find('\0') != std::string::npos || uuid_parse(text.c_str(), parsed) != 0) {
        std::memset(data_, 0, sizeof data_);
        valid_ = false;
        return false;
    }
    swapLayout(parsed, data_);
    valid_ = true;
    return true;
}

std::string Uuid::toString() const
{
    uuid_t textOrder;
    swapLayout(data_, textOrder);
    // 36 characters plus the terminating NUL that uuid_unparse writes.
    char text[37];
    uuid_unparse(textOrder, text);
    return text;
}

void Uuid::putData(const char* bytes)
{
    std::memcpy(data_, bytes, sizeof data_);
}

bool Uuid::operator==(const Uuid& other) const
{
    return std::memcmp(data_, other.data_, sizeof data_) == 0;
}

bool Uuid::operator<(const Uuid& other) const
{
    return std::memcmp(data_, other.data_, sizeof data_) < 0;
}

} // namespace zanto::utils
