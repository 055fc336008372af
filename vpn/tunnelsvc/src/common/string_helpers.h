// Texts between the local charset (UTF-8 here), UTF-8 and wide characters; cutting UTF-8 to a
// buffer without leaving a broken character; and small text transformations, among them
// makeSafeString, the quoting of user texts inside RPC statements.
#pragma once

#include <cstddef>
#include <map>
#include <string>

// Conversions into a string: out's text, or null when the conversion fails (out untouched
// when the converter cannot be opened).
const char* ansiToUtf8(const std::string& text, std::string& out);
const char* utf8ToAnsi(const std::string& text, std::string& out);
const char* unicodeToUtf8(const std::wstring& wide, std::string& out);
const char* unicodeToAnsi(const std::wstring& wide, std::string& out);
const wchar_t* utf8ToUnicode(const std::string& text, std::wstring& out);
const wchar_t* ansiToUnicode(const std::string& text, std::wstring& out);

// Conversions into a buffer of size bytes (always terminated when size > 0); the bytes
// written, 0 when the converter cannot be opened.
size_t ansiToUtf8(const char* text, char* buffer, size_t size);
size_t utf8ToAnsi(const char* text, char* buffer, size_t size);
// The length of the whole converted text; at most size - 1 bytes and a zero are stored (when
// a buffer is given); 0 on failure.
size_t unicodeToUtf8(const wchar_t* wide, char* buffer, size_t size);
// The length of the whole converted text; at most size wide characters are stored and the
// last element of the buffer is set to zero; 0 on failure.
size_t utf8ToUnicode(const char* text, wchar_t* buffer, size_t size);

// The text with invalid UTF-8 sequences dropped.
std::string fixUtf8(const std::string& text);
// True when the text is valid UTF-8.
bool isUtf8(const std::string& text);
// The longest prefix of the first length bytes that does not end inside a character; -1 for a
// malformed tail.
int getUtf8Length(const char* text, int length);
// Cuts a trailing incomplete character (writes a zero at its lead byte); false for a malformed
// tail, which stays as it is.
bool fixUtf8Tail(char* buffer, int length);
// Copies src into dst (size bytes, always terminated) without a broken character at the end.
void utf8StrCpy(char* dst, const char* src, size_t size);
// No byte of 0x80 or above before length bytes or a zero byte.
bool isAscii(const char* text, size_t length);
// Replaces bytes of 0x80 or above (up to length bytes or a zero byte); true when any was.
bool filterNonAscii(char* buffer, size_t length, char replacement);

// Every line feed becomes a space; carriage returns stay.
std::string fixNewLines(const std::string& text);
// Backslashes doubled, then a backslash before every double quote.
void makeSafeString(std::string& out, const std::string& text);
// "a=1&b" into a map (URL-decoded keys and values; a later duplicate wins).
void parseQueryString(std::map<std::string, std::string>& map, const std::string& text);
// The part after the last ':' (all of it when there is none).
std::string stripNamespace(const std::string& text);
