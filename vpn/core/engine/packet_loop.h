// The engine's side of the virtual adapter. The thread "vpncore::reader" reads frames from the
// device in batches of up to 32 and hands each to the engine; every other path that writes to
// the adapter takes a buffer from the pool, fills it, queues it and flushes the queue to the
// device in one batched write. The queue holds several receive batches' worth of frames, so that
// the adapter can merge a long run of TCP segments into one write. Owned by the engine.
//
// Reader pass: 1. offer the 32 batch buffers to the device; 2. hand each frame read to the
// consumer, which finishes with it before returning (the batch is reused); 3. tell the consumer
// the batch ended, so it sends what the frames made in one go. A device that keeps
// failing is retried with a growing pause instead of a busy loop.
#pragma once

#include "core/cmn/engine_thread.h"
#include "core/engine/driver_packet.h"
#include "core/engine/engine_locks.h"
#include "utils/thread/zevent.h"

#include <chrono>
#include <memory>
#include <vector>

namespace vpncore {

class VpnDriver;

// Receives the frames read from the adapter (the engine implements it).
class IDriverPacketConsumer {
public:
    virtual void driverPacketReceived(DriverPacket* packet) = 0;
    // After the frames of one device read: what they made may be sent now.
    virtual void adapterBatchCommit() {}
    virtual ~IDriverPacketConsumer() = default;
};

class PacketLoop {
public:
    static constexpr unsigned kBatchSize = 32;
    // Frames queued for the adapter before a full queue is written.
    static constexpr unsigned kSendQueueSize = 128;
    static constexpr unsigned kInitialPool = 256;

    // The pause after a failed device read: doubles from the first to the last while reads fail.
    static constexpr long kFirstRetryPauseMs = 10;
    static constexpr long kMaxRetryPauseMs = 1000;

    // Starts the reader thread; throws cmn::Exception "unable to start reader thread".
    PacketLoop(VpnDriver& device, IDriverPacketConsumer* consumer);
    // Test seam: as above, with every pause after a failed read retryPause long, so that a pause
    // which misses the stop costs seconds.
    PacketLoop(VpnDriver& device, IDriverPacketConsumer* consumer, std::chrono::milliseconds retryPause);
    ~PacketLoop();
    PacketLoop(const PacketLoop&) = delete;
    PacketLoop& operator=(const PacketLoop&) = delete;

    bool startReaderThread();
    void stopReaderThread();

    // A free packet with length kFrameSpace; never null (the pool grows when it runs dry).
    DriverPacket* acquirePacketForSend();
    // Appends a filled packet to the send queue, flushing a full queue first.
    void queuePacketForSend(DriverPacket* packet);
    // Writes the queue to the device in one call; the packets return to the pool either way.
    void sendQueuedPackets();
    void releasePacketWithoutSending(DriverPacket* packet);

    // Free packets in the pool; for tests.
    size_t poolSize();

private:
    PacketLoop(VpnDriver& device, IDriverPacketConsumer* consumer, long firstRetryPauseMs,
               long maxRetryPauseMs);
    static void readerThread(void* self);
    void readerLoop();
    void returnToPool(DriverPacket* packet); // loop lock held
    DriverPacket* makePacket();              // loop lock held, or during construction

    RVRwMutex lock_;
    VpnDriver& device_;
    // Every buffer ever made is owned here and lives as long as the loop; the other lists,
    // and the callers between acquire and queue or release, only borrow them.
    std::vector<std::unique_ptr<DriverPacket>> buffers_;
    std::vector<DriverPacket*> batch_;
    std::vector<DriverPacket*> pool_;
    std::vector<DriverPacket*> queue_;
    IDriverPacketConsumer* consumer_;
    const long firstRetryPauseMs_;
    const long maxRetryPauseMs_;
    zanto::tiny::ZEvent stopEvent_; // cuts the pause after a failed read short
    EngineThread thread_{"PacketLoop", "reader"};
};

} // namespace vpncore
