// offload_probe: runs the offload code over frames read from standard input, for the tests that
// check it against independent implementations in Python.
//
//   offload_probe [coalesce]   input: records of a 4-byte big-endian length and that many bytes
//                              of Ethernet frame; the length 0xFFFFFFFF ends a batch. Output:
//                              one record per TAP write (the pieces joined), 0xFFFFFFFF after
//                              each batch (SegmentCoalescer).
//   offload_probe segment MAX  input: records of one TAP read each (virtio-net header and
//                              frame). Output: the frames it is finished into, at most MAX bytes
//                              of IP each, then 0xFFFFFFFF; a refused read gives no frames
//                              (FrameSegmenter).
#include "core/offload/frame_segmenter.h"
#include "core/offload/segment_coalescer.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using vpnoffload::FrameSegmenter;
using vpnoffload::VirtioNetHeader;

constexpr std::uint32_t kBatchEnd = 0xFFFFFFFF;
constexpr std::uint32_t kMaxRecord = 65536 + sizeof(VirtioNetHeader);

bool readExact(void* data, std::size_t length)
{
    return std::fread(data, 1, length, stdin) == length;
}

void writeLength(std::uint32_t length)
{
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
        static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
    std::fwrite(bytes, 1, 4, stdout);
}

void writeRecord(const void* data, std::uint32_t length)
{
    writeLength(length);
    std::fwrite(data, 1, length, stdout);
}

// The next record into record; false at the end of input. A length over the bound exits.
bool readRecord(std::vector<std::uint8_t>& record, bool& batchEnd)
{
    unsigned char prefix[4];
    if (!readExact(prefix, 4)) return false;
    const std::uint32_t length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                                 (std::uint32_t{prefix[2]} << 8) | prefix[3];
    batchEnd = length == kBatchEnd;
    if (batchEnd) return true;
    if (length > kMaxRecord) {
        std::fprintf(stderr, "offload_probe: record of %u bytes\n", length);
        std::exit(2);
    }
    record.resize(length);
    if (!readExact(record.data(), length)) {
        std::fprintf(stderr, "offload_probe: truncated input\n");
        std::exit(2);
    }
    return true;
}

int coalesce()
{
    vpnoffload::SegmentCoalescer coalescer;
    const vpnoffload::SegmentCoalescer::WriteSink write = [](const iovec* pieces, unsigned count) {
        std::string joined;
        for (unsigned i = 0; i < count; ++i)
            joined.append(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);
        writeRecord(joined.data(), static_cast<std::uint32_t>(joined.size()));
    };
    std::vector<std::vector<std::uint8_t>> batch;
    std::vector<std::uint8_t> record;
    bool batchEnd = false;
    while (readRecord(record, batchEnd)) {
        if (!batchEnd) {
            batch.push_back(record);
            continue;
        }
        std::vector<vpnoffload::FrameView> views;
        for (const auto& frame : batch)
            views.push_back({frame.data(), static_cast<std::uint32_t>(frame.size())});
        coalescer.coalesce(views.data(), static_cast<unsigned>(views.size()), write);
        writeLength(kBatchEnd);
        batch.clear();
    }
    return 0;
}

int segment(std::uint32_t maxIpLength)
{
    FrameSegmenter segmenter;
    std::vector<std::uint8_t> record, out(65536);
    bool batchEnd = false;
    while (readRecord(record, batchEnd)) {
        if (batchEnd || record.size() < sizeof(VirtioNetHeader)) {
            std::fprintf(stderr, "offload_probe: a TAP read needs its virtio-net header\n");
            return 2;
        }
        VirtioNetHeader header;
        std::memcpy(&header, record.data(), sizeof header);
        std::uint8_t* frame = record.data() + sizeof header;
        const auto length = static_cast<std::uint32_t>(record.size() - sizeof header);
        if (header.gsoType != VirtioNetHeader::kGsoNone) {
            if (segmenter.start(header, frame, length, maxIpLength)) {
                while (segmenter.pending()) {
                    const std::uint32_t size = segmenter.next(out.data());
                    writeRecord(out.data(), size);
                }
            }
        } else if (!(header.flags & VirtioNetHeader::kNeedsChecksum) ||
                   FrameSegmenter::completeChecksum(header, frame, length)) {
            writeRecord(frame, length);
        }
        writeLength(kBatchEnd);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "coalesce";
    int result;
    if (mode == "coalesce") {
        result = coalesce();
    } else if (mode == "segment" && argc == 3) {
        result = segment(static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)));
    } else {
        std::fprintf(stderr, "usage: offload_probe [coalesce] | offload_probe segment MAX_IP_LENGTH\n");
        return 2;
    }
    return result == 0 && std::fflush(stdout) == 0 ? 0 : 1;
}
