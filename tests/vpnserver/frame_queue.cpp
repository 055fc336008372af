/*
 * Circulates a fixed pool of batches: acquire takes one off the free list, push appends it to the
 * ready FIFO, pop gives the consumer the oldest, and release returns it to the free list. One
 * mutex guards both lists and stopped_; freed_ wakes a waiting producer, filled_ a waiting
 * consumer.
 */
#include "frame_queue.h"

namespace vpnserver {

FrameQueue::FrameQueue(unsigned batches)
{
    for (unsigned i = 0; i < batches; ++i) {
        storage_.push_back(std::make_unique<FrameBatch>());
        free_.push_back(storage_.back().get());
    }
}

FrameBatch* FrameQueue::acquire()
{
    std::unique_lock guard(lock_);
    freed_.wait(guard, [this] { return stopped_ || !free_.empty(); });
    if (stopped_) return nullptr;
    FrameBatch* batch = free_.back();
    free_.pop_back();
    batch->count = 0;
    return batch;
}

void FrameQueue::push(FrameBatch* batch)
{
    if (batch->count == 0) {
        release(batch);
        return;
    }
    {
        std::lock_guard guard(lock_);
        ready_.push_back(batch);
    }
    filled_.notify_one();
}

FrameBatch* FrameQueue::pop()
{
    std::unique_lock guard(lock_);
    filled_.wait(guard, [this] { return stopped_ || !ready_.empty(); });
    // Tests ready_, not stopped_: after stop, filled batches still come out in order until none
    // are left, while acquire gives null at once.
    if (ready_.empty()) return nullptr;
    FrameBatch* batch = ready_.front();
    ready_.pop_front();
    return batch;
}

void FrameQueue::release(FrameBatch* batch)
{
    {
        std::lock_guard guard(lock_);
        free_.push_back(batch);
    }
    freed_.notify_one();
}

void FrameQueue::stop()
{
    {
        std::lock_guard guard(lock_);
        stopped_ = true;
    }
    freed_.notify_all();
    filled_.notify_all();
}

} // namespace vpnserver
