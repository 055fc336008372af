/*
 * Answers DHCP DISCOVER and REQUEST messages that arrive on the VPN adapter, handing out only the
 * tunnel's own configured address. enable stores the interface settings and derives a server
 * identifier under the write lock. handleDhcpPacket then checks the lengths and the option layout,
 * and processValidPacket picks an OFFER, an ACK or a NAK by message type. sendResponse and sendNak
 * build the reply in the caller's buffer over a copy of the request's headers, through
 * preparePacketForResponse, the option writers and fillProtoHeaders. On entry answer->length is
 * the buffer's capacity; on success it is the reply's frame length.
 */
#include "core/engine/dhcp_server.h"

#include "core/cmn/checksum.h"
#include "core/engine/log_macros.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstring>

namespace vpncore {
namespace {

// Compared with the message's cookie field in checkDhcpPacket; a mismatch is only logged.
constexpr uint8_t kCookie[4] = {99, 130, 83, 99};

constexpr uint8_t kOptPad = 0;
constexpr uint8_t kOptMask = 1;
constexpr uint8_t kOptDns = 6;
constexpr uint8_t kOptDomain = 15;
constexpr uint8_t kOptWins = 44;
constexpr uint8_t kOptRequestedIp = 50;
constexpr uint8_t kOptLease = 51;
constexpr uint8_t kOptMessageType = 53;
constexpr uint8_t kOptServerId = 54;
constexpr uint8_t kOptParameterList = 55;
constexpr uint8_t kOptRenewal = 58;
constexpr uint8_t kOptEnd = 255;

constexpr uint8_t kBootRequest = 1;
constexpr uint8_t kBootReply = 2;
constexpr uint8_t kDhcpDiscover = 1;
constexpr uint8_t kDhcpOffer = 2;
constexpr uint8_t kDhcpRequest = 3;
constexpr uint8_t kDhcpAck = 5;
constexpr uint8_t kDhcpNak = 6;

constexpr uint32_t kUdpHeaderSize = 8;
constexpr uint32_t kNakOptionsSize = 10; // 53, 54 and the end byte

// ihl counts 32-bit words, so an ihl of 5 gives 20 bytes; the request's value is used as it
// stands.
uint32_t ipHeaderLength(const cmn::iphdr* ip)
{
    return 4u * ip->ihl();
}

} // namespace

bool DhcpServer::ParameterRequestList::asks(uint8_t code) const
{
    // A list that was never found has null codes and answers false for every code; a zero-length
    // list also answers false.
    return codes && std::memchr(codes, code, length) != nullptr;
}

void DhcpServer::enable(const VpnInterfaceConfig& settings)
{
    WriteGuard guard(lock_);
    settings_ = settings;
    serverId_ = (settings.ip & settings.mask) | htonl(1);
    if (serverId_ == settings.ip) serverId_ = (serverId_ & settings.mask) | htonl(2);
    enabled_ = true;
    // Each enable restarts the count of answered packets.
    handled_ = 0;
}

void DhcpServer::disable()
{
    WriteGuard guard(lock_);
    enabled_ = false;
}

bool DhcpServer::isEnabled(VpnInterfaceConfig& settings)
{
    ReadGuard guard(lock_);
    if (!enabled_) {
        ENGINE_DBG("DHCP server disabled");
        return false;
    }
    settings = settings_;
    return true;
}

uint32_t DhcpServer::handledPacketsCount()
{
    ReadGuard guard(lock_);
    return handled_;
}

uint32_t DhcpServer::serverIdentifier()
{
    ReadGuard guard(lock_);
    return serverId_;
}

bool DhcpServer::checkDhcpPacket(const dhcp_packet* message, uint32_t length)
{
    // length is the DHCP payload, the UDP data; a message must be at least 240 bytes before any
    // option is read.
    if (length <= 239) {
        logErr(kErrDhcpTooShort, 0, "DHCP packet received on VPN adapter is too short (%d)", (int)length);
        return false;
    }
    if (std::memcmp(message->cookie, kCookie, sizeof kCookie) != 0)
        logErr(kErrDhcpMagicCookie, 0, "Magic cookie in DHCP packet received on VPN adapter is invalid");

    const uint8_t* base = reinterpret_cast<const uint8_t*>(message);
    uint32_t pos = kOptionsOffset;
    // Walks the options as single pad bytes or code, length, value triples until the End code. For
    // example, options 53 1 1 255 move pos by 3 and then meet End. An option whose length runs
    // past the data ends the loop and is reported as invalid.
    while (pos < length) {
        uint8_t code = base[pos];
        if (code == kOptEnd) return true;
        if (code == kOptPad) {
            ++pos;
            continue;
        }
        // A code in the last byte has no length byte to read.
        if (pos + 1 >= length) {
            logErr(kErrDhcpOptionsIncomplete, 0,
                   "Options in DHCP packet received on VPN adapter are incomplete");
            return false;
        }
        pos += base[pos + 1] + 2u;
    }
    logErr(kErrDhcpOptionsInvalid, 0, "Options in DHCP packet received on VPN adapter are invalid");
    return false;
}

// Returns the first option with the code; length and value point into the message itself, not into
// a copy.
bool DhcpServer::getOption(const uint8_t* options, const uint8_t* end, uint8_t code, uint8_t& length,
                           const uint8_t*& value)
{
    const uint8_t* p = options;
    while (p < end && *p != kOptEnd) {
        if (*p == kOptPad) {
            ++p;
            continue;
        }
        if (p + 1 >= end) return false;
        uint8_t len = p[1];
        if (p + 2 + len > end) return false; // validated messages never get here
        if (*p == code) {
            length = len;
            value = p + 2;
            return true;
        }
        p += 2 + len;
    }
    return false;
}

bool DhcpServer::getMessageType(const uint8_t* options, const uint8_t* end, uint8_t& type)
{
    uint8_t length = 0;
    const uint8_t* value = nullptr;
    // A message-type option with an empty value counts as missing.
    if (!getOption(options, end, kOptMessageType, length, value) || length < 1) return false;
    type = value[0];
    return true;
}

bool DhcpServer::handleDhcpPacket(const uint8_t* eth, const cmn::iphdr* ip, const cmn::udphdr* udp,
                                  uint32_t frameLength, DriverPacket* answer)
{
    VpnInterfaceConfig settings;
    if (!isEnabled(settings)) return false;

    ConstPacketParts request;
    request.eth = eth;
    request.ip = ip;
    request.udp = udp;
    request.dhcp =
        reinterpret_cast<const dhcp_packet*>(reinterpret_cast<const uint8_t*>(udp) + kUdpHeaderSize);
    request.options = reinterpret_cast<const uint8_t*>(request.dhcp) + kOptionsOffset;
    request.end = eth + frameLength;

    // With a 20-byte IP header the headers take kEthHeaderSize + 20 + 8 bytes; a frame no longer
    // than that carries no DHCP data.
    const uint32_t headers = kEthHeaderSize + ipHeaderLength(ip) + kUdpHeaderSize;
    if (frameLength <= headers) return false;
    if (!checkDhcpPacket(request.dhcp, frameLength - headers)) return false;
    if (!processValidPacket(request, frameLength, answer)) return false;

    // Only packets that produced an answer are counted.
    WriteGuard guard(lock_);
    ++handled_;
    return true;
}

bool DhcpServer::processValidPacket(const ConstPacketParts& request, uint32_t frameLength,
                                    DriverPacket* answer)
{
    if (request.dhcp->op != kBootRequest) {
        logErr(kErrDhcpOperation, 0, "Operation set in DHCP packet received on VPN adapter is invalid");
        return false;
    }
    uint8_t type = 0;
    if (!getMessageType(request.options, request.end, type)) {
        logErr(kErrDhcpMessageType, 0, "Unknown message type in DHCP packet received on VPN adapter");
        return false;
    }
    VpnInterfaceConfig settings;
    // Settings and identifier are read together under one lock, so a concurrent enable cannot mix
    // two configurations in one reply.
    uint32_t serverId;
    {
        ReadGuard guard(lock_);
        settings = settings_;
        serverId = serverId_;
    }
    switch (type) {
    case kDhcpDiscover:
        return sendResponse(request, frameLength, answer, true, settings, serverId);
    case kDhcpRequest:
        if (checkRequestedIp(request, settings))
            return sendResponse(request, frameLength, answer, false, settings, serverId);
        return sendNak(request, frameLength, answer, serverId);
    default:
        return false; // RELEASE, INFORM, DECLINE: nothing to answer
    }
}

bool DhcpServer::checkRequestedIp(const ConstPacketParts& request, const VpnInterfaceConfig& settings)
{
    uint32_t requested = request.dhcp->ciaddr;
    uint8_t length = 0;
    const uint8_t* value = nullptr;
    if (getOption(request.options, request.end, kOptRequestedIp, length, value) && length == 4)
        std::memcpy(&requested, value, 4);
    return requested == 0 || requested == settings.ip;
}

bool DhcpServer::preparePacketForResponse(const ConstPacketParts& request, uint32_t, DriverPacket* answer,
                                          PacketParts& parts, int32_t& space)
{
    const uint32_t ipLength = ipHeaderLength(request.ip);
    const uint32_t fixed = kEthHeaderSize + ipLength + kUdpHeaderSize + kOptionsOffset;
    // Signed, so a buffer shorter than the fixed part gives zero or less instead of wrapping
    // around.
    space = static_cast<int32_t>(answer->length) - static_cast<int32_t>(fixed);
    if (space <= 0) {
        logErr(kErrSendBufferTooShort, 0, "Buffer for DHCP packet to be sent on VPN adapter is too short");
        return false;
    }
    // The copy includes the request's IP options and the fixed DHCP fields, so xid, flags and
    // chaddr go back to the client unchanged.
    std::memcpy(answer->frame, request.eth, fixed);
    parts.eth = answer->frame;
    parts.ip = reinterpret_cast<cmn::iphdr*>(answer->frame + kEthHeaderSize);
    parts.udp = reinterpret_cast<cmn::udphdr*>(answer->frame + kEthHeaderSize + ipLength);
    parts.dhcp = reinterpret_cast<dhcp_packet*>(answer->frame + kEthHeaderSize + ipLength + kUdpHeaderSize);
    parts.options = answer->frame + fixed;
    return true;
}

bool DhcpServer::dhoAdd(uint8_t*& cursor, uint8_t* limit, uint8_t code, const void* data, uint8_t length)
{
    // The option and the end byte after it must fit.
    if (cursor + 2 + length + 1 > limit) return false;
    // Writes code, length and value; with a 4-byte value the cursor moves by 6.
    cursor[0] = code;
    cursor[1] = length;
    std::memcpy(cursor + 2, data, length);
    cursor += 2 + length;
    return true;
}

bool DhcpServer::generateOptions(uint8_t* options, int32_t space, uint8_t messageType,
                                 const VpnInterfaceConfig& settings, uint32_t serverId,
                                 const ParameterRequestList& prl, uint8_t*& end)
{
    uint8_t* cursor = options;
    uint8_t* limit = options + space;
    // Lease and renewal times go on the wire in network order.
    const uint32_t lease = htonl(kLeaseSeconds);
    const uint32_t renewal = htonl(kRenewalSeconds);
    // These five options go into every OFFER and ACK; if any of them does not fit, no reply is
    // sent.
    if (!dhoAdd(cursor, limit, kOptMessageType, &messageType, 1)) return false;
    if (!dhoAdd(cursor, limit, kOptServerId, &serverId, 4)) return false;
    if (!dhoAdd(cursor, limit, kOptMask, &settings.mask, 4)) return false;
    if (!dhoAdd(cursor, limit, kOptLease, &lease, 4)) return false;
    if (!dhoAdd(cursor, limit, kOptRenewal, &renewal, 4)) return false;
    // Name servers are sent whether asked for or not, but only when dns1 is set; dns2 is added
    // only when it is non-zero. The domain depends on the name servers being present and on the
    // client asking for it.
    if (settings.dns1 != 0) {
        const uint32_t dns[2] = {settings.dns1, settings.dns2};
        if (!dhoAdd(cursor, limit, kOptDns, dns, settings.dns2 ? 8 : 4)) return false;
        const std::string& suffix = settings.dnsSuffix;
        // Left out when it does not fit: a name server without its domain still serves.
        if (!suffix.empty() && suffix.size() <= 255 && prl.asks(kOptDomain))
            dhoAdd(cursor, limit, kOptDomain, suffix.data(), static_cast<uint8_t>(suffix.size()));
    }
    // WINS servers are sent only when the client lists that option.
    if (settings.wins1 != 0 && prl.asks(kOptWins)) {
        const uint32_t wins[2] = {settings.wins1, settings.wins2};
        if (!dhoAdd(cursor, limit, kOptWins, wins, settings.wins2 ? 8 : 4)) return false;
    }
    *cursor++ = kOptEnd; // dhoAdd kept room for it
    end = cursor;
    return true;
}

void DhcpServer::fillProtoHeaders(const ConstPacketParts& request, PacketParts& parts, uint32_t frameLength,
                                  uint32_t serverId)
{
    const uint32_t ipLength = ipHeaderLength(request.ip);
    // Ethernet: back to the client, from a neighbour address derived from the client's.
    std::memcpy(parts.eth, request.eth + kMacSize, kMacSize);
    std::memcpy(parts.eth + kMacSize, request.eth + kMacSize, kMacSize);
    // The server's MAC is the client's with its last byte plus one; the byte wraps, so 0xFF
    // becomes 0x00.
    parts.eth[2 * kMacSize - 1] = static_cast<uint8_t>(parts.eth[2 * kMacSize - 1] + 1);

    parts.ip->saddr = serverId;
    // A client without an address yet, source 0, is answered by broadcast.
    parts.ip->daddr = request.ip->saddr != 0 ? request.ip->saddr : 0xFFFFFFFFu;
    // frameLength here is the reply's length, not the request's.
    parts.ip->tot_len = htons(static_cast<uint16_t>(frameLength - kEthHeaderSize));
    parts.ip->check = 0;
    parts.ip->check = calcCSumIp(parts.ip, ipLength);

    const uint32_t udpLength = frameLength - kEthHeaderSize - ipLength;
    parts.udp->source = request.udp->dest;
    parts.udp->dest = request.udp->source;
    parts.udp->len = htons(static_cast<uint16_t>(udpLength));
    parts.udp->check = 0;
    uint16_t check = calcCSumTcpUdp(parts.ip->saddr, parts.ip->daddr, kIpProtoUdp, parts.udp, udpLength);
    parts.udp->check = check != 0 ? check : 0xFFFF; // 0 would mean "no checksum"
}

bool DhcpServer::sendResponse(const ConstPacketParts& request, uint32_t frameLength, DriverPacket* answer,
                              bool offer, const VpnInterfaceConfig& settings, uint32_t serverId)
{
    PacketParts parts;
    int32_t space = 0;
    if (!preparePacketForResponse(request, frameLength, answer, parts, space)) return false;

    ParameterRequestList prl;
    const uint8_t* value = nullptr;
    // Without a parameter request list no reply is built, not even an OFFER.
    if (!getOption(request.options, request.end, kOptParameterList, prl.length, value)) {
        ENGINE_DBG("DHCP: unable to generate options, paramter request list not found");
        return false;
    }
    prl.codes = value;

    uint8_t* end = nullptr;
    if (!generateOptions(parts.options, space, offer ? kDhcpOffer : kDhcpAck, settings, serverId, prl, end)) {
        ENGINE_DBG("DHCP: unable to generate options, packet dropped");
        return false;
    }

    // Fields not set here keep the values copied from the request; an ACK also keeps the request's
    // ciaddr.
    parts.dhcp->op = kBootReply;
    parts.dhcp->hops = 0;
    parts.dhcp->secs = 0;
    parts.dhcp->yiaddr = settings.ip;
    parts.dhcp->siaddr = serverId;
    if (offer) parts.dhcp->ciaddr = 0;

    // The reply ends right after its End byte, so its length is measured from the start of the
    // frame.
    const uint32_t answerLength = static_cast<uint32_t>(end - answer->frame);
    fillProtoHeaders(request, parts, answerLength, serverId);
    answer->length = answerLength;
    return true;
}

bool DhcpServer::sendNak(const ConstPacketParts& request, uint32_t frameLength, DriverPacket* answer,
                         uint32_t serverId)
{
    PacketParts parts;
    int32_t space = 0;
    if (!preparePacketForResponse(request, frameLength, answer, parts, space)) return false;
    // Message type takes 3 bytes, server identifier 6 and End 1, which makes up kNakOptionsSize.
    if (space < static_cast<int32_t>(kNakOptionsSize)) {
        ENGINE_DBG("DHCP: unable to generate options, packet dropped");
        return false;
    }
    uint8_t* cursor = parts.options;
    *cursor++ = kOptMessageType;
    *cursor++ = 1;
    *cursor++ = kDhcpNak;
    *cursor++ = kOptServerId;
    *cursor++ = 4;
    std::memcpy(cursor, &serverId, 4);
    cursor += 4;
    *cursor++ = kOptEnd;

    parts.dhcp->op = kBootReply;
    parts.dhcp->hops = 0;
    parts.dhcp->secs = 0;
    parts.dhcp->yiaddr = 0;
    // A NAK offers no address and clears ciaddr.
    parts.dhcp->ciaddr = 0;

    const uint32_t answerLength = static_cast<uint32_t>(cursor - answer->frame);
    fillProtoHeaders(request, parts, answerLength, serverId);
    answer->length = answerLength;
    return true;
}

} // namespace vpncore
