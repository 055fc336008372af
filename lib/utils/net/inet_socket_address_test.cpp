/*
 * Tests the cached sockaddr_in through changes, copies and clear. Also tests endpoints built from
 * host-and-port texts and from URLs, and the TLS variant's extra fields and virtual isSecure.
 */
#include "utils/net/inet_socket_address.h"

#include "utils/net/url.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace zanto::utils {
namespace {

TEST(InetSocketAddress, CachedSockAddrFollowsChanges)
{
    InetSocketAddress a(Inet4Address(0x0a000001), 80);
    const sockaddr_in* first = a.getSockAddr();
    EXPECT_EQ(first->sin_family, AF_INET);
    EXPECT_EQ(first->sin_port, htons(80));
    EXPECT_EQ(first->sin_addr.s_addr, htonl(0x0a000001));
    EXPECT_EQ(a.getSockAddrLength(), sizeof(sockaddr_in));
    EXPECT_EQ(a.getPortNet(), htons(80));

    a.setPort(8080);
    // Each setter must make the next getSockAddr reflect the new value.
    EXPECT_EQ(a.getSockAddr()->sin_port, htons(8080));
    a.setAddress(Inet4Address(0x7f000001));
    EXPECT_EQ(a.getSockAddr()->sin_addr.s_addr, htonl(0x7f000001));

    InetSocketAddress copy(a);
    // Each copy builds its own structure, so the two pointers differ and changing one object
    // leaves the other alone.
    EXPECT_NE(copy.getSockAddr(), a.getSockAddr());
    copy.setPort(1);
    EXPECT_EQ(a.getSockAddr()->sin_port, htons(8080));
    InetSocketAddress assigned;
    assigned = a;
    EXPECT_EQ(assigned.getSockAddr()->sin_port, htons(8080));
    EXPECT_NE(assigned.getSockAddr(), a.getSockAddr());

    a.clear();
    EXPECT_EQ(a.getPort(), 0u);
    EXPECT_EQ(a.getSockAddr()->sin_addr.s_addr, 0u);
    EXPECT_FALSE(a.isSecure());
    EXPECT_EQ(InetSocketAddress::any().getPort(), 0u);
}

TEST(InetSocketAddress, FromHostAndPortTexts)
{
    InetSocketAddress numeric("10.1.2.3:443");
    EXPECT_EQ(numeric.getPort(), 443u);
    EXPECT_EQ(numeric.getAddress().toString(), "10.1.2.3");

    InetSocketAddress service("10.1.2.3:ftp");
    // A service name in the port position is looked up in the services table, where ftp is 21.
    EXPECT_EQ(service.getPort(), 21u);

    InetSocketAddress fromUrl(Url("smtp://10.0.0.9:2525/"));
    EXPECT_EQ(fromUrl.getPort(), 2525u);
    EXPECT_EQ(fromUrl.getAddress().toString(), "10.0.0.9");

    // An unknown service name is an error rather than 0.0.0.0:0.
    EXPECT_THROW(InetSocketAddress("10.1.2.3:nosuchservice"), CantResolveException);
    // A host with a leading zero throws as well, so both halves of the text are checked.
    EXPECT_THROW(InetSocketAddress("010.1.2.3:80"), CantResolveException);
}

TEST(InetSocketAddress, TlsEndpoint)
{
    InetSSLSocketAddress a("10.1.2.3:993", "key.pem", "cert.pem");
    EXPECT_TRUE(a.isSecure());
    EXPECT_EQ(a.getPort(), 993u);
    EXPECT_EQ(a.getKey(), "key.pem");
    EXPECT_EQ(a.getCert(), "cert.pem");
    InetSSLSocketAddress copy(a);
    EXPECT_EQ(copy.getCert(), "cert.pem");
    // The TLS copy, like the base class, gets its own sockaddr_in.
    EXPECT_NE(copy.getSockAddr(), a.getSockAddr());
    copy.setKey("other.pem");
    copy.setCert("other.crt");
    EXPECT_EQ(a.getKey(), "key.pem");
    // Through a base reference isSecure still reports true, because it is virtual.
    InetSocketAddress& base = copy;
    EXPECT_TRUE(base.isSecure());
    EXPECT_TRUE(InetSSLSocketAddress::any().getKey().empty());
    InetSSLSocketAddress direct(Inet4Address(0x01020304), 5, "k", "c");
    EXPECT_EQ(direct.getSockAddr()->sin_port, htons(5));
}

} // namespace
} // namespace zanto::utils
