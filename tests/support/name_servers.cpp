#include "name_servers.h"

#include "private_resolv_conf.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace zt::test {

namespace {

// The question's name of a DNS query: labels after the 12-byte header, "?" when malformed.
std::string queryName(const unsigned char* datagram, size_t length)
{
    std::string name;
    // Offset 12 skips the fixed DNS header. Each label is a length byte followed by that many
    // bytes, and the name ends at a zero byte.
    size_t at = 12;
    while (at < length && datagram[at] != 0) {
        const size_t label = datagram[at];
        // A length above 63 is not a plain label, and a label running past the datagram is cut
        // off; both give "?" rather than a partial name.
        if (label > 63 || at + 1 + label > length) return "?";
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(datagram + at + 1), label);
        at += 1 + label;
    }
    // Running out of bytes before the terminating zero also counts as malformed.
    return at < length ? name : "?";
}

} // namespace

NameServers::NameServers()
{
    answering_ = dir_.file("answering.conf");
    writeFile(answering_, "nameserver 127.0.0.1\n");
    runOrFail(ns_.exec({"dnsmasq", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                        "--listen-address=127.0.0.1", "--bind-interfaces", "--user=root", "--group=root",
                        "--pid-file=" + dir_.file("dnsmasq.pid"), "--local=/zt.test/",
                        "--host-record=alpha.zt.test,127.0.0.3"}));
    const NetNamespace::Enter inside(ns_);
    silentSocket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopbackAddress(53);
    address.sin_addr.s_addr = htonl(0x7f000002);
    if (silentSocket_ < 0 || bind(silentSocket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        ADD_FAILURE() << "silent name server: " << std::strerror(errno);
}

NameServers::~NameServers()
{
    if (silentSocket_ >= 0) close(silentSocket_);
}

void NameServers::withAnswering(const std::function<void()>& body)
{
    inSandbox(answering_, body);
}

void NameServers::withSilent(const std::function<void()>& body, const std::string& options)
{
    // A counter gives each call a file of its own, for example silent1.conf then silent2.conf, so
    // the options of one call never overwrite an earlier one's file.
    const std::string path = dir_.file("silent" + std::to_string(++silentFiles_) + ".conf");
    writeFile(path, "nameserver 127.0.0.2\noptions " + options + "\n");
    inSandbox(path, body);
}

int NameServers::takeQueries(int timeoutMs)
{
    return static_cast<int>(takeQueryNames(timeoutMs).size());
}

std::vector<std::string> NameServers::takeQueryNames(int timeoutMs)
{
    std::vector<std::string> names;
    pollfd entry{silentSocket_, POLLIN, 0};
    // On timeout or a poll error nothing is read. After the first datagram, the loop keeps reading
    // with MSG_DONTWAIT until recv fails on an empty queue, so only queries that have already
    // arrived are taken.
    if (poll(&entry, 1, timeoutMs) <= 0) return names;
    unsigned char datagram[512];
    ssize_t length;
    while ((length = recv(silentSocket_, datagram, sizeof datagram, MSG_DONTWAIT)) >= 0)
        names.push_back(queryName(datagram, static_cast<size_t>(length)));
    return names;
}

void NameServers::inSandbox(const std::string& resolvConf, const std::function<void()>& body)
{
    // A fresh thread is needed because PrivateResolvConf unshares the calling thread's mount
    // namespace. The join keeps the by-reference captures alive, and when the setup fails the body
    // is skipped with a test failure.
    std::thread([&] {
        const PrivateResolvConf privateResolvConf(resolvConf);
        if (!privateResolvConf.ok()) {
            ADD_FAILURE() << privateResolvConf.error();
            return;
        }
        const NetNamespace::Enter inside(ns_);
        body();
    }).join();
}

} // namespace zt::test
