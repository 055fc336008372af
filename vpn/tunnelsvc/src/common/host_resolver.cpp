// A name is looked up by one c-ares channel of its own, made for the call and destroyed at its
// end, so nothing of a lookup that was given up lives on: 1. numeric forms, 2. the query,
// 3. poll on the channel's sockets and the stop signal until the answer, the deadline or the
// stop, letting c-ares handle what is ready and its own re-sends.
#include "host_resolver.h"

#include "result_codes.h"
#include "utils/net/inet_address.h"

#include <ares.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <vector>

namespace vpn {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

enum class Numeric { Address, Refused, Name };

// Dotted quads as the system reads them strictly (leading zeros are refused, never taken as
// octal), the other numeric forms (127.1, 0x7f000001) as getaddrinfo reads them; no name server
// is asked for either.
Numeric numericAddress(const std::string& host, uint32_t& address)
{
    if (zanto::utils::Inet4Address::hostIsIp(host)) {
        in_addr parsed{};
        if (inet_pton(AF_INET, host.c_str(), &parsed) != 1) return Numeric::Refused;
        address = parsed.s_addr;
        return Numeric::Address;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return Numeric::Name;
    const bool found = list != nullptr;
    if (found) address = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(list);
    return found ? Numeric::Address : Numeric::Name;
}

bool libraryReady()
{
    static std::once_flag once;
    static int state = ARES_ENOTINITIALIZED;
    std::call_once(once, [] { state = ares_library_init(ARES_LIB_INIT_ALL); });
    return state == ARES_SUCCESS;
}

// What the query's callback leaves; it runs on the caller's thread, inside a c-ares call.
struct Lookup {
    bool done = false;
    bool found = false;
    uint32_t address = 0; // network order
};

void onAddresses(void* context, int status, int, ares_addrinfo* result)
{
    auto* lookup = static_cast<Lookup*>(context);
    lookup->done = true;
    if (result == nullptr) return;
    for (const ares_addrinfo_node* node = result->nodes; status == ARES_SUCCESS && node != nullptr;
         node = node->ai_next) {
        if (node->ai_family != AF_INET) continue;
        lookup->address = reinterpret_cast<const sockaddr_in*>(node->ai_addr)->sin_addr.s_addr;
        lookup->found = true;
        break;
    }
    ares_freeaddrinfo(result);
}

// The resolver's sockets do not pass to the programs that the process starts.
int closeOnExec(ares_socket_t fd, int, void*)
{
    const int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0 ? ARES_SUCCESS : -1;
}

struct ChannelDeleter {
    // Ends what is pending: its callback runs once more, with ARES_EDESTRUCTION.
    void operator()(ares_channel channel) const { ares_destroy(channel); }
};
using Channel = std::unique_ptr<std::remove_pointer_t<ares_channel>, ChannelDeleter>;

timeval toTimeval(milliseconds span)
{
    return {static_cast<time_t>(span.count() / 1000), static_cast<suseconds_t>(span.count() % 1000 * 1000)};
}

int waitForAnswer(ares_channel channel, const Lookup& lookup, steady_clock::time_point deadline,
                  const StopSignal& stop, milliseconds stopCheck)
{
    std::vector<pollfd> entries;
    while (!lookup.done) {
        if (stop.requested()) return result::kAborted;
        const auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
        if (left <= milliseconds::zero()) return result::kTimeout;

        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        const int wanted = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
        entries.clear();
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(wanted, i)) events |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(wanted, i)) events |= POLLOUT;
            if (events != 0) entries.push_back({sockets[i], events, 0});
        }
        entries.push_back({stop.fd(), POLLIN, 0});
        timeval most = toTimeval(std::min(left, stopCheck));
        timeval next{};
        const timeval* wait = ares_timeout(channel, &most, &next);
        const auto waitMs = static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
        const int ready = poll(entries.data(), entries.size(), waitMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return result::kNetworkError;
        }
        for (size_t i = 0; i + 1 < entries.size(); ++i) {
            const bool readable = (entries[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
            const bool writable = (entries[i].revents & POLLOUT) != 0;
            if (readable || writable)
                ares_process_fd(channel, readable ? entries[i].fd : ARES_SOCKET_BAD,
                                writable ? entries[i].fd : ARES_SOCKET_BAD);
        }
        // Queries whose time is up go to the next server or fail.
        ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
    return result::kSuccess;
}

} // namespace

int resolveIPv4(const std::string& host, steady_clock::time_point deadline, const StopSignal& stop,
                milliseconds stopCheck, uint32_t& address)
{
    if (host.empty()) return result::kResolveFailed;
    switch (numericAddress(host, address)) {
    case Numeric::Address:
        return result::kSuccess;
    case Numeric::Refused:
        return result::kResolveFailed;
    case Numeric::Name:
        break;
    }
    if (!libraryReady()) return result::kResolveFailed;

    Lookup lookup; // outlives the channel, whose end reports to it
    ares_channel made = nullptr;
    if (ares_init(&made) != ARES_SUCCESS) return result::kResolveFailed;
    const Channel channel(made);
    ares_set_socket_callback(made, closeOnExec, nullptr);
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_INET;
    ares_getaddrinfo(made, host.c_str(), nullptr, &hints, onAddresses, &lookup);

    const int waited = waitForAnswer(made, lookup, deadline, stop, stopCheck);
    if (waited != result::kSuccess) return waited;
    // An answer of the broadcast address names no host.
    if (!lookup.found || lookup.address == INADDR_NONE) return result::kResolveFailed;
    address = lookup.address;
    return result::kSuccess;
}

} // namespace vpn
