// Longest-prefix lookup over IPv4 routes: a binary trie whose nodes live in one vector and are
// linked by index, so appending a node never invalidates a link and a lookup allocates nothing.
// Networks and masks here are in host byte order; masks are contiguous.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include <arpa/inet.h>

namespace iph {

template <class A> struct NetMaskN;

// A network and its mask, both in network byte order. Orders longer masks first, then by
// network.
template <> struct NetMaskN<unsigned int> {
    std::uint32_t network;
    std::uint32_t mask;

    bool operator<(const NetMaskN& other) const
    {
        std::uint32_t m = ntohl(mask), om = ntohl(other.mask);
        if (m != om) return m > om;
        return ntohl(network) < ntohl(other.network);
    }
    bool operator==(const NetMaskN& other) const = default;
};

template <class D> class BitwiseTrie {
public:
    struct Node {
        std::uint32_t network; // host order
        std::uint32_t mask;    // host order
        D data;
        bool hasRoute;
        std::int32_t left;  // child for addresses whose bit below mask is 0; -1 for none
        std::int32_t right; // child for addresses whose bit below mask is 1
    };

    BitwiseTrie() { nodes_.push_back(Node{0, 0, D{}, false, -1, -1}); }

    // The data of the longest prefix with a route that covers address (host order), its mask
    // written to mask; null (mask untouched) when no route covers it.
    const D* find(std::uint32_t address, std::uint32_t& mask, std::int32_t index = 0) const
    {
        const D* best = nullptr;
        for (std::int32_t i = index; i >= 0;) {
            const Node& node = nodes_[i];
            if ((address & node.mask) != node.network) break;
            if (node.hasRoute) {
                best = &node.data;
                mask = node.mask;
            }
            i = (address & bitBelow(node.mask)) ? node.right : node.left;
        }
        return best;
    }

    // Inserts a route (host order; the network has no bits outside the mask) below node index.
    void add(const NetMaskN<unsigned int>& netmask, const D& data, std::int32_t index = 0)
    {
        const std::uint32_t net = netmask.network, mask = netmask.mask;
        for (std::int32_t i = index;;) {
            const std::uint32_t nodeMask = nodes_[i].mask;
            // The longest prefix the route shares with this node.
            std::uint32_t common = std::min(mask, nodeMask);
            while (common != 0 && (net & common) != (nodes_[i].network & common))
                common <<= 1;

            if (common == nodeMask && mask == nodeMask) {
                setRoute(i, data);
                return;
            }
            if (common != nodeMask) {
                split(common, i);
                if (common != mask)
                    link(i, common, net, append(net, mask, data));
                else
                    setRoute(i, data);
                return;
            }
            // This node's prefix covers the route, which is longer: go down.
            std::int32_t child = (net & bitBelow(nodeMask)) ? nodes_[i].right : nodes_[i].left;
            if (child < 0) {
                link(i, nodeMask, net, append(net, mask, data));
                return;
            }
            i = child;
        }
    }

    // Turns node index into a plain branch with the shorter mask, its old contents moved to a
    // new child.
    void split(std::uint32_t mask, std::int32_t index)
    {
        Node old = nodes_[index];
        std::int32_t moved = static_cast<std::int32_t>(nodes_.size());
        nodes_.push_back(old);
        nodes_[index] = Node{old.network & mask, mask, D{}, false, -1, -1};
        link(index, mask, old.network, moved);
    }

    std::size_t nodeCount() const { return nodes_.size(); }

private:
    // The highest bit a mask does not cover; bit 31 for mask 0.
    static std::uint32_t bitBelow(std::uint32_t mask) { return mask ? (~mask & (mask >> 1)) : 0x80000000u; }

    std::int32_t append(std::uint32_t net, std::uint32_t mask, const D& data)
    {
        nodes_.push_back(Node{net, mask, data, true, -1, -1});
        return static_cast<std::int32_t>(nodes_.size() - 1);
    }

    void setRoute(std::int32_t index, const D& data)
    {
        nodes_[index].data = data;
        nodes_[index].hasRoute = true;
    }

    // Makes child a child of parent on the side that net's bit below mask selects.
    void link(std::int32_t parent, std::uint32_t mask, std::uint32_t net, std::int32_t child)
    {
        if (net & bitBelow(mask))
            nodes_[parent].right = child;
        else
            nodes_[parent].left = child;
    }

    std::vector<Node> nodes_;
};

} // namespace iph
