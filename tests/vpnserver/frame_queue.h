// Batches of decrypted frames on their way from the tunnel receiver to the TAP writer: a fixed
// pool of batches circulates between a free list and a FIFO of filled ones, so frames keep
// their order and the two threads meet once per batch, not once per frame. One producer, one
// consumer.
#pragma once

#include "core/engine/driver_packet.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace vpnserver {

struct FrameBatch {
    static constexpr unsigned kSize = 64;
    vpncore::DriverPacket frames[kSize];
    unsigned count = 0;
};

class FrameQueue {
public:
    explicit FrameQueue(unsigned batches = 8);

    // A free batch (count 0); waits while all are in use. Null once stopped.
    FrameBatch* acquire();
    // Hands a filled batch to the consumer; an empty one goes straight back to the pool.
    void push(FrameBatch* batch);
    // The oldest filled batch; waits while there is none. Null once stopped and drained.
    FrameBatch* pop();
    // Returns a consumed batch to the pool.
    void release(FrameBatch* batch);
    // Wakes both sides for good.
    void stop();

private:
    std::mutex lock_;
    std::condition_variable freed_;
    std::condition_variable filled_;
    std::vector<std::unique_ptr<FrameBatch>> storage_;
    std::vector<FrameBatch*> free_;
    std::deque<FrameBatch*> ready_;
    bool stopped_ = false;
};

} // namespace vpnserver
