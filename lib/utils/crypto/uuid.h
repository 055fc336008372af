// A 16-byte universally unique identifier with its canonical 36-character text. The bytes are
// kept in the layout in which directory servers deliver GUID values: the first three groups
// of the text little-endian (bytes 0-3 reversed, 4-5 and 6-7 swapped), the last two as written.
#pragma once

#include <string>

namespace zanto::utils {

class Uuid {
public:
    // A new random value; valid.
    Uuid();
    // Parses the canonical text (either letter case); all zero and not valid when it does not
    // parse.
    explicit Uuid(const std::string& text);
    Uuid(const Uuid& other) = default;
    Uuid& operator=(const Uuid& other) = default;

    // A new random value; valid.
    Uuid& generate();
    // Like the constructor from text; false (all zero, not valid) when the text does not parse.
    bool fromString(const std::string& text);
    // The canonical text of the value.
    std::string toString() const;
    // Copies 16 raw bytes in the stored layout; the valid flag does not change.
    void putData(const char* bytes);

    bool isValid() const { return valid_; }

    // Compare the stored bytes as unsigned bytes, first byte first; validity takes no part.
    bool operator==(const Uuid& other) const;
    bool operator<(const Uuid& other) const;
    bool operator>(const Uuid& other) const { return other < *this; }
    bool operator<=(const Uuid& other) const { return !(other < *this); }
    bool operator>=(const Uuid& other) const { return !(*this < other); }

private:
    unsigned char data_[16];
    bool valid_;
};

// "00000000-0000-0000-0000-000000000000", valid.
extern const Uuid nullUuid;

} // namespace zanto::utils
