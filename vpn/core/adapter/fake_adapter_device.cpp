/*
 * Implements the test adapter over one State shared with the test and guarded by its mutex. inject
 * and cancel change that state and notify the condition variable that read waits on, and write
 * records each batch and notifies as well, so a test can wait on the same variable for the
 * engine's output. The failure flags make open and write fail the way the real device does: errno
 * is set and a line goes through the ZVpnApi hooks.
 */
#include "core/adapter/fake_adapter_device.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vpnapi {

void FakeAdapterDevice::inject(const std::vector<std::uint8_t>& frame)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->inbound.push_back(frame);
    state_->changed.notify_all();
}

int FakeAdapterDevice::open(ZVpnApi& log, std::uint32_t& ifIndex)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->failOpen) {
        errno = ENODEV;
        log.logErr(errno, "Couldn't open VPN device.");
        return -1;
    }
    state_->open = true;
    ifIndex = state_->ifIndex;
    return 1000; // stands for a descriptor
}

void FakeAdapterDevice::close()
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->open = false;
}

int FakeAdapterDevice::info(DeviceInfo& info)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    info = state_->info;
    return 0;
}

int FakeAdapterDevice::cancel()
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->cancelPending = true;
    state_->changed.notify_all();
    return 0;
}

int FakeAdapterDevice::read(ZVpnApi&, Packet* const* packets, std::uint32_t& count)
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    // Counted and announced before waiting, so a test can wait until a reader is really blocked
    // before it injects a frame or cancels.
    ++state_->readsWaiting;
    state_->changed.notify_all();
    state_->changed.wait(lock, [&] { return state_->cancelPending || !state_->inbound.empty(); });
    --state_->readsWaiting;
    const std::uint32_t capacity = count;
    count = 0;
    // A cancel wins over queued frames: the read returns 0 with count 0 and clears the flag, so
    // one cancel wakes one read, and the frames stay queued for the next read.
    if (state_->cancelPending) {
        state_->cancelPending = false;
        return 0;
    }
    while (count < capacity && !state_->inbound.empty()) {
        const std::vector<std::uint8_t>& frame = state_->inbound.front();
        Packet* packet = packets[count++];
        // A slot's incoming length is its capacity, and a longer frame is cut to it: a 2000-byte
        // frame in a 1500-byte slot copies 1500 bytes and reports length 1500.
        packet->length = std::min<std::uint32_t>(packet->length, frame.size());
        std::memcpy(packet->frame, frame.data(), packet->length);
        state_->inbound.pop_front();
    }
    return static_cast<int>(count);
}

int FakeAdapterDevice::write(ZVpnApi& log, Packet* const* packets, std::uint32_t count)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->writeCalls;
    // The call is counted before the failure check, so writeCalls includes failed writes while
    // writes records only the successful ones.
    if (state_->failWrites) {
        errno = EIO;
        log.logDbg("%s(): write(): %d", "ZVpnApi::do_write", errno);
        return -1;
    }
    std::vector<std::vector<std::uint8_t>> batch;
    for (std::uint32_t i = 0; i < count; ++i)
        batch.emplace_back(packets[i]->frame, packets[i]->frame + packets[i]->length);
    state_->writes.push_back(std::move(batch));
    state_->changed.notify_all();
    return static_cast<int>(count);
}

int FakeAdapterDevice::setCableStatus(ZVpnApi&, std::uint32_t, int status)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Fails without setting errno or logging, and leaves cableStatus as it was.
    if (state_->failCable) return -1;
    state_->cableStatus = status;
    return 0;
}

std::uint32_t FakeAdapterDevice::interfaceIndex()
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Reports 0 before open and after close, as the real device does when its interface is gone.
    return state_->open ? state_->ifIndex : 0;
}

bool FakeAdapterDevice::dhcpMode() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->dhcpMode;
}

} // namespace vpnapi
