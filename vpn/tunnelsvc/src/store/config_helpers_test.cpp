/*
 * Tests the store helpers: server text and port parsing on boundary and malformed input, the user
 * and administrator directories, XML text checks on valid and broken UTF-8, and the file mode and
 * cleanup of replaceFileContent.
 */
#include "tunnelsvc/src/store/config_file_write.h"
#include "tunnelsvc/src/store/config_helpers.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace {

TEST(ServerText, HostAndPort)
{
    struct Case {
        std::string text;
        std::string server;
        int port;
    };
    // The port boundaries 1 and 65535 pass, while 0 and 65536 fall back. "a:1:2" splits at the
    // first colon and its digits stop at the second. ":443" has an empty host.
    const Case cases[] = {
        {"gw", "gw", 4090},        {"gw:4091", "gw", 4091}, {"gw:1", "gw", 1},
        {"gw:65535", "gw", 65535}, {"gw:65536", "gw", 4090}, {"gw:0", "gw", 4090},
        {"gw:x", "gw", 4090},      {"gw:", "gw", 4090},     {"gw:-5", "gw", 4090},
        {"gw:99999999999999999999", "gw", 4090},            {"gw:12ab", "gw", 12},
        {"a:1:2", "a", 1},      {"", "", 4090},          {":443", "", 443},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vpn::parseServer(c.text), c.server) << c.text;
        EXPECT_EQ(vpn::parsePort(c.text), c.port) << c.text;
    }
}

TEST(ServerText, PortConversions)
{
    struct Case {
        std::string text;
        int port;
    };
    // Leading white space and "+" are accepted and trailing characters are ignored, while "-80"
    // and an empty text fall back to 4090.
    const Case toPort[] = {{"4091", 4091}, {"  443", 443}, {"+80", 80}, {"-80", 4090}, {"0", 4090},
                           {"65536", 4090}, {"x", 4090},   {"", 4090},  {"22 ", 22},   {"\t7x", 7}};
    for (const auto& c : toPort)
        EXPECT_EQ(vpn::stringToPort(c.text), c.port) << "'" << c.text << "'";

    EXPECT_EQ(vpn::getDefaultServerPort(), 4090);
    EXPECT_EQ(vpn::portToString(4091), "4091");
    EXPECT_EQ(vpn::portToString(0), "4090");
    EXPECT_EQ(vpn::portToString(65536), "4090");
    EXPECT_EQ(vpn::portToString(-1), "4090");
    EXPECT_TRUE(vpn::isPortValid(1));
    EXPECT_TRUE(vpn::isPortValid(65535));
    EXPECT_FALSE(vpn::isPortValid(0));
    EXPECT_FALSE(vpn::isPortValid(65536));
}

TEST(ConfigDirs, UserDirFollowsHomeAndAdminDirIsSettable)
{
    // HOME is copied, because the pointer getenv returns may be invalidated by setenv; it is put
    // back so that later tests see the original.
    const char* saved = std::getenv("HOME");
    const std::string home = saved ? saved : "";

    setenv("HOME", "/home/alice", 1);
    // Preset to a non-empty text, so the failure case below shows that getUserDir clears its
    // output.
    std::string dir = "x";
    EXPECT_TRUE(vpn::getUserDir(dir));
    EXPECT_EQ(dir, "/home/alice/.zanto/vpnclient");
    unsetenv("HOME");
    EXPECT_FALSE(vpn::getUserDir(dir));
    EXPECT_EQ(dir, "");
    if (saved)
        setenv("HOME", home.c_str(), 1);

    std::string admin;
    EXPECT_TRUE(vpn::getAdminDir(admin));
    // The administrator directory is process-wide, so the value it had on entry is restored at the
    // end.
    const std::string before = admin;
    vpn::setAdminDir("/tmp/elsewhere");
    vpn::getAdminDir(admin);
    EXPECT_EQ(admin, "/tmp/elsewhere");
    vpn::setAdminDir("");
    vpn::getAdminDir(admin);
    // An empty argument restores the default rather than storing "".
    EXPECT_EQ(admin, "/usr/local/zanto/vpnclient/config");
    vpn::setAdminDir(before);
}

TEST(XmlText, WhatAnXml10FileCanCarry)
{
    struct Case {
        std::string text;
        bool fits;
    };
    // The invalid cases cover control characters, NUL, a byte that cannot start a sequence,
    // truncated and overlong forms, a surrogate, U+FFFE and a value above U+10FFFF.
    const Case cases[] = {
        {"", true},
        {"plain & <tags> ]]> \"'", true},
        {"tab\tcr\rlf\n", true},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true}, // 2-, 3- and 4-byte forms
        {"\x7f", true},
        {std::string("a\0b", 3), false},
        {"\x01", false},
        {"\x1f", false},
        {"\x0b", false},
        {"\xff", false},               // no UTF-8 lead byte
        {"\xc3", false},               // cut sequence
        {"\xc0\xaf", false},           // overlong
        {"\xed\xa0\x80", false},       // surrogate
        {"\xef\xbf\xbe", false},       // U+FFFE
        {"\xf4\x90\x80\x80", false},   // above U+10FFFF
        {"\xe2\x82", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vpn::fitsXmlText(c.text), c.fits) << zt::test::toHex(c.text);
}

TEST(ReplaceFile, NewContentWithOwnerOnlyModeAndNothingLeftOnFailure)
{
    zt::test::TempDir dir;
    const std::string path = dir.file("f.cfg");
    zt::test::writeFile(path, "old");
    // The target starts at 0644, so finding 0600 afterwards shows that replaceFileContent set the
    // mode rather than keeping the old one.
    chmod(path.c_str(), 0644);
    // With umask 0, only the explicit fchmod can produce 0600; the previous umask is restored
    // right after the call.
    const mode_t previous = umask(0);
    EXPECT_TRUE(vpn::replaceFileContent(path, "new", 3));
    umask(previous);
    EXPECT_EQ(zt::test::readFile(path), "new");
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // A directory that does not exist: nothing written, nothing left behind.
    EXPECT_FALSE(vpn::replaceFileContent(dir.file("missing/f.cfg"), "x", 1));
    // The target is a directory: the rename fails, the temporary file is removed.
    mkdir(dir.file("sub").c_str(), 0700);
    // Renaming a file over an existing directory fails, which exercises the path that removes the
    // temporary file.
    EXPECT_FALSE(vpn::replaceFileContent(dir.file("sub"), "x", 1));
    // The listing shows that neither failure left a temporary file beside the others.
    const auto listing = zt::test::runOrFail({"ls", "-A", dir.path()});
    EXPECT_EQ(listing, "f.cfg\nsub\n");
}

} // namespace
