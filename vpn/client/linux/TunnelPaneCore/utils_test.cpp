/*
 * Checks decodeServerAndPort against a table and with null arguments. Checks that Utils::authorize
 * asks the authorisation only while it is locked, and that it traces exactly the expected lines.
 * Checks the form of the polkit process subject.
 */
#include "client/linux/TunnelPaneCore/admin_authorization.h"
#include "client/linux/TunnelPaneCore/trace.h"
#include "client/linux/TunnelPaneCore/utils.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(Utils, DecodeServerAndPort)
{
    struct Case {
        const char* text;
        const char* server;
        int port;
    };
    // The cases ":0", ":abc", ":" and the two huge values all read as 0 or a saturated limit, so
    // they give 4090. "-5" passes through, "12ab" gives 12, and "a:443:9" keeps only the second
    // part.
    const Case cases[] = {
        {"vpn.example.test", "vpn.example.test", 4090},
        {"  vpn.example.test \t", "vpn.example.test", 4090},
        {"vpn.example.test:4443", "vpn.example.test", 4443},
        {"vpn.example.test: 4443 ", "vpn.example.test", 4443},
        {"vpn.example.test:0", "vpn.example.test", 4090},
        {"vpn.example.test:abc", "vpn.example.test", 4090},
        {"vpn.example.test:", "vpn.example.test", 4090},
        {"vpn.example.test:99999999999", "vpn.example.test", 4090},
        {"vpn.example.test:-99999999999", "vpn.example.test", 4090},
        {"vpn.example.test:-5", "vpn.example.test", -5},
        {"vpn.example.test:12ab", "vpn.example.test", 12},
        {"a:443:9", "a", 443},
        {"", "", 4090},
    };
    for (const Case& c : cases) {
        // The preset values show that each call overwrites both outputs.
        std::string server = "unset";
        int port = -1;
        Utils::decodeServerAndPort(c.text, &server, &port);
        EXPECT_EQ(server, c.server) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }

    std::string server = "unchanged";
    int port = 1;
    // A null text leaves both outputs untouched, and a null output is simply skipped.
    Utils::decodeServerAndPort(nullptr, &server, &port);
    EXPECT_EQ(server, "unchanged");
    EXPECT_EQ(port, 1);
    Utils::decodeServerAndPort("host:80", nullptr, &port);
    EXPECT_EQ(port, 80);
    Utils::decodeServerAndPort("host:80", &server, nullptr);
    EXPECT_EQ(server, "host");
}

// requestUnlock counts its calls and sets unlocked to grant, so a granted request leaves the fake
// unlocked afterwards.
class FakeAuthorization : public tunnelpane::AdminAuthorization {
public:
    bool unlocked = false;
    bool grant = false;
    int requests = 0;
    bool isUnlocked() override { return unlocked; }
    bool requestUnlock() override
    {
        ++requests;
        unlocked = grant;
        return grant;
    }
};

// The first call sees the view unlocked and traces YES without a request. The second traces NO and
// is denied. The third traces NO and is granted. The fake traces nothing itself, so only the Utils
// lines appear.
TEST(Utils, AuthorizeAsksOnlyWhenLocked)
{
    std::vector<std::string> lines;
    auto previous = tunnelpane::setTraceSink([&](const std::string& line) { lines.push_back(line); });
    {
        Utils utils;
        FakeAuthorization view;
        view.unlocked = true;
        EXPECT_TRUE(utils.authorize(view));
        EXPECT_EQ(view.requests, 0);

        view.unlocked = false;
        EXPECT_FALSE(utils.authorize(view));
        EXPECT_EQ(view.requests, 1);
        view.grant = true;
        EXPECT_TRUE(utils.authorize(view));
        EXPECT_EQ(view.requests, 2);
    }
    tunnelpane::setTraceSink(previous);
    EXPECT_EQ(lines, (std::vector<std::string>{"Utils(): init()", "Utils(): startMultithreaded()",
                                               "Utils(): isAuthorized(): YES",
                                               "Utils(): isAuthorized(): NO", "Utils(): isAuthorized(): NO",
                                               "Utils(): dealloc()"}));
}

TEST(PolkitAuthorization, ProcessSubjectNamesThisProcess)
{
    // The subject has the form "pid,start time,uid". It must begin with this process's pid and a
    // comma, end with its uid after the last comma, and hold a non-empty string of digits between
    // them.
    const std::string subject = tunnelpane::PolkitAuthorization::processSubject();
    const std::string pid = std::to_string(::getpid()) + ",";
    ASSERT_EQ(subject.rfind(pid, 0), 0u) << subject;
    EXPECT_EQ(subject.substr(subject.rfind(',') + 1), std::to_string(::getuid()));
    const std::string startTime = subject.substr(pid.size(), subject.rfind(',') - pid.size());
    EXPECT_FALSE(startTime.empty());
    EXPECT_EQ(startTime.find_first_not_of("0123456789"), std::string::npos) << subject;
}

} // namespace
