// Encode and decode of 1400-byte frames through the tunnel packet codec (AES-128-GCM, peer
// version 2), to compare with `openssl speed -evp aes-128-gcm -bytes 1400` on the same machine.
#include "core/cipher/cipher.h"
#include "core/engine/tunnel_packet.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kFrameLength = 1400;
const uint8_t kBlob[19] = {16, 12, 16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

void configure(vpncore::Cipher& cipher)
{
    cipher.configure(0, vpncore::kCipherAesGcm, true, kBlob, sizeof kBlob);
}

void BM_Encode1400(benchmark::State& state)
{
    vpncore::Cipher cipher;
    configure(cipher);
    static uint8_t frame[vpncore::kFrameSpace];
    std::memset(frame, 0x5A, sizeof frame);
    std::vector<uint8_t> datagram(vpncore::kMaxDatagramSize);
    uint32_t length = 0;
    for (auto _ : state) {
        if (!vpncore::encodeDataPacket(cipher, 2, frame, kFrameLength, datagram.data(), length))
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(datagram.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFrameLength);
}
BENCHMARK(BM_Encode1400);

void BM_Decode1400(benchmark::State& state)
{
    // A ring of distinct datagrams from one sender, each decoded once per lap in order; the
    // receiver's replay window is reset by configuring it again between laps (not timed).
    constexpr int kRing = 1024;
    vpncore::Cipher sender, receiver;
    configure(sender);
    configure(receiver);
    static uint8_t frame[vpncore::kFrameSpace];
    std::memset(frame, 0xA5, sizeof frame);
    std::vector<std::vector<uint8_t>> datagrams(kRing, std::vector<uint8_t>(vpncore::kMaxDatagramSize));
    std::vector<uint32_t> lengths(kRing);
    for (int i = 0; i < kRing; ++i)
        vpncore::encodeDataPacket(sender, 2, frame, kFrameLength, datagrams[i].data(), lengths[i]);
    static vpncore::DriverPacket packet;
    int next = 0;
    for (auto _ : state) {
        if (next == kRing) {
            state.PauseTiming();
            configure(receiver);
            next = 0;
            state.ResumeTiming();
        }
        if (!vpncore::decodeDataPacket(receiver, 2, datagrams[next].data(), lengths[next], &packet, {}))
            state.SkipWithError("decode failed");
        ++next;
        benchmark::DoNotOptimize(packet.frame);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFrameLength);
}
BENCHMARK(BM_Decode1400);

} // namespace

BENCHMARK_MAIN();
