#!/usr/bin/python3
"""The segmenter that finishes offloaded TAP reads, against an implementation of its own:
random TCPv4 super-frames as the kernel hands them over (virtio-net header with GSO TCPV4, the
pseudo-header sum in the TCP checksum field; odd lengths, segment sizes, IP and TCP options,
flags) go through the offload_probe program, and every frame it makes must be the frame built
here from scratch: lengths, ids, sequence numbers, flags and both checksums. Frames that need
only a checksum, reads that must be refused, and frames merged by the coalescer then split
again are checked too."""

import os
import random
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from segment_coalescer_test import (ACK, CWR, ECE, FIN, PSH, Tcp, ones_sum, probe,  # noqa: E402
                                    random_batches, run_probe, tcp_checksum)

PROBE = os.environ.get("OFFLOAD_PROBE", "")
GSO_NONE, GSO_TCPV4, GSO_UDP, GSO_TCPV6, GSO_ECN = 0, 1, 3, 4, 0x80
NEEDS_CSUM = 1


def vnet(flags, gso_type, hdr_len, gso_size, csum_start, csum_offset):
    return struct.pack("<BBHHHH", flags, gso_type, hdr_len, gso_size, csum_start, csum_offset)


def segment_probe(reads, max_ip):
    """The frames each read becomes."""
    return probe(["segment", str(max_ip)], b"".join(struct.pack("!I", len(read)) + read for read in reads))


def partial_field(src, dst, protocol, length):
    """What the kernel leaves in the checksum field: the pseudo-header sum, folded."""
    return ones_sum(src + dst + struct.pack("!BBH", 0, protocol, length))


class SuperFrame:
    """A TCPv4 super-frame as the kernel writes it to an offloading TAP, and the segments a
    network card would send for it, both built here."""

    def __init__(self, rng):
        self.src, self.dst = bytes([10, 200, 0, 2]), bytes([10, 201, 0, rng.randint(1, 254)])
        self.ip_options = rng.choice([b"", b"", b"\x01\x01\x01\x00", b"\x94\x04\x00\x00" + b"\x01" * 4])
        self.tcp_options = rng.choice([b"", b"\x01\x01\x08\x0a" + rng.randbytes(8), b"\x01\x01\x01\x00"])
        self.mss = rng.choice([1382, 1448, 536, 1, 7, rng.randint(1, 1500), rng.randint(1, 9000)])
        headers = 20 + len(self.ip_options) + 20 + len(self.tcp_options)
        self.payload = rng.randbytes(rng.randint(1, min(65535 - headers, self.mss * rng.choice([1, 2, 5, 45, 64]))))
        self.ip_id, self.seq = rng.getrandbits(16), rng.getrandbits(32)
        self.flags = ACK | rng.choice([0, PSH, FIN, PSH | FIN, CWR, CWR | ECE | PSH, ECE])
        self.tcp = Tcp(src=self.src, dst=self.dst, ip_options=self.ip_options, options=self.tcp_options,
                       ip_id=self.ip_id, seq=self.seq, flags=self.flags, window=rng.randint(1, 65535),
                       ack=rng.getrandbits(32), tos=rng.choice([0, 2]), payload=self.payload)
        self.hdr_hint = rng.choice([0, 14 + headers, 14 + headers + 64])  # not to be trusted

    def read(self):
        frame = bytearray(self.tcp.build())
        ihl = 20 + len(self.ip_options)
        struct.pack_into("!H", frame, 14 + ihl + 16,
                         partial_field(self.src, self.dst, 6, len(frame) - 14 - ihl))
        flags = GSO_TCPV4 | (GSO_ECN if self.flags & CWR else 0)
        return vnet(NEEDS_CSUM, flags, self.hdr_hint, self.mss, 14 + ihl, 16) + bytes(frame)

    def expected(self, max_ip):
        ihl = 20 + len(self.ip_options)
        size = min(self.mss, max_ip - ihl - 20 - len(self.tcp_options))
        chunks = [self.payload[i:i + size] for i in range(0, len(self.payload), size)]
        frames = []
        for i, chunk in enumerate(chunks):
            flags = self.flags
            if i != len(chunks) - 1:
                flags &= ~(FIN | PSH)
            if i != 0:
                flags &= ~CWR
            self.tcp.ip_id = (self.ip_id + i) & 0xFFFF
            self.tcp.seq = (self.seq + i * size) & 0xFFFFFFFF
            self.tcp.flags, self.tcp.payload = flags, chunk
            frames.append(self.tcp.build())
        self.tcp.ip_id, self.tcp.seq, self.tcp.flags, self.tcp.payload = self.ip_id, self.seq, self.flags, self.payload
        return frames


def udp_frame(src, dst, payload, check):
    udp = struct.pack("!HHHH", 5353, 53, 8 + len(payload), check) + payload
    ip = bytearray(struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 1, 0x4000, 64, 17, 0, src, dst))
    struct.pack_into("!H", ip, 10, ~ones_sum(bytes(ip)) & 0xFFFF)
    return bytes.fromhex("02aabbccddee025a00000002") + b"\x08\x00" + bytes(ip) + udp


def checksum_only(rng, protocol, zero_sum=False):
    """A TCP or UDP frame with its checksum left to the card: (the read, the finished frame)."""
    src, dst = bytes([10, 200, 0, 2]), bytes([10, 201, 0, 1])
    payload = bytearray(rng.randbytes(rng.randint(1, 1400)))
    if protocol == 6:
        finished = Tcp(src=src, dst=dst, payload=bytes(payload), flags=ACK | PSH).build()
        offset = 16
    else:
        if zero_sum:  # the last two bytes make the sum 0xFFFF, so the checksum is 0
            payload += b"\0" * (len(payload) % 2 + 2)
            total = ones_sum(src + dst + struct.pack("!BBH", 0, 17, 8 + len(payload)) + udp_frame(
                src, dst, bytes(payload), 0)[34:])
            payload[-2:] = struct.pack("!H", 0xFFFF - total)
        length = 8 + len(payload)
        check = ~ones_sum(src + dst + struct.pack("!BBH", 0, 17, length) + udp_frame(
            src, dst, bytes(payload), 0)[34:]) & 0xFFFF
        finished = udp_frame(src, dst, bytes(payload), check or 0xFFFF)
        offset = 6
    read = bytearray(finished)
    struct.pack_into("!H", read, 34 + offset, partial_field(src, dst, protocol, len(finished) - 34))
    return vnet(NEEDS_CSUM, GSO_NONE, 0, 0, 34, offset) + bytes(read), finished


@unittest.skipUnless(PROBE, "OFFLOAD_PROBE names the probe program")
class FrameSegmenterTest(unittest.TestCase):
    def test_random_super_frames_split_as_a_card_would(self):
        rng = random.Random(7)
        for max_ip in (1434, 1500, 600):
            supers = [SuperFrame(rng) for _ in range(150)]
            results = segment_probe([s.read() for s in supers], max_ip)
            self.assertEqual(len(results), len(supers))
            for number, (frame, got) in enumerate(zip(supers, results)):
                want = frame.expected(max_ip)
                where = f"max {max_ip}, super-frame {number}, mss {frame.mss}, {len(frame.payload)} bytes"
                self.assertEqual(len(got), len(want), where)
                for index, (g, w) in enumerate(zip(got, want)):
                    self.assertLessEqual(len(g) - 14, max_ip, where)
                    self.assertEqual(g.hex(), w.hex(), f"{where}, segment {index}")
                ihl = 20 + len(frame.ip_options)
                tcp_header = 20 + len(frame.tcp_options)
                self.assertEqual(b"".join(g[14 + ihl + tcp_header:] for g in got), frame.payload, where)
                for g in got:  # both checksums hold, checked apart from the byte comparison
                    self.assertEqual(ones_sum(g[14:14 + ihl]), 0xFFFF)
                    self.assertEqual(tcp_checksum(g[26:30], g[30:34], g[14 + ihl:]), 0)

    def test_frames_needing_only_a_checksum_get_it(self):
        rng = random.Random(11)
        cases = [checksum_only(rng, 6) for _ in range(20)] + [checksum_only(rng, 17) for _ in range(20)]
        cases.append(checksum_only(rng, 17, zero_sum=True))
        plain = Tcp(payload=b"as it is").build()
        reads = [read for read, _ in cases] + [vnet(0, GSO_NONE, 0, 0, 0, 0) + plain]
        results = segment_probe(reads, 1434)
        for number, ((_, finished), got) in enumerate(zip(cases, results)):
            self.assertEqual([g.hex() for g in got], [finished.hex()], f"case {number}")
        self.assertEqual(results[-2][0][40:42], b"\xff\xff", "a UDP checksum of 0 goes out as 0xFFFF")
        self.assertEqual(results[-1], [plain])

    def test_reads_that_cannot_be_finished_are_refused(self):
        rng = random.Random(3)
        good = SuperFrame(rng)
        good.mss, good.payload = 100, rng.randbytes(1000)
        good.tcp.payload = good.payload
        read = good.read()
        header, frame = read[:10], read[10:]

        def with_header(**fields):
            values = dict(zip(("flags", "gso_type", "hdr_len", "gso_size", "csum_start", "csum_offset"),
                              struct.unpack("<BBHHHH", header)))
            values.update(fields)
            return vnet(*values.values()) + frame

        ihl = 20 + len(good.ip_options)
        tcp_header = 20 + len(good.tcp_options)
        cases = {
            "UDP segmentation": with_header(gso_type=GSO_UDP),
            "TCPv6 segmentation": with_header(gso_type=GSO_TCPV6),
            "no checksum asked for": with_header(flags=0),
            "checksum start off the TCP header": with_header(csum_start=34 + ihl),
            "checksum offset not TCP's": with_header(csum_offset=6),
            "segment size 0": with_header(gso_size=0),
            "no payload": header + frame[:14 + ihl + tcp_header],
            "not IPv4": header + frame[:12] + b"\x86\xdd" + frame[14:],
            "not TCP": header + frame[:23] + b"\x11" + frame[24:],
            "truncated headers": header + frame[:40],
            "checksum field past the end": vnet(NEEDS_CSUM, GSO_NONE, 0, 0, 34, 16) + frame[:50],
        }
        results = segment_probe(list(cases.values()) + [read], 1434)
        for (name, _), got in zip(cases.items(), results):
            self.assertEqual(got, [], name)
        self.assertEqual(len(results[-1]), 10, "the unchanged read splits")

    def test_merged_frames_split_back_into_the_frames(self):
        """The coalescer's writes, finished by the segmenter, are the batch's frames again."""
        for seed in range(10):
            batches = random_batches(seed)
            writes = run_probe(batches)
            for number, (batch, batch_writes) in enumerate(zip(batches, writes)):
                frames = [f for got in segment_probe(batch_writes, 1500) for f in got]
                self.assertEqual([f.hex() for f in frames], [f.hex() for f in batch], f"seed {seed}, batch {number}")
            self.assertLess(sum(len(w) for w in writes), sum(len(b) for b in batches), "nothing was merged")


if __name__ == "__main__":
    unittest.main()
