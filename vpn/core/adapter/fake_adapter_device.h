// An in-process adapter for unit tests: frames the test injects are read by the engine,
// frames the engine writes are recorded batch by batch, and the device's answers (interface
// version, MAC, failing writes, failing open) are set by the test. Thread-safe: the reader
// may block in read while the test injects frames or cancels.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "core/adapter/adapter_device.h"

namespace vpnapi {

class FakeAdapterDevice : public AdapterDevice {
public:
    // Everything the test controls and observes; shared, so the test keeps a handle after
    // the device moved into its ZVpnApi.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        // Answers.
        DeviceInfo info{ZVpnApi::kApiVersionMajor,
                        ZVpnApi::kApiVersionMinor,
                        "fake 1.0",
                        {0x02, 0x00, 0x00, 0x11, 0x22, 0x33}};
        std::uint32_t ifIndex = 7;
        bool failOpen = false;
        bool failWrites = false;
        bool failCable = false; // setCableStatus fails and leaves the status as it was
        bool dhcpMode = false;
        // Traffic.
        std::deque<std::vector<std::uint8_t>> inbound;              // frames waiting to be read
        std::vector<std::vector<std::vector<std::uint8_t>>> writes; // one entry per successful write
        int writeCalls = 0;                                         // write calls, failed ones included
        bool cancelPending = false;
        int cableStatus = -1; // last status set (2 and up: flags left unchanged)
        bool open = false;
        int readsWaiting = 0; // readers blocked in read
    };

    FakeAdapterDevice() : state_(std::make_shared<State>()) {}
    explicit FakeAdapterDevice(std::shared_ptr<State> state) : state_(std::move(state)) {}

    const std::shared_ptr<State>& state() const { return state_; }

    // Test side: queue a frame for the reader.
    void inject(const std::vector<std::uint8_t>& frame);

    int open(ZVpnApi& log, std::uint32_t& ifIndex) override;
    void close() override;
    int info(DeviceInfo& info) override;
    int cancel() override;
    int read(ZVpnApi& log, Packet* const* packets, std::uint32_t& count) override;
    int write(ZVpnApi& log, Packet* const* packets, std::uint32_t count) override;
    int setCableStatus(ZVpnApi& log, std::uint32_t ifIndex, int status) override;
    std::uint32_t interfaceIndex() override;
    bool dhcpMode() const override;

private:
    std::shared_ptr<State> state_;
};

} // namespace vpnapi
