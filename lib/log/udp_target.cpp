/*
 * Resolves a stream's host lazily to an IPv4 address and sends datagrams to it with a fixed number
 * of attempts. The resolved flag and address are the only state that changes after construction,
 * and send() resolves first, so callers need no set order of calls.
 */
#include "log/udp_target.h"

#include "utils/net/url.h"

#include <arpa/inet.h>

namespace zanto::log {

namespace {

constexpr int SEND_ATTEMPTS = 3;

} // namespace

UdpTarget::UdpTarget(std::string host, unsigned port) : hostName(std::move(host)), destinationPort(port) {}

bool UdpTarget::resolve()
{
    // Once an address is found it is kept; a name whose address changes later is not looked up
    // again.
    if (resolved) return true;
    if (hostName.empty()) {
        resolvedAddress = zanto::utils::Inet4Address();
        resolved = true;
        return true;
    }
    try {
        resolvedAddress = zanto::utils::Inet4Address::getByName(hostName);
        resolved = true;
    } catch (const zanto::utils::CantResolveException&) {
        resolved = false;
    }
    return resolved;
}

uint32_t UdpTarget::address() const
{
    return resolved ? ntohl(resolvedAddress.getAddressNet()) : 0;
}

bool UdpTarget::send(zanto::utils::UdpSocket& socket, const void* data, size_t length)
{
    if (!resolve()) return false;
    const int sent =
        socket.sendTo(resolvedAddress, static_cast<int>(destinationPort), data, length, SEND_ATTEMPTS);
    // A negative result or fewer bytes than asked, e.g. 10 of 12, counts as failure.
    return sent >= 0 && static_cast<size_t>(sent) == length;
}

unsigned portOrDefault(const zanto::utils::Url& url, unsigned defaultPort)
{
    // Only an empty port part selects the default.
    return url.getPort().empty() ? defaultPort : url.getPortNumber();
}

} // namespace zanto::log
