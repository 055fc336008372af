// The URL opener: which URLs it hands on, and the real xdg-open with $BROWSER set to a
// recording script in temporary XDG directories.
#include "client/linux/TunnelPaneCore/trace.h"
#include "client/linux/TunnelPaneCore/url_opener.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sys/stat.h>

namespace {

TEST(UrlOpener, OnlyAbsoluteWebUrlsPass)
{
    struct Case {
        const char* url;
        bool web;
    };
    const Case cases[] = {
        {"https://vpn.example.test/totp?id=1&x=2", true},
        {"http://vpn.example.test", true},
        {"HTTPS://vpn.example.test:8443/a#b", true},
        {"https://user@vpn.example.test/", true},
        {"file:///etc/passwd", false},
        {"javascript:alert('http://x')", false},
        {"/relative/page", false},
        {"vpn.example.test/page", false},
        {"ftp://vpn.example.test/", false},
        {"https://", false},
        {"https:///path", false},
        {"https://:443/", false},
        {" https://vpn.example.test/", false},
        {"https://vpn.example.test/a b", false},
        {"https://vpn.example.test/\n--flag", false},
        {"-https://x", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tunnelpane::isWebUrl(c.url), c.web) << c.url;
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnvironment {
public:
    // Only the first set of a name records its old value or its absence, so later sets never
    // overwrite the original that will be put back.
    void set(const std::string& name, const char* value)
    {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name.c_str(), value, 1);
        else
            ::unsetenv(name.c_str());
    }
    // Names that had no value before the test are unset again rather than left empty.
    ~ScopedEnvironment()
    {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(UrlOpener, RealXdgOpenReachesTheBrowserOnlyForWebUrls)
{
    // The test needs the real xdg-open at its fixed path.
    ASSERT_TRUE(zt::test::pathExists(tunnelpane::kXdgOpenPath));
    zt::test::TempDir dir;
    const std::string record = dir.file("opened");
    const std::string browser = dir.file("browser");
    zt::test::writeFile(browser, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record + "'\n");
    ::chmod(browser.c_str(), 0755);

    ScopedEnvironment environment;
    // BROWSER points to the recording script. HOME and the XDG directories point into the
    // temporary directory, and the desktop variables are unset, so xdg-open finds no desktop and
    // falls back to $BROWSER.
    environment.set("BROWSER", browser.c_str());
    environment.set("HOME", dir.path().c_str());
    environment.set("XDG_CONFIG_HOME", dir.file("config").c_str());
    environment.set("XDG_DATA_HOME", dir.file("data").c_str());
    environment.set("XDG_DATA_DIRS", dir.file("data-dirs").c_str());
    environment.set("XDG_CONFIG_DIRS", dir.file("config-dirs").c_str());
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
                             "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID", "XDG_SESSION_DESKTOP"})
        environment.set(name, nullptr);

    std::vector<std::string> lines;
    // The previous sink is put back at the end so later tests trace normally.
    auto previous = tunnelpane::setTraceSink([&](const std::string& line) { lines.push_back(line); });
    {
        tunnelpane::XdgUrlOpener opener;
        // The "$(...)" in the URL must reach the browser as literal text. The record must equal
        // the page exactly, and no "pwned" file may appear.
        const std::string page = "https://vpn.example.test/totp?session=a%20b&x=$(touch%20pwned)";
        EXPECT_TRUE(opener.openUrl(page));
        EXPECT_FALSE(opener.openUrl("file:///etc/passwd"));
        EXPECT_FALSE(opener.openUrl("javascript:alert(1)"));
        EXPECT_FALSE(opener.openUrl("totp/page"));
        // Reading the record before the script has finished would miss its line.
        opener.waitForStarted();
        EXPECT_EQ(zt::test::readFile(record), page + "\n");
    }
    {
        // An opener path that does not exist makes start fail, so openUrl returns false.
        tunnelpane::XdgUrlOpener missing(dir.file("no-such-opener"));
        EXPECT_FALSE(missing.openUrl("https://vpn.example.test/"));
    }
    tunnelpane::setTraceSink(previous);
    EXPECT_FALSE(zt::test::pathExists(dir.file("pwned")));
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "openUrl(): refused to open \"file:///etc/passwd\": not an absolute http or https URL."),
              lines.end());
}

} // namespace
