// The text rules of the tunnel's resolv.conf lines.
#include "core/iph/linux/resolv_conf.h"

#include <gtest/gtest.h>

namespace iph::resolv {
namespace {

TEST(ResolvConfText, HostNameRules)
{
    struct Case {
        const char* name;
        bool valid;
    } cases[] = {
        {"corp.example", true},
        {"corp.example.", true},
        {"a", true},
        {"x-1.b2.example", true},
        {"", false},
        {".", false},
        {"a..b", false},
        {"-a.example", false},
        {"a-.example", false},
        {"a_b.example", false},
        {"corp.example\nnameserver 6.6.6.6", false},
        {"corp example", false},
        {"options ndots:15", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isValidHostName(c.name), c.valid) << c.name;
    // 63 characters is the longest allowed label, and 64 is one too many.
    EXPECT_TRUE(isValidHostName(std::string(63, 'a') + ".example"));
    EXPECT_FALSE(isValidHostName(std::string(64, 'a') + ".example"));
    std::string longest;
    // The eight-character groups stop at 256 characters (32 groups); appending "abcdefg" makes 263
    // characters, past the 253 limit even though every label is valid.
    while (longest.size() < 250)
        longest += "abcdefg.";
    EXPECT_FALSE(isValidHostName(longest + "abcdefg"));
}

TEST(ResolvConfText, TunnelLinesGoAroundTheFileAndComeOutAgain)
{
    const std::string original = "# local\nnameserver 192.168.1.1\nsearch home.lan lab.lan\noptions edns0\n";
    const TunnelLines lines = tunnelLines(original, {"10.1.1.1", "10.1.1.2"}, "corp.example");
    // The tunnel's domain comes first, followed by the file's own search domains in their order.
    EXPECT_EQ(lines.tail, "search corp.example home.lan lab.lan");

    const std::string written = withTunnelLines(original, lines);
    // Head lines precede the file, so the tunnel's servers are listed ahead of the machine's
    // 192.168.1.1.
    EXPECT_EQ(nameServers(written), (std::vector<std::string>{"10.1.1.1", "10.1.1.2", "192.168.1.1"}));
    EXPECT_EQ(searchDomains(written), (std::vector<std::string>{"corp.example", "home.lan", "lab.lan"}));

    bool found = false;
    // Even after a round trip through serialize and parse, exactly the added lines are removed,
    // giving back the original.
    EXPECT_EQ(withoutTunnelLines(written, TunnelLines::parse(lines.serialize()), found), original);
    EXPECT_TRUE(found);
}

TEST(ResolvConfText, OnlyTheTunnelsCopiesOfLinesAreTakenOut)
{
    // The machine names the same server as the tunnel, and another program changed the file.
    const TunnelLines lines = tunnelLines("nameserver 10.1.1.1\n", {"10.1.1.1"}, "");
    // The tunnel's head line and the machine's line are identical here; only one copy is removed,
    // and the missing final newline stays missing.
    const std::string changed = lines.head[0] + "\nnameserver 10.1.1.1\nnameserver 10.1.1.1\noptions rotate";
    bool found = false;
    EXPECT_EQ(withoutTunnelLines(changed, lines, found), "nameserver 10.1.1.1\noptions rotate");
    EXPECT_TRUE(found);

    // found is reset on every call, so false reflects only this content.
    EXPECT_EQ(withoutTunnelLines("nameserver 192.168.1.1\n", lines, found), "nameserver 192.168.1.1\n");
    EXPECT_FALSE(found);
}

TEST(ResolvConfText, LastSearchOrDomainLineCounts)
{
    // The domain line is last, so it overrides the earlier search line.
    EXPECT_EQ(searchDomains("search a.example b.example\ndomain c.example\n"),
              (std::vector<std::string>{"c.example"}));
    // A commented-out line does not count as a search line.
    EXPECT_EQ(searchDomains("domain c.example\n#search x.example\nsearch a.example\n"),
              (std::vector<std::string>{"a.example"}));
    EXPECT_TRUE(searchDomains("nameserver 1.1.1.1\n").empty());
    // Without a final newline the tail line still starts on a line of its own.
    const TunnelLines lines = tunnelLines("search a.example", {"10.1.1.1"}, "corp.example");
    // The tail line still begins on its own line even though the original had no final newline.
    EXPECT_EQ(searchDomains(withTunnelLines("search a.example", lines)),
              (std::vector<std::string>{"corp.example", "a.example"}));
}

} // namespace
} // namespace iph::resolv
