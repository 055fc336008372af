#include "tunnelsvc/src/vpn/client_test_server.h"

#include "test_pki.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vpn::test {

void ServerPeer::sendRaw(const std::vector<std::uint8_t>& bytes)
{
    if (!bytes.empty() && SSL_write(tls_, bytes.data(), static_cast<int>(bytes.size())) <= 0)
        ADD_FAILURE() << "server write failed";
}

void ServerPeer::send(std::uint8_t type, const std::vector<std::uint8_t>& payload)
{
    const std::size_t length = payload.size() + 4;
    std::vector<std::uint8_t> frame{'Z', static_cast<std::uint8_t>(length & 0xFF),
                                    static_cast<std::uint8_t>(length >> 8), type};
    frame.insert(frame.end(), payload.begin(), payload.end());
    sendRaw(frame);
}

bool ServerPeer::readExactly(std::uint8_t* out, std::size_t length)
{
    std::size_t done = 0;
    while (done < length) {
        const int got = SSL_read(tls_, out + done, static_cast<int>(length - done));
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

bool ServerPeer::receive(Frame& frame)
{
    std::uint8_t head[4];
    if (!readExactly(head, 4)) return false;
    EXPECT_EQ(head[0], 'Z');
    const std::size_t length = head[1] | (head[2] << 8);
    if (length < 5) return false;
    frame.type = head[3];
    frame.payload.resize(length - 4);
    return readExactly(frame.payload.data(), frame.payload.size());
}

Frame ServerPeer::expect(std::uint8_t type)
{
    Frame frame;
    if (!receive(frame))
        ADD_FAILURE() << "connection ended while waiting for message " << int(type);
    else
        EXPECT_EQ(frame.type, type);
    return frame;
}

std::vector<Frame> ServerPeer::drainUntilClosed()
{
    std::vector<Frame> frames;
    Frame frame;
    while (receive(frame))
        frames.push_back(frame);
    return frames;
}

ScriptedServer::ScriptedServer(Script script)
{
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listenFd_, 4) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ADD_FAILURE() << "cannot listen";
        return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, script] { run(script); });
}

ScriptedServer::~ScriptedServer()
{
    join();
    if (listenFd_ >= 0) ::close(listenFd_);
}

void ScriptedServer::join()
{
    if (thread_.joinable()) thread_.join();
}

void ScriptedServer::run(Script script)
{
    pollfd ready{listenFd_, POLLIN, 0};
    if (::poll(&ready, 1, 20000) != 1) {
        ADD_FAILURE() << "no client connected";
        return;
    }
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    timeval timeout{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const zt::test::TestPki& pki = zt::test::testPki();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, pki.serverCert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, pki.serverKey.c_str(), SSL_FILETYPE_PEM);
    SSL* tls = SSL_new(ctx);
    SSL_set_fd(tls, fd);
    if (SSL_accept(tls) == 1) {
        ServerPeer peer(tls, fd);
        script(peer);
        SSL_shutdown(tls);
    }
    SSL_free(tls);
    SSL_CTX_free(ctx);
    ::close(fd);
}

} // namespace vpn::test
