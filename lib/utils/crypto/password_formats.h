// The formats that the configuration database builds its stored passwords on: the salted
// one-way "SHA:" hash (PBKDF2-HMAC-SHA1, 10000 iterations, 8-byte salt) and the split of a
// stored password text into its cipher tag, optional target tag and payload.
#pragma once

#include <string>

namespace zanto::utils {

// "SHA:" + 16 hex digits of the salt + 40 hex digits of PBKDF2-HMAC-SHA1(password, salt).
// Without a stored hash the salt is new and random; with one, its salt is reused, so a
// candidate password is verified by comparing the result with the stored text. Returns a
// malloc'ed text the caller frees, or null for a null password, a stored hash that is not 60
// characters starting with "SHA:", or when no random salt or memory could be had.
char* PBKDF2Encrypt(const char* password, const char* storedHash);

// Splits "ABC:payload" (cipher tag) or "ABC.DEF:payload" (cipher and target tag); any other
// text is a plain password with the cipher tag "NUL". Tags are not checked. Always true.
bool decomposeTinydbPasswordParts(const std::string& stored, std::string& cipher, std::string& target,
                                  std::string& payload);

} // namespace zanto::utils
