// coalesce_probe: runs SegmentCoalescer over frames read from standard input, for the test that
// checks its output against an independent implementation (segment_coalescer_test.py).
// Input: records of a 4-byte big-endian length and that many bytes of Ethernet frame; the
// length 0xFFFFFFFF ends a batch. Output: one record per TAP write (the pieces joined), and
// 0xFFFFFFFF after each batch.
#include "segment_coalescer.h"

#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kBatchEnd = 0xFFFFFFFF;

bool readExact(void* data, std::size_t length)
{
    return std::fread(data, 1, length, stdin) == length;
}

void writeLength(std::uint32_t length)
{
    const unsigned char bytes[4] = {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
                                    static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
    std::fwrite(bytes, 1, 4, stdout);
}

} // namespace

int main()
{
    vpnserver::SegmentCoalescer coalescer;
    const vpnserver::SegmentCoalescer::WriteSink write = [](const iovec* pieces, unsigned count) {
        std::string joined;
        for (unsigned i = 0; i < count; ++i) joined.append(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);
        writeLength(static_cast<std::uint32_t>(joined.size()));
        std::fwrite(joined.data(), 1, joined.size(), stdout);
    };
    std::vector<std::vector<std::uint8_t>> batch;
    unsigned char prefix[4];
    while (readExact(prefix, 4)) {
        const std::uint32_t length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                                     (std::uint32_t{prefix[2]} << 8) | prefix[3];
        if (length != kBatchEnd) {
            if (length > 65536) {
                std::fprintf(stderr, "coalesce_probe: frame of %u bytes\n", length);
                return 2;
            }
            batch.emplace_back(length);
            if (!readExact(batch.back().data(), length)) {
                std::fprintf(stderr, "coalesce_probe: truncated input\n");
                return 2;
            }
            continue;
        }
        std::vector<vpnserver::FrameView> views;
        for (const auto& frame : batch) views.push_back({frame.data(), static_cast<std::uint32_t>(frame.size())});
        coalescer.coalesce(views.data(), static_cast<unsigned>(views.size()), write);
        writeLength(kBatchEnd);
        batch.clear();
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
