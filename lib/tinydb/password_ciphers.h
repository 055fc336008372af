// Stored-password forms of the configuration database. A stored password is one text:
// a three-letter cipher name, optionally "." and a target cipher name, then ":" and the data
// ("NUL:secret", "M7Q:3fa0...", "SHA.M7Q:..."). scramblePassword re-encodes a new or changed
// password into the form the store asks for; unscramblePassword turns a stored value back into
// plain text where the cipher allows it.
//
// This is obfuscation, not encryption: every key derives from the database's 24-byte scramble
// key, which derives from a seed text built into the programs. The files that hold these
// values are protected by their modes.
//
// Cipher names: NUL plain text; XOR hex of bytes XORed with a one-byte constant (read only);
// DES older single-DES stores (read only); DE3 single DES of a 32-byte block, at most 24
// characters; M7Q Triple DES of a salted text (the default); SHA and MD5 one-way digests;
// XXX "keep the value stored so far" (only as the cipher name of a new value).
#pragma once

#include <cstddef>
#include <string>

namespace zanto::tinydb {

// Length of the scramble key and of the cipher keys made from it.
constexpr size_t kScrambleKeyLength = 24;

// scramblePasswordEx with the process-wide database's scramble key.
bool scramblePassword(std::string& out, const std::string& storedOld, const std::string& newValue,
                      const std::string& targetCipher);

// out: the new stored text. storedOld: the value stored so far ("" if none). newValue: a
// stored-form text, as a rule "NUL:" and the plain password. targetCipher: the cipher to use
// when neither value names one. False when the target is XXX, when the value cannot be
// written in the target cipher (a DE3 password longer than 24 characters), or when a value
// already in the target form names a cipher that may not be stored.
bool scramblePasswordEx(std::string& out, const unsigned char* key, const std::string& storedOld,
                        const std::string& newValue, const std::string& targetCipher);

// The five-argument form with the process-wide scramble key and plainOnly false.
bool unscramblePassword(std::string& out, bool& decrypted, const std::string& stored);

// decrypted: whether the plain text was obtained. Without plainOnly, out is "NUL:" and the
// plain text, or the stored cipher name and data when it could not be read back (a target part
// is dropped). With plainOnly, out is the plain text or the data without its cipher name.
// Always true.
bool unscramblePassword(std::string& out, bool& decrypted, const unsigned char* key,
                        const std::string& stored, bool plainOnly);

// Forwards to zanto::utils::decomposeTinydbPasswordParts.
bool decomposePasswordParts(const std::string& stored, std::string& tag, std::string& target,
                            std::string& data);

// True for DE3, NUL, SHA, MD5, XOR and M7Q.
bool isValidPasswordCipher(const std::string& name);

// The one-byte constant of the XOR form. It is the same in every program that reads the same
// stores; the default is 0xA5. Setting it affects every later read in the process.
constexpr unsigned char kDefaultPasswordXorConstant = 0xA5;
void setPasswordXorConstant(unsigned char constant);
unsigned char getPasswordXorConstant();

// One cipher's writer and reader (the building blocks of the operations above).
bool encryptPassword(std::string& out, const unsigned char* key, const std::string& plain,
                     const std::string& cipher);
bool decryptPassword(std::string& out, const unsigned char* key, const std::string& data,
                     const std::string& cipher);

// Hex text to bytes: a text of odd length loses its last character; a character that is no
// hex digit counts as 0xFF and the pair is taken modulo 256 (stored data is never refused).
std::string hex2bin(const std::string& hex);

namespace old {

// Deciphers length / 8 + 1 blocks of 8 bytes (DES, ECB, no padding) from in to out under the
// key of the older stores, made from keyText (the scramble key read as a text). in must hold
// 8 * (length / 8 + 1) bytes (callers extend their data by nine zero bytes), out the same.
// False when OpenSSL refused the cipher; out is then zero-filled.
bool des_decode(const unsigned char* in, unsigned char* out, size_t length, const char* keyText);

} // namespace old

} // namespace zanto::tinydb
