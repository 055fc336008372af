// Charset names as the iconv library understands them, the alias mapping for names from
// outside (mail headers, documents, configuration) and the test whether a name converts.
#pragma once

#include <string>

namespace zanto::utils {

namespace cp {

extern const std::string ISO_8859_1;
extern const std::string ISO_8859_2;
extern const std::string ISO_8859_3;
extern const std::string ISO_8859_4;
extern const std::string ISO_8859_5;
extern const std::string ISO_8859_6;
extern const std::string ISO_8859_7;
extern const std::string ISO_8859_8;
extern const std::string ISO_8859_9;
extern const std::string ISO_8859_10;
extern const std::string ISO_8859_13;
extern const std::string ISO_8859_14;
extern const std::string ISO_8859_15;
extern const std::string ISO_8859_16;
extern const std::string CP_1250;
extern const std::string CP_1251;
extern const std::string CP_1252;
extern const std::string CP_1253;
extern const std::string CP_1254;
extern const std::string CP_1255;
extern const std::string CP_1256;
extern const std::string CP_1257;
extern const std::string EUC_JP;
extern const std::string EUC_CN;
extern const std::string EUC_KR;
extern const std::string ISO_2022_JP;
extern const std::string ISO_2022_CN;
extern const std::string ISO_2022_KR;
extern const std::string SHIFT_JIS;
extern const std::string UTF_7;
extern const std::string UTF_7_IMAP;
extern const std::string UTF_8;
extern const std::string UTF_16;
extern const std::string UTF_32;
extern const std::string UCS_2;
extern const std::string UCS_2_LE;
extern const std::string UCS_2_BE;
extern const std::string UCS_4;
extern const std::string UCS_4_LE;
extern const std::string UCS_4_BE;

// Aliases: references to the constants above. ISO_LATIN_n is ISO 8859-n by number.
extern const std::string& ISO_LATIN_1;
extern const std::string& ISO_LATIN_2;
extern const std::string& ISO_LATIN_3;
extern const std::string& ISO_LATIN_4;
extern const std::string& ISO_LATIN_5;
extern const std::string& ISO_LATIN_6;
extern const std::string& ISO_LATIN_7;
extern const std::string& ISO_LATIN_8;
extern const std::string& ISO_LATIN_9;
extern const std::string& ISO_LATIN_10;
extern const std::string& ISO_LATIN_13;
extern const std::string& ISO_LATIN_14;
extern const std::string& ISO_LATIN_15;
extern const std::string& ISO_LATIN_16;
extern const std::string& UTF_7_M;
extern const std::string& UNICODE2;
extern const std::string& UNICODE4;
extern const std::string& UNICODE_CURRENT_OS;

} // namespace cp

// Maps a name that the library does not take, or takes with an unusual meaning, to a
// usable one; true when the output differs from the input.
bool remapCharset(std::string& output, const std::string& name);
// True when text in that charset can be converted.
bool haveCharset(const std::string& name);

} // namespace zanto::utils
