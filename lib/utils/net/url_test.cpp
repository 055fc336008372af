/*
 * Tests for the Url class as seen through its public members. They cover splitting a text into
 * protocol, user, password, host, port, path, directory, filename, query and fragment; editing
 * with erase and setPort, which rebuilds the text; resolving dotted hosts and what copies keep of
 * that; and equality, validity checks, bounded copying with getUrl, and dump and stream output.
 */
#include "utils/net/url.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

namespace zanto::utils {
namespace {

// One expected split: empty strings stand for absent parts, portNumber is 0 without a port, and a
// named port such as "ftp" is expected to map to its service number.
struct SplitCase {
    const char* text;
    bool parses;
    const char* protocol;
    const char* user;
    const char* password;
    const char* host;
    const char* port;
    unsigned portNumber;
    const char* path;
    const char* dir;
    const char* filename;
    const char* query;
    const char* ref;
};

// The rows cover a password holding ':', a file URL with an empty host, a host with a service
// name, an unknown service that makes parse fail, a bracketed IPv6 host that is not split, bare
// names and paths, and '?' or '#' inside later parts. A '?' after '#' belongs to the fragment, and
// only the last '#' starts it.
const SplitCase splitCases[] = {
    {"http://user@h:8080/a/b.cgi?x=1#top", true, "http", "user", "", "h", "8080", 8080, "/a/b.cgi?x=1#top",
     "/a/", "b.cgi", "x=1", "top"},
    {"ftp://joe:se:cret@files.example:21/pub/", true, "ftp", "joe", "se:cret", "files.example", "21", 21,
     "/pub/", "/pub/", "", "", ""},
    {"file:///var/log/debug.log", true, "file", "", "", "", "", 0, "/var/log/debug.log", "/var/log/",
     "debug.log", "", ""},
    {"syslog://loghost", true, "syslog", "", "", "loghost", "", 0, "", "", "", "", ""},
    {"h:ftp", true, "", "", "", "h", "ftp", 21, "", "", "", "", ""},
    {"h:nosuchservice", false, "", "", "", "h", "", 0, "", "", "", "", ""},
    {"http://[::1]:80/", false, "http", "", "", "[", "", 0, "/", "/", "", "", ""},
    {"debug.log", true, "", "", "", "debug.log", "", 0, "", "", "", "", ""},
    {"/var/log/debug.log", true, "", "", "", "", "", 0, "/var/log/debug.log", "/var/log/", "debug.log", "",
     ""},
    {"http://h/x?q=a/b#r#s", true, "http", "", "", "h", "", 0, "/x?q=a/b#r#s", "/", "x", "q=a/b#r", "s"},
    {"http://h?only", true, "http", "", "", "h", "", 0, "?only", "", "", "only", ""},
    {"http://h/dir/#frag?x", true, "http", "", "", "h", "", 0, "/dir/#frag?x", "/dir/", "", "", "frag?x"},
    {"", true, "", "", "", "", "", 0, "", "", "", "", ""},
};

TEST(Url, SplitsTheTable)
{
    for (const auto& c : splitCases) {
        Url url(c.text);
        // Only the first call's result depends on the row.
        EXPECT_EQ(url.parse(), c.parses) << c.text;
        EXPECT_TRUE(url.parse()) << c.text << ": only the splitting call reports the port";
        EXPECT_EQ(url.getProtocol(), c.protocol) << c.text;
        EXPECT_EQ(url.getUser(), c.user) << c.text;
        EXPECT_EQ(url.getPassword(), c.password) << c.text;
        EXPECT_EQ(url.getHost(), c.host) << c.text;
        EXPECT_EQ(url.getPort(), c.port) << c.text;
        EXPECT_EQ(url.getPortNumber(), c.portNumber) << c.text;
        EXPECT_EQ(url.getPath(), c.path) << c.text;
        EXPECT_EQ(url.getDir(), c.dir) << c.text;
        EXPECT_EQ(url.getFilename(), c.filename) << c.text;
        EXPECT_EQ(url.getQuery(), c.query) << c.text;
        EXPECT_EQ(url.getRef(), c.ref) << c.text;
        // Splitting never changes the stored text, even for rows that fail to parse.
        EXPECT_EQ(url.getText(), c.text) << c.text;
    }
}

TEST(Url, ChangesRebuildTheText)
{
    Url url("http://h:1/x");
    // erase(from, to) is expected to remove the parts from `from` up to but not including `to`, so
    // here only the host goes and ":1" stays.
    url.erase(Url::HOST, Url::PORT);
    EXPECT_EQ(url.getText(), "http://:1/x");

    Url port("http://h:1/x");
    port.erase(Url::PORT, Url::DIR);
    EXPECT_EQ(port.getText(), "http://h/x");
    EXPECT_EQ(port.getPortNumber(), 1u); // the number stays

    Url path("http://u:p@h/a/b.html?q#r");
    // FILENAME up to REF removes "b.html?q" and keeps "#r"; USER up to HOST then removes "u:p@".
    path.erase(Url::FILENAME, Url::REF);
    EXPECT_EQ(path.getText(), "http://u:p@h/a/#r");
    path.erase(Url::USER, Url::HOST);
    EXPECT_EQ(path.getText(), "http://h/a/#r");

    Url ignored("http://h/x");
    // An empty range and a reversed range both leave the text unchanged.
    ignored.erase(Url::DIR, Url::DIR);
    ignored.erase(Url::REF, Url::PROTOCOL);
    EXPECT_EQ(ignored.getText(), "http://h/x");

    Url withPort("http://h/x");
    withPort.setPort(8443);
    EXPECT_EQ(withPort.getText(), "http://h:8443/x");
    EXPECT_EQ(withPort.getPortNumber(), 8443u);
    EXPECT_TRUE(withPort.portIsNumber());
    // A negative port clears both the number and the text.
    withPort.setPort(-1);
    EXPECT_EQ(withPort.getPortNumber(), 0u);
    EXPECT_EQ(withPort.getPort(), "");

    // A service name as port is not a number, yet it still yields its number, 80 for http.
    Url named("h:http");
    EXPECT_FALSE(named.portIsNumber());
    EXPECT_EQ(named.getPortNumber(), 80u);
}

TEST(Url, ResolvingDottedHostsAndCopies)
{
    Url url("http://10.1.2.3:80/");
    EXPECT_TRUE(url.hostIsIp());
    EXPECT_FALSE(url.isResolved());
    ASSERT_TRUE(url.resolve(false));
    EXPECT_TRUE(url.isResolved());
    EXPECT_EQ(url.getIP(), 0x0a010203u);
    EXPECT_EQ(url.getIP4().toString(), "10.1.2.3");

    // Copies and assignments carry the text and parts but not the resolved state or address.
    Url copy(url);
    EXPECT_FALSE(copy.isResolved());
    EXPECT_EQ(copy.getIP(), 0u);
    EXPECT_EQ(copy.getText(), url.getText());

    Url assigned;
    assigned = url;
    EXPECT_FALSE(assigned.isResolved());
    EXPECT_EQ(assigned.getHost(), "10.1.2.3");

    url.setPort(81); // rebuilds the text at once: still resolved
    EXPECT_TRUE(url.isResolved());
    // Erasing a part, unlike setPort, drops the resolved state, so a new resolve is needed.
    url.erase(Url::PORT, Url::DIR);
    EXPECT_FALSE(url.isResolved());
    ASSERT_TRUE(url.resolve(false));
    EXPECT_TRUE(url.isResolved());

    Url local("file:///tmp/x");
    // A file URL resolves successfully to address 0.
    EXPECT_TRUE(local.resolve(true));
    EXPECT_EQ(local.getIP(), 0u);

    // A port text that is no service: resolve resets the URL.
    Url bad("h:nosuchservice");
    EXPECT_FALSE(bad.resolve(true));
    EXPECT_EQ(bad.getText(), "");
    EXPECT_EQ(bad.getHost(), "");

    // A dotted quad the system refuses is an error, not 255.255.255.255.
    Url leadingZero("http://010.1.1.1/");
    // With true the refusal is thrown as CantResolveException; with false it is reported as false,
    // and afterwards the text is empty.
    EXPECT_THROW(leadingZero.resolve(true), CantResolveException);
    EXPECT_FALSE(leadingZero.resolve(false));
    EXPECT_EQ(leadingZero.getText(), "");
}

TEST(Url, ComparisonAndValidity)
{
    // Equality is expected to compare the text exactly, so host case matters, and comparison with
    // a std::string uses the current, rebuilt text.
    EXPECT_TRUE(Url("http://h/") == Url("http://h/"));
    EXPECT_TRUE(Url("http://h/") != Url("http://H/"));
    EXPECT_TRUE(Url("http://h/") == std::string("http://h/"));
    Url changed("http://h:1/");
    changed.setPort(2);
    EXPECT_TRUE(changed == std::string("http://h:2/"));

    // isValidWeb is expected only for a lower-case http, https or ftp scheme with a host and a
    // path. isLocal covers file URLs, bare paths and the empty text. A tab makes a URL invalid,
    // while UTF-8 bytes do not.
    struct Case {
        const char* text;
        bool valid;
        bool validWeb;
        bool local;
    } cases[] = {
        {"http://h/", true, true, false},       {"http://h", true, false, false},
        {"HTTP://h/", true, false, false},      {"https://h/a", true, true, false},
        {"ftp://h/a", true, true, false},       {"gopher://h/a", true, false, false},
        {"http:///x", true, false, false},      {"file:///var/log/x", true, false, true},
        {"/var/log/x", true, false, true},      {"", false, false, true},
        {"http://h/a\tb", false, false, false}, {"http://h/caf\xc3\xa9", true, true, false},
        {"smtp://", false, false, false},
    };
    for (const auto& c : cases) {
        Url url(c.text);
        EXPECT_EQ(url.isValid(), c.valid) << c.text;
        EXPECT_EQ(url.isValidWeb(), c.validWeb) << c.text;
        EXPECT_EQ(url.isLocal(), c.local) << c.text;
    }
    // DEL (0x7f) counts as a character not allowed in URLs.
    EXPECT_FALSE(Url(std::string("http://h/\x7f")).containsUrlValidCharacters());
}

TEST(Url, GetUrlAlwaysTerminates)
{
    Url url("http://host/path");
    char buf[8];
    memset(buf, 'x', sizeof buf);
    // An eight-byte buffer takes seven characters and a terminator; getUrl still returns true for
    // a cut-off copy and for a zero size.
    EXPECT_TRUE(url.getUrl(buf, sizeof buf));
    EXPECT_STREQ(buf, "http://");
    char big[32];
    EXPECT_TRUE(url.getUrl(big, sizeof big));
    EXPECT_STREQ(big, "http://host/path");
    EXPECT_TRUE(url.getUrl(buf, 0));
}

TEST(Url, DumpMasksThePassword)
{
    Url url("smtp://mailer:TopSecret@mx:25/");
    // dump writes to stdout, so the output is captured to check it.
    testing::internal::CaptureStdout();
    url.dump();
    std::string out = testing::internal::GetCapturedStdout();
    // The password must not appear, while the user and host lines keep their padded "Name     =
    // 'value'" form and the output begins with a dashed line followed by the protocol.
    EXPECT_EQ(out.find("TopSecret"), std::string::npos) << out;
    EXPECT_NE(out.find("User     = 'mailer'\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Host     = 'mx'\n"), std::string::npos) << out;
    EXPECT_EQ(out.rfind("-----------------------\nProtocol = 'smtp'\n", 0), 0u) << out;

    std::ostringstream stream;
    // operator<< writes the URL text only.
    stream << Url("http://h/x");
    EXPECT_EQ(stream.str(), "http://h/x");
}

} // namespace
} // namespace zanto::utils
