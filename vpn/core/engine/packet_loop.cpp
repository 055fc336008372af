/*
 * Runs the reader thread's batched read loop and the send side's pool and queue. The reader only
 * touches batch_, while pool_ and queue_ change under lock_. Every buffer lives in buffers_ until
 * the loop is destroyed.
 */
#include "core/engine/packet_loop.h"

#include "core/cmn/exception.h"
#include "core/engine/log_macros.h"
#include "core/engine/vpn_driver.h"
#include "utils/sys/format_error.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vpncore {

// With the defaults, failed reads pause 10, 20, 40 and so on up to 640 ms, then 1000 ms, because
// 1280 is clamped to the maximum.
PacketLoop::PacketLoop(VpnDriver& device, IDriverPacketConsumer* consumer)
    : PacketLoop(device, consumer, kFirstRetryPauseMs, kMaxRetryPauseMs)
{
}

// The first and the largest pause are equal, so the pause never grows.
PacketLoop::PacketLoop(VpnDriver& device, IDriverPacketConsumer* consumer,
                       std::chrono::milliseconds retryPause)
    : PacketLoop(device, consumer, static_cast<long>(retryPause.count()),
                 static_cast<long>(retryPause.count()))
{
}

PacketLoop::PacketLoop(VpnDriver& device, IDriverPacketConsumer* consumer, long firstRetryPauseMs,
                       long maxRetryPauseMs)
    : device_(device), consumer_(consumer), firstRetryPauseMs_(firstRetryPauseMs),
      maxRetryPauseMs_(maxRetryPauseMs)
{
    batch_.reserve(kBatchSize);
    for (unsigned i = 0; i < kBatchSize; ++i)
        batch_.push_back(makePacket());
    pool_.reserve(kInitialPool);
    for (unsigned i = 0; i < kInitialPool; ++i)
        pool_.push_back(makePacket());
    queue_.reserve(kSendQueueSize);
    // The thread starts last, so the reader only ever sees a complete batch_.
    if (!startReaderThread()) throw cmn::Exception("unable to start reader thread");
}

PacketLoop::~PacketLoop()
{
    // The reader is stopped first, so it is no longer running when the last queued frames are
    // written.
    stopReaderThread();
    {
        WriteGuard guard(lock_);
        sendQueuedPackets();
    }
}

DriverPacket* PacketLoop::makePacket()
{
    // Not value-initialised: the 8 KB frame is written before it is read.
    buffers_.push_back(std::make_unique_for_overwrite<DriverPacket>());
    DriverPacket* packet = buffers_.back().get();
    // kFrameSpace tells the device the full room the frame has.
    packet->length = kFrameSpace;
    return packet;
}

bool PacketLoop::startReaderThread()
{
    return thread_.start(&PacketLoop::readerThread, this);
}

void PacketLoop::stopReaderThread()
{
    // The stop both cancels a blocked device read and ends a retry pause waiting in timedwait.
    thread_.stop([this] {
        device_.cancel_pending_read();
        stopEvent_.signal();
    });
}

void PacketLoop::readerThread(void* self)
{
    static_cast<PacketLoop*>(self)->readerLoop();
}

void PacketLoop::readerLoop()
{
    long pause = firstRetryPauseMs_;
    bool failing = false;
    while (!thread_.stopRequested()) {
        // Each pass resets the lengths, because the previous read overwrote them with frame
        // lengths.
        for (DriverPacket* p : batch_)
            p->length = kFrameSpace;
        uint32_t count = kBatchSize;
        int result = device_.read(asDevicePackets(batch_.data()), &count);
        // A read cut short by the stop is neither treated as a failure nor are its frames
        // delivered.
        if (thread_.stopRequested()) break;
        if (result < 0) {
            // A device that fails for good would turn an immediate retry into a busy loop.
            if (!failing) {
                logErr(kErrDeviceBase, errno, "PacketLoop: reading from the VPN adapter failed, retrying");
                failing = true;
            }
            stopEvent_.timedwait(pause);
            pause = std::min(pause * 2, maxRetryPauseMs_);
            continue;
        }
        if (failing) {
            logDbg("PacketLoop: reading from the VPN adapter works again");
            failing = false;
            pause = firstRetryPauseMs_;
        }
        // The count is clamped so the loop never indexes past the 32 batch buffers, whatever the
        // device reports.
        count = std::min<uint32_t>(count, kBatchSize);
        for (uint32_t i = 0; i < count; ++i) {
            DriverPacket* p = batch_[i];
            if (p->length > kFrameSpace) continue; // a device that overstates a length is not trusted
            consumer_->driverPacketReceived(p);
        }
        if (count > 0) consumer_->adapterBatchCommit();
    }
}

DriverPacket* PacketLoop::acquirePacketForSend()
{
    WriteGuard guard(lock_);
    // A buffer made here later joins the pool, so the pool stays larger: 256 taken plus one more
    // gives 257 once all are released.
    if (pool_.empty()) return makePacket();
    DriverPacket* packet = pool_.back();
    pool_.pop_back();
    return packet;
}

void PacketLoop::queuePacketForSend(DriverPacket* packet)
{
    WriteGuard guard(lock_);
    // The full queue is flushed before the append, so it never holds more than 128 packets. The
    // 129th packet starts a new queue.
    if (queue_.size() >= kSendQueueSize) sendQueuedPackets();
    queue_.push_back(packet);
}

void PacketLoop::sendQueuedPackets()
{
    WriteGuard guard(lock_);
    if (queue_.empty()) return;
    if (device_.write(asDevicePackets(queue_.data()), static_cast<uint32_t>(queue_.size())) < 0) {
        // errno is saved before logging and formatting can change it.
        const int error = errno;
        logErr(kErrAdapterWrite, error, "Unable to send packet(s) to driver - write failed: %s",
               zanto::tiny::FormatError::formatErrorFromErrorCode(error).c_str());
    }
    for (DriverPacket* p : queue_)
        returnToPool(p);
    queue_.clear();
}

void PacketLoop::releasePacketWithoutSending(DriverPacket* packet)
{
    WriteGuard guard(lock_);
    returnToPool(packet);
}

void PacketLoop::returnToPool(DriverPacket* packet)
{
    // Resetting the length keeps the promise that acquirePacketForSend returns length kFrameSpace.
    packet->length = kFrameSpace;
    pool_.push_back(packet);
}

size_t PacketLoop::poolSize()
{
    ReadGuard guard(lock_);
    return pool_.size();
}

} // namespace vpncore
