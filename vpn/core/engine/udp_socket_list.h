// The tunnels' UDP sockets, shared by local address and port, and the thread
// "vpncore::receiver" that waits on all of them and hands every datagram to the engine.
//
// Receiver pass: 1. rebuild the descriptor set under the list lock, deleting sockets whose
// last tunnel let go; 2. wait (at most 10 s, or until the event socket wakes it); 3. drain
// every readable socket, a batch of buffers per system call handed to the consumer, which takes
// each datagram (a buffer the kernel coalesced is cut back into its datagrams first, and one cut
// short is logged and skipped); 4. tell the consumer that the pass ended, so it flushes the
// adapter queue once.
#pragma once

#include "core/cmn/engine_thread.h"
#include "core/engine/engine_locks.h"
#include "core/engine/udp_socket.h"
#include "utils/sys/select_socks.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace vpncore {

// Receives the datagrams of the receiver thread (the engine implements it).
class IUdpPacketConsumer {
public:
    // One datagram; source address and port in network order.
    virtual void udpPacketReceived(const uint8_t* data, size_t length, uint32_t sourceIp,
                                   uint16_t sourcePort) = 0;
    // The datagrams of one receive system call, in order. By default each whole one goes to
    // udpPacketReceived; an engine overrides it to take its lock once for the batch.
    virtual void udpBatchReceived(const net::UdpReceiveBatch& batch);
    // After every pass over the ready sockets.
    virtual void udpPacketCommit() = 0;
    virtual ~IUdpPacketConsumer() = default;
};

// A poll set that remembers which descriptors were added, to walk them after a wait.
class SelectSocksList : public zanto::tiny::SelectSocks {
public:
    ~SelectSocksList() override = default;
    void addReadSocket(int fd)
    {
        addRead(fd);
        added_.push_back(fd);
    }
    const std::vector<int>& added() const { return added_; }
    void clearAll()
    {
        reset();
        added_.clear();
    }

private:
    std::vector<int> added_;
};

// False, after a rate-limited debug line, for a datagram the receive cut short: longer than
// any datagram a peer builds.
bool wholeDatagram(const net::UdpDatagram& datagram);

class UdpSocketList {
public:
    // Starts the receiver thread; throws cmn::Exception when it or the event socket cannot be made.
    explicit UdpSocketList(IUdpPacketConsumer* consumer);
    // Test seam: as above, with every wait of the receiver receiverWait long, so that a wait
    // which misses the stop costs seconds.
    UdpSocketList(IUdpPacketConsumer* consumer, std::chrono::milliseconds receiverWait);
    ~UdpSocketList();
    UdpSocketList(const UdpSocketList&) = delete;
    UdpSocketList& operator=(const UdpSocketList&) = delete;

    // The socket bound to (address, port) with one more reference, opened on first use; a
    // request for port 0 always opens a socket of its own. Null when it cannot be opened.
    UdpSocket* getSocket(uint32_t address, uint16_t port);
    // Drops one reference; the receiver's next pass closes a socket nobody holds.
    void releaseSocket(UdpSocket* socket);

    void setInboundPort(uint16_t port);
    uint16_t inboundPort();

    bool startReceiverThread();
    void stopReceiverThread();
    void release() { stopReceiverThread(); }

    // Receives and hands over every datagram waiting on fd.
    void readData(int fd);

    // Number of open sockets and the references of the one bound to (address, port); for tests.
    size_t socketCount();
    uint32_t referenceCount(uint32_t address, uint16_t port);

private:
    using Key = std::pair<uint32_t, uint16_t>;

    static void receiverThread(void* self);
    void receiverLoop();
    void deleteUnreferencedSockets();              // list lock held
    void addSocketsToSelect(SelectSocksList& set); // list lock held

    RVRwMutex lock_;
    uint16_t inboundPort_ = 0;
    std::map<Key, UdpSocket*> sockets_;
    IUdpPacketConsumer* consumer_;
    const int receiverWaitMs_;
    std::unique_ptr<EventSock> eventSock_;
    EngineThread thread_{"UdpSocketList", "receiver"};

    // Receive batch of the receiver thread, allocated once.
    std::unique_ptr<net::UdpReceiveBatch> batch_;
};

} // namespace vpncore
