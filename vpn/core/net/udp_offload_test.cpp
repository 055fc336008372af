// UDP offload against real loopback sockets: runs sent in one call and received coalesced come
// apart into exactly the datagrams that were sent; without either offload the same calls carry
// the same datagrams one at a time.
#include "core/net/udp_offload.h"

#include "utils/sys/unique_fd.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

namespace vpncore::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

const std::uint32_t kLoopback = htonl(INADDR_LOOPBACK);

struct Bound {
    zanto::utils::UniqueFd fd;
    std::uint16_t port = 0; // network order
};

Bound boundSocket()
{
    Bound b;
    b.fd.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = kLoopback;
    socklen_t length = sizeof sa;
    EXPECT_EQ(::bind(b.fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::getsockname(b.fd.get(), reinterpret_cast<sockaddr*>(&sa), &length), 0);
    b.port = sa.sin_port;
    return b;
}

// The lengths laid end to end, each datagram's bytes telling its index and offset apart.
Bytes runBytes(const std::vector<std::uint32_t>& lengths)
{
    Bytes bytes;
    for (std::size_t i = 0; i < lengths.size(); ++i)
        for (std::uint32_t j = 0; j < lengths[i]; ++j)
            bytes.push_back(std::uint8_t(i * 31 + j));
    return bytes;
}

struct Received {
    std::vector<Bytes> datagrams;
    std::vector<bool> truncated;
    unsigned buffers = 0; // system buffers they came in
    bool sourcesRight = true;
};

// Receives until count datagrams came (or a second passes without any).
Received receiveAll(UdpReceiveBatch& batch, int fd, std::size_t count, std::uint16_t sourcePort)
{
    Received r;
    while (r.datagrams.size() < count) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) != 1) break;
        r.buffers += batch.receive(fd);
        batch.forEach([&](const UdpDatagram& d) {
            r.datagrams.emplace_back(d.data, d.data + d.length);
            r.truncated.push_back(d.truncated);
            r.sourcesRight = r.sourcesRight && d.sourceIp == kLoopback && d.sourcePort == sourcePort;
        });
    }
    return r;
}

std::vector<Bytes> split(const Bytes& bytes, const std::vector<std::uint32_t>& lengths)
{
    std::vector<Bytes> out;
    std::size_t offset = 0;
    for (std::uint32_t length : lengths) {
        out.emplace_back(bytes.begin() + offset, bytes.begin() + offset + length);
        offset += length;
    }
    return out;
}

struct Case {
    const char* name;
    UdpOffloadFeatures sender;
    UdpOffloadFeatures receiver;
};

// Every mix of segmented or single sends and coalesced or single receipt carries the same
// datagrams: equal runs, a short last one, a run of one, the largest run the kernel takes.
TEST(UdpOffload, RunsArriveAsTheDatagramsSent)
{
    const Case cases[] = {
        {"both offloads", {true, true}, {true, true}},
        {"segmented sends, single receipt", {true, true}, {false, false}},
        {"single sends, coalescing receiver", {false, false}, {true, true}},
        {"no offload", {false, false}, {false, false}},
    };
    const std::vector<std::vector<std::uint32_t>> runs = {
        std::vector<std::uint32_t>(10, 1400),
        [] {
            std::vector<std::uint32_t> v(7, 1462);
            v.push_back(300);
            return v;
        }(),
        {900},
        std::vector<std::uint32_t>(44, 1472), // 64768 bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bound sender = boundSocket(), receiver = boundSocket();
        UdpOffload out(sender.fd.get(), c.sender);
        UdpOffload in(receiver.fd.get(), c.receiver);
        // Asked for, the offloads are on (this kernel has both); not asked for, they stay off.
        ASSERT_EQ(out.segmentation(), c.sender.segmentation);
        ASSERT_EQ(in.coalescing(), c.receiver.coalescing);
        UdpReceiveBatch batch(9000);
        for (const auto& lengths : runs) {
            const Bytes bytes = runBytes(lengths);
            ASSERT_EQ(out.sendRun(bytes.data(), bytes.size(), lengths[0], std::uint32_t(lengths.size()), kLoopback,
                                  receiver.port),
                      lengths.size());
            const Received r = receiveAll(batch, receiver.fd.get(), lengths.size(), sender.port);
            EXPECT_EQ(r.datagrams, split(bytes, lengths));
            EXPECT_EQ(r.truncated, std::vector<bool>(lengths.size(), false));
            EXPECT_TRUE(r.sourcesRight);
            // Only both offloads together hand a run over as one buffer.
            if (c.sender.segmentation && c.receiver.coalescing)
                EXPECT_EQ(r.buffers, 1u);
            else
                EXPECT_EQ(r.buffers, lengths.size());
        }
    }
}

// Datagrams longer than the batch's limit are marked, whether alone or pieces of a coalesced
// run, and their neighbours are not.
TEST(UdpOffload, DatagramsOverTheLimitAreMarkedTruncated)
{
    for (bool coalescing : {true, false}) {
        SCOPED_TRACE(coalescing ? "coalescing" : "single");
        Bound sender = boundSocket(), receiver = boundSocket();
        UdpOffload out(sender.fd.get());
        UdpOffload in(receiver.fd.get(), {true, coalescing});
        UdpReceiveBatch batch(1000);
        const std::vector<std::uint32_t> lengths = {1200, 1200, 1200, 1000};
        const Bytes bytes = runBytes(lengths);
        ASSERT_EQ(out.sendRun(bytes.data(), bytes.size(), 1200, 4, kLoopback, receiver.port), 4u);
        const Bytes small(1000, 7), large(1001, 8);
        ASSERT_EQ(out.send(small.data(), small.size(), kLoopback, receiver.port), 1000);
        ASSERT_EQ(out.send(large.data(), large.size(), kLoopback, receiver.port), 1001);
        const Received r = receiveAll(batch, receiver.fd.get(), 6, sender.port);
        ASSERT_EQ(r.datagrams.size(), 6u);
        EXPECT_EQ(r.truncated, (std::vector<bool>{true, true, true, false, false, true}));
        EXPECT_EQ(r.datagrams[3], split(bytes, lengths)[3]);
        EXPECT_EQ(r.datagrams[4], small);
    }
}

// A destination that refuses every datagram: nothing counts, and segmentation stays on, since
// single sends fail as well.
TEST(UdpOffload, RefusedDestinationCountsNothingAndKeepsSegmentation)
{
    Bound sender = boundSocket();
    UdpOffload out(sender.fd.get());
    ASSERT_TRUE(out.segmentation());
    const Bytes bytes(5 * 500, 0x5a);
    EXPECT_EQ(out.sendRun(bytes.data(), bytes.size(), 500, 5, kLoopback, 0), 0u);
    EXPECT_TRUE(out.segmentation());
}

} // namespace
} // namespace vpncore::net
