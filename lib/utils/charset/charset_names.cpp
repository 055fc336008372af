/*
 * Holds the charset names passed to the iconv library and decides which incoming names must be
 * replaced. remapCharset first checks a case-insensitive table of fixed aliases and then lets
 * UTF-7-IMAP through. Otherwise it probes the library by opening a conversion to UTF-8, and when
 * that fails it falls back on a cp name or on cp1252. haveCharset applies the same UTF-7-IMAP
 * exception and the same probe. Each probe opens and closes its own ZIconv, so every call costs
 * one descriptor open.
 */
#include "utils/charset/charset_names.h"

#include "utils/charset/iconv_binding.h"
#include "utils/charset/utf7_imap.h"

#include <strings.h>

namespace zanto::utils {

namespace cp {

const std::string ISO_8859_1 = "iso-8859-1";
const std::string ISO_8859_2 = "iso-8859-2";
const std::string ISO_8859_3 = "iso-8859-3";
const std::string ISO_8859_4 = "iso-8859-4";
const std::string ISO_8859_5 = "iso-8859-5";
const std::string ISO_8859_6 = "iso-8859-6";
const std::string ISO_8859_7 = "iso-8859-7";
const std::string ISO_8859_8 = "iso-8859-8";
const std::string ISO_8859_9 = "iso-8859-9";
const std::string ISO_8859_10 = "iso-8859-10";
const std::string ISO_8859_13 = "iso-8859-13";
const std::string ISO_8859_14 = "iso-8859-14";
const std::string ISO_8859_15 = "iso-8859-15";
const std::string ISO_8859_16 = "iso-8859-16";
const std::string CP_1250 = "cp1250";
const std::string CP_1251 = "cp1251";
const std::string CP_1252 = "cp1252";
const std::string CP_1253 = "cp1253";
const std::string CP_1254 = "cp1254";
const std::string CP_1255 = "cp1255";
const std::string CP_1256 = "cp1256";
const std::string CP_1257 = "cp1257";
const std::string EUC_JP = "euc-jp";
const std::string EUC_CN = "euc-cn";
const std::string EUC_KR = "euc-kr";
const std::string ISO_2022_JP = "iso-2022-jp";
const std::string ISO_2022_CN = "iso-2022-cn";
const std::string ISO_2022_KR = "iso-2022-kr";
const std::string SHIFT_JIS = "shift_jis";
const std::string UTF_7 = "utf-7";
const std::string UTF_7_IMAP = "utf-7-imap";
const std::string UTF_8 = "utf-8";
const std::string UTF_16 = "utf-16";
const std::string UTF_32 = "utf-32";
const std::string UCS_2 = "ucs-2";
const std::string UCS_2_LE = "ucs-2le";
const std::string UCS_2_BE = "ucs-2be";
const std::string UCS_4 = "ucs-4";
const std::string UCS_4_LE = "ucs-4le";
const std::string UCS_4_BE = "ucs-4be";

// These are references, not copies: each alias has the address of its target constant, so the two
// compare equal both by address and by value.
const std::string& ISO_LATIN_1 = ISO_8859_1;
const std::string& ISO_LATIN_2 = ISO_8859_2;
const std::string& ISO_LATIN_3 = ISO_8859_3;
const std::string& ISO_LATIN_4 = ISO_8859_4;
const std::string& ISO_LATIN_5 = ISO_8859_5;
const std::string& ISO_LATIN_6 = ISO_8859_6;
const std::string& ISO_LATIN_7 = ISO_8859_7;
const std::string& ISO_LATIN_8 = ISO_8859_8;
const std::string& ISO_LATIN_9 = ISO_8859_9;
const std::string& ISO_LATIN_10 = ISO_8859_10;
const std::string& ISO_LATIN_13 = ISO_8859_13;
const std::string& ISO_LATIN_14 = ISO_8859_14;
const std::string& ISO_LATIN_15 = ISO_8859_15;
const std::string& ISO_LATIN_16 = ISO_8859_16;
const std::string& UTF_7_M = UTF_7_IMAP;
const std::string& UNICODE2 = UCS_2_LE;
const std::string& UNICODE4 = UCS_4_LE;
const std::string& UNICODE_CURRENT_OS = UCS_4_LE;

} // namespace cp

namespace {

struct FixedAlias {
    const char* name;
    const char* output;
};

// These names are matched case-insensitively and before the library is asked, so they are replaced
// even when the library converts them; for example iso-8859-1 becomes cp1252.
constexpr FixedAlias kFixedAliases[] = {
    {"ks_c_5601-1987", "cp949"}, {"iso-8859-1", "cp1252"}, {"ksc5601", "cp949"},
    {"us-ascii", "cp1252"},      {"none", "cp1252"},       {"iso-8859-8-i", "iso-8859-8"},
    {"gb2312", "gb18030"},
};

// Returns true when a descriptor from name to UTF-8 opens; the descriptor is closed straight away
// and only the outcome is kept.
bool libraryConverts(const std::string& name)
{
    ZIconv probe;
    bool opened = probe.open("utf-8", name.c_str());
    probe.close();
    return opened;
}

} // namespace

bool remapCharset(std::string& output, const std::string& name)
{
    for (const auto& alias : kFixedAliases) {
        if (::strcasecmp(name.c_str(), alias.name) == 0) {
            output = alias.output;
            return true;
        }
    }
    // UTF-7-IMAP is handled by this code's own converter, not by the library, so it is never
    // probed and falls through to the unchanged result.
    if (!Utf7ImapConverter::isUtf7Imap(name)) {
        if (!libraryConverts(name)) {
            static const std::string kWindowsPrefix = "windows-";
            // The prefix test is case-sensitive: windows-1250 becomes cp1250, but Windows-1250
            // falls back to cp1252. The digits are not checked, so windows-99999 gives cp99999 and
            // windows- alone gives cp.
            if (name.compare(0, kWindowsPrefix.size(), kWindowsPrefix) == 0) {
                output = "cp" + name.substr(kWindowsPrefix.size());
            } else {
                output = cp::CP_1252;
            }
            return true;
        }
    }
    output = name;
    return false;
}

bool haveCharset(const std::string& name)
{
    if (Utf7ImapConverter::isUtf7Imap(name)) return true;
    return libraryConverts(name);
}

} // namespace zanto::utils
