/*
 * Tests the name mapping, the probe for convertible charsets and the shared binding of the
 * library, including two child processes that point LIBICONV_NAME at a missing file.
 */
#include "utils/charset/charset_names.h"
#include "utils/charset/iconv_binding.h"

#include <gtest/gtest.h>

namespace zanto::utils {
namespace {

TEST(CharsetNames, RemapTable)
{
    struct Case {
        const char* name;
        const char* output;
        bool remapped;
    };
    // Each row passes through remapCharset in order: fixed alias, UTF-7-IMAP, library probe,
    // windows- prefix, then the cp1252 fallback. remapped is true whenever the output was
    // replaced.
    const Case cases[] = {
        {"ISO-8859-1", "cp1252", true}, // fixed alias although the library knows it
        {"KS_C_5601-1987", "cp949", true},
        {"gb2312", "gb18030", true},
        {"iso-8859-8-i", "iso-8859-8", true},
        {"utf-8", "utf-8", false},
        {"utf-7-imap", "utf-7-imap", false},
        {"windows-99999", "cp99999", true},
        {"Windows-99999", "cp1252", true}, // the prefix is matched in lower case only
        {"windows-", "cp", true},
        {"no-such-charset", "cp1252", true},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(remapCharset(out, c.name), c.remapped) << c.name;
        EXPECT_EQ(out, c.output) << c.name;
    }
}

TEST(CharsetNames, HaveCharset)
{
    EXPECT_TRUE(haveCharset(cp::UTF_8));
    EXPECT_TRUE(haveCharset(cp::SHIFT_JIS));
    EXPECT_TRUE(haveCharset("utf-7m"));
    EXPECT_FALSE(haveCharset("no-such-charset"));
    EXPECT_EQ(&cp::ISO_LATIN_5, &cp::ISO_8859_5);
    EXPECT_EQ(cp::UNICODE_CURRENT_OS, "ucs-4le");
}

TEST(CharsetNamesDeathTest, WithoutTheLibraryOnlyUtf7ImapIsKnown)
{
    // The child expects UTF-8 to be unknown and to map to cp1252. That holds only while its loader
    // holds no path yet, because a held path wins over LIBICONV_NAME.
    EXPECT_EXIT(
        {
            LIBICONV_NAME = "/nonexistent/libzticonv.so.2";
            std::string out;
            bool ok = !haveCharset("utf-8") && haveCharset("UTF-7M") && remapCharset(out, "utf-8") &&
                      out == "cp1252";
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(IconvBinding, LibraryIsSharedAndHeld)
{
    ZIconv first;
    ZIconv second;
    EXPECT_NE(first.getFuncAddress("zticonv_open"), nullptr);
    EXPECT_EQ(first.getFuncAddress("zticonv_open"), second.getFuncAddress("zticonv_open"));
    EXPECT_TRUE(first.close()) << "nothing open";
    // get_error gives -1 because preloadFuncAddreses never binds an error function.
    EXPECT_EQ(first.get_error(), -1);
    EXPECT_TRUE(first.open("utf-8", "cp1252"));
    EXPECT_TRUE(first.open("utf-8", "iso-8859-2")) << "open closes the previous descriptor";
    EXPECT_TRUE(first.close());
    EXPECT_EQ(first.descriptor(), ZIconv::INVALID_ICONV_DESC);
}

TEST(IconvBindingDeathTest, InitLoadsFromDirectory)
{
    // init makes the loader hold the library from this directory, so the converter built
    // afterwards asks with an empty path, reuses the held path and ignores the missing
    // LIBICONV_NAME.
    EXPECT_EXIT(
        {
            LIBICONV_NAME = "/nonexistent/libzticonv.so.2";
            std::string path = ZTICONV_PATH;
            std::string dir = path.substr(0, path.rfind('/')) + "//";
            bool ok = ZIconv::init("", dir);
            ZIconv iconv;
            ok = ok && iconv.open("utf-8", "cp1252");
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace zanto::utils
