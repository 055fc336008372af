/*
 * Maps each bound (address, port) to a shared UdpSocket with a reference count, and runs the
 * receiver thread that polls all of them along with the event socket. getSocket and releaseSocket
 * only change the map and the counts under the write lock. Deletion happens in the receiver loop,
 * where the poll set is rebuilt, so a descriptor is never closed while that thread may still read
 * it. Each ready socket is drained in batches handed to the consumer, and a pass that read
 * anything ends with one commit.
 */
#include "core/engine/udp_socket_list.h"

#include "core/engine/log_macros.h"
#include "core/engine/tunnel_protocol.h"

#include <arpa/inet.h>

#include <algorithm>

namespace vpncore {

UdpSocketList::UdpSocketList(IUdpPacketConsumer* consumer)
    : UdpSocketList(consumer, std::chrono::milliseconds(kReceiverWaitMs))
{
}

UdpSocketList::UdpSocketList(IUdpPacketConsumer* consumer, std::chrono::milliseconds receiverWait)
    : consumer_(consumer), receiverWaitMs_(static_cast<int>(receiverWait.count())),
      batch_(std::make_unique<net::UdpReceiveBatch>(kReceiveBufferSize))
{
    // The event socket must exist before the thread starts, because the loop polls it and
    // stopReceiverThread signals it.
    eventSock_.reset(EventSock::create());
    if (!eventSock_) throw cmn::Exception("unable to create event socket");
    if (!startReceiverThread()) {
        eventSock_.reset();
        throw cmn::Exception("unable to start receiver thread");
    }
}

UdpSocketList::~UdpSocketList()
{
    // The thread is stopped first, so no pass is running while the event socket is freed and the
    // unreferenced sockets are deleted.
    stopReceiverThread();
    eventSock_.reset();
    WriteGuard guard(lock_);
    deleteUnreferencedSockets();
}

bool UdpSocketList::startReceiverThread()
{
    return thread_.start(&UdpSocketList::receiverThread, this);
}

void UdpSocketList::stopReceiverThread()
{
    thread_.stop([this] { eventSock_->signal(); });
}

UdpSocket* UdpSocketList::getSocket(uint32_t address, uint16_t port)
{
    WriteGuard guard(lock_);
    // Port 0 skips the lookup, so each such request binds its own socket with a port the kernel
    // picks.
    if (port != 0) {
        auto it = sockets_.find({address, port});
        if (it != sockets_.end()) {
            ++it->second->refCount_;
            return it->second;
        }
    }
    UdpSocket* socket = UdpSocket::create(address, port);
    if (!socket) return nullptr;
    // The key is the address and port read back after binding. For example, getSocket(lo, 0) binds
    // 40000 and is stored under (lo, 40000), so a later getSocket(lo, 40000) returns it with
    // refCount_ 2.
    sockets_[{socket->localAddress(), socket->localPort()}] = socket;
    eventSock_->signal(); // the receiver's next wait must include the new socket
    return socket;
}

void UdpSocketList::releaseSocket(UdpSocket* socket)
{
    if (!socket) return;
    WriteGuard guard(lock_);
    // The count stops at zero. A socket at zero stays open and in the map until the receiver's
    // next pass.
    if (socket->refCount_ > 0) --socket->refCount_;
}

void UdpSocketList::setInboundPort(uint16_t port)
{
    WriteGuard guard(lock_);
    inboundPort_ = port;
}

uint16_t UdpSocketList::inboundPort()
{
    ReadGuard guard(lock_);
    return inboundPort_;
}

size_t UdpSocketList::socketCount()
{
    ReadGuard guard(lock_);
    return sockets_.size();
}

uint32_t UdpSocketList::referenceCount(uint32_t address, uint16_t port)
{
    ReadGuard guard(lock_);
    auto it = sockets_.find({address, port});
    return it == sockets_.end() ? 0 : it->second->refCount_;
}

void UdpSocketList::deleteUnreferencedSockets()
{
    for (auto it = sockets_.begin(); it != sockets_.end();) {
        if (it->second->refCount_ == 0) {
            delete it->second; // closes it
            it = sockets_.erase(it);
        } else {
            ++it;
        }
    }
}

void UdpSocketList::addSocketsToSelect(SelectSocksList& set)
{
    for (const auto& entry : sockets_)
        set.addReadSocket(entry.second->fd());
}

void UdpSocketList::receiverThread(void* self)
{
    static_cast<UdpSocketList*>(self)->receiverLoop();
}

void UdpSocketList::receiverLoop()
{
    SelectSocksList set;
    std::vector<int> ready;
    while (!thread_.stopRequested()) {
        set.clearAll();
        {
            // This takes the write lock, not the read lock, because deleting sockets changes the
            // map.
            WriteGuard guard(lock_);
            deleteUnreferencedSockets();
            addSocketsToSelect(set);
        }
        const int eventFd = eventSock_->eventFd();
        set.addReadSocket(eventFd);

        // Waits at most receiverWaitMs_; a signal from getSocket or stopReceiverThread ends the
        // wait early.
        set.select(receiverWaitMs_);
        eventSock_->cleanEventSock();
        // Stop is checked again after the wait, so a stop request does not start another round of
        // reads.
        if (thread_.stopRequested()) break;

        // Sockets are deleted only by this thread, so the descriptors stay open without the lock.
        ready.clear();
        for (int fd : set.added())
            if (fd != eventFd && set.checkRead(fd)) ready.push_back(fd);
        // Ready sockets are read in ascending descriptor order.
        std::sort(ready.begin(), ready.end());
        for (int fd : ready)
            readData(fd);
        // The consumer gets a single commit for all sockets read in the pass, and none after a
        // pass that only woke up.
        if (!ready.empty()) consumer_->udpPacketCommit();
    }
}

void UdpSocketList::readData(int fd)
{
    for (;;) {
        const unsigned count = batch_->receive(fd);
        if (count == 0) return;
        consumer_->udpBatchReceived(*batch_);
        // A batch that filled every buffer may have left datagrams waiting, so another receive
        // follows. A shorter batch means the socket is empty.
        if (count < net::UdpReceiveBatch::kBuffers) return; // drained
    }
}

bool wholeDatagram(const net::UdpDatagram& datagram)
{
    // The receive batch marks a datagram truncated when it did not fit its buffer of
    // kReceiveBufferSize bytes.
    if (!datagram.truncated) return true;
    LOG_DBG_LIMITED("Invalid VPN packet from %d.%d.%d.%d:%d, longer than %d bytes", IP_ARGS(datagram.sourceIp),
                    ntohs(datagram.sourcePort), (int)kReceiveBufferSize);
    return false;
}

void IUdpPacketConsumer::udpBatchReceived(const net::UdpReceiveBatch& batch)
{
    // Datagrams come in the order they were received. Truncated ones are skipped, and the rest
    // still reach udpPacketReceived.
    batch.forEach([this](const net::UdpDatagram& d) {
        if (wholeDatagram(d)) udpPacketReceived(d.data, d.length, d.sourceIp, d.sourcePort);
    });
}

} // namespace vpncore
