#!/usr/bin/python3
"""The TCP segment coalescer (written to TAP devices) against an implementation of its own: random
batches of Ethernet frames (several flows, odd lengths, options, flags, gaps, damaged
checksums, frames that are no TCP at all) go through the offload_probe program; every TAP
write it makes is parsed here (virtio-net header, IP and TCP headers, partial checksum), the
merged frames are split the way the kernel segments a TCPv4 GSO frame, and the result must be
the batch's frames again, byte for byte and in order. Which frames may be merged is decided
here too, so a coalescer that merges too little fails as well as one that merges wrongly."""

import os
import random
import struct
import subprocess
import unittest

PROBE = os.environ.get("OFFLOAD_PROBE", "")
BATCH_END = 0xFFFFFFFF
GSO_NONE, GSO_TCPV4, NEEDS_CSUM = 0, 1, 1
FIN, SYN, RST, PSH, ACK, URG, ECE, CWR = 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80
MAX_SEGMENTS = 64


def ones_sum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total


def pseudo_sum(src, dst, tcp_length):
    return ones_sum(src + dst + struct.pack("!BBH", 0, 6, tcp_length))


def tcp_checksum(src, dst, segment):
    total = pseudo_sum(src, dst, len(segment)) + ones_sum(segment)
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


class Tcp:
    """The fields of one TCP/IPv4 frame; build() makes it with valid checksums."""

    def __init__(self, **fields):
        self.eth = fields.get("eth", bytes.fromhex("02aabbccddee025a00000002") + b"\x08\x00")
        self.tos, self.ip_id, self.frag = fields.get("tos", 0), fields.get("ip_id", 1), fields.get("frag", 0x4000)
        self.ttl, self.proto = fields.get("ttl", 64), fields.get("proto", 6)
        self.src, self.dst = fields.get("src", bytes([10, 200, 0, 2])), fields.get("dst", bytes([10, 201, 0, 1]))
        self.ip_options = fields.get("ip_options", b"")
        self.sport, self.dport = fields.get("sport", 40000), fields.get("dport", 5201)
        self.seq, self.ack = fields.get("seq", 1000), fields.get("ack", 7)
        self.flags, self.window, self.urgent = fields.get("flags", ACK), fields.get("window", 512), fields.get("urgent", 0)
        self.options = fields.get("options", b"")
        self.payload = fields.get("payload", b"")

    def build(self):
        tcp = struct.pack("!HHIIBBHHH", self.sport, self.dport, self.seq, self.ack,
                          (5 + len(self.options) // 4) << 4, self.flags, self.window, 0, self.urgent)
        tcp += self.options + self.payload
        check = tcp_checksum(self.src, self.dst, tcp)
        tcp = tcp[:16] + struct.pack("!H", check) + tcp[18:]
        ihl = 5 + len(self.ip_options) // 4
        ip = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, self.tos, ihl * 4 + len(tcp), self.ip_id, self.frag,
                         self.ttl, self.proto, 0, self.src, self.dst) + self.ip_options
        ip = ip[:10] + struct.pack("!H", ~ones_sum(ip) & 0xFFFF) + ip[12:]
        return self.eth + ip + tcp


# ---- which frames may be merged, decided here ---------------------------------------------

def mergeable(frame):
    """The fields that decide merging, or None for a frame written alone."""
    if len(frame) < 54 or frame[12:14] != b"\x08\x00" or frame[14] != 0x45 or frame[23] != 6:
        return None
    ip, total = frame[14:34], struct.unpack("!H", frame[16:18])[0]
    if 14 + total != len(frame) or struct.unpack("!H", frame[20:22])[0] & 0x3FFF:
        return None
    tcp_header = (frame[46] >> 4) * 4
    payload = total - 20 - tcp_header
    flags = frame[47]
    if tcp_header < 20 or payload <= 0 or not flags & ACK or flags & (FIN | SYN | RST | URG | CWR):
        return None
    if ones_sum(ip) != 0xFFFF or tcp_checksum(ip[12:16], ip[16:20], frame[34:]) != 0:
        return None
    return {"frame": frame, "header": 34 + tcp_header, "payload": payload, "push": bool(flags & PSH),
            "id": struct.unpack("!H", frame[18:20])[0], "seq": struct.unpack("!I", frame[38:42])[0],
            # What must be equal: Ethernet; version, TOS, fragment field, TTL, protocol, addresses;
            # ports, acknowledgement, offset, flags but PSH, window, urgent pointer, options.
            "same": (frame[:16], frame[20:24], frame[26:34], frame[34:38], frame[42:47], flags & ~PSH,
                     frame[48:50], frame[52:34 + tcp_header])}


def expected_groups(frames):
    """How many frames each write carries, in order."""
    groups, train = [], []

    def close():
        if train:
            groups.append(len(train))
            train.clear()

    for frame in frames:
        info = mergeable(frame)
        if info is None:
            close()
            groups.append(1)
            continue
        if train:
            first, last = train[0], train[-1]
            fits = (len(train) < MAX_SEGMENTS and info["same"] == first["same"]
                    and info["header"] == first["header"] and info["payload"] <= first["payload"]
                    and info["id"] == (last["id"] + 1) & 0xFFFF
                    and info["seq"] == (last["seq"] + last["payload"]) & 0xFFFFFFFF
                    and first["header"] - 14 + sum(t["payload"] for t in train) + info["payload"] <= 65535)
            if not fits:
                close()
        train.append(info)
        if info["push"] or info["payload"] < train[0]["payload"]:
            close()
    close()
    return groups


# ---- a TAP write, read and split the kernel's way ------------------------------------------

def split_write(test, write):
    """The frames the write stands for, after checking its virtio-net header and headers."""
    flags, gso_type, hdr_len, gso_size, csum_start, csum_offset = struct.unpack("<BBHHHH", write[:10])
    frame = write[10:]
    if gso_type == GSO_NONE:
        test.assertEqual((flags, hdr_len, gso_size, csum_start, csum_offset), (0, 0, 0, 0, 0))
        return [frame]
    test.assertEqual(gso_type, GSO_TCPV4)
    test.assertEqual(flags, NEEDS_CSUM)
    test.assertEqual((csum_start, csum_offset), (34, 16))
    test.assertEqual(frame[12:14], b"\x08\x00")
    test.assertEqual(frame[14], 0x45)
    ip = frame[14:34]
    test.assertEqual(ones_sum(ip), 0xFFFF, "IP header checksum of the merged frame")
    test.assertEqual(struct.unpack("!H", ip[2:4])[0], len(frame) - 14, "IP total length")
    tcp_header = (frame[46] >> 4) * 4
    test.assertEqual(hdr_len, 34 + tcp_header)
    payload = frame[hdr_len:]
    test.assertGreater(len(payload), gso_size, "a merged frame of one segment")
    partial = struct.unpack("!H", frame[50:52])[0]
    test.assertEqual(partial, pseudo_sum(ip[12:16], ip[16:20], len(frame) - 34), "partial checksum")

    ip_id, seq = struct.unpack("!H", ip[4:6])[0], struct.unpack("!I", frame[38:42])[0]
    count = (len(payload) + gso_size - 1) // gso_size
    out = []
    for i in range(count):
        chunk = payload[i * gso_size:(i + 1) * gso_size]
        flags = frame[47]
        if i != count - 1:
            flags &= ~(FIN | PSH)
        if i != 0:
            flags &= ~CWR
        tcp = bytearray(frame[34:hdr_len] + chunk)
        struct.pack_into("!I", tcp, 4, (seq + i * gso_size) & 0xFFFFFFFF)
        tcp[13] = flags
        struct.pack_into("!H", tcp, 16, 0)
        struct.pack_into("!H", tcp, 16, tcp_checksum(ip[12:16], ip[16:20], bytes(tcp)))
        header = bytearray(ip)
        struct.pack_into("!HH", header, 2, 20 + len(tcp), (ip_id + i) & 0xFFFF)
        struct.pack_into("!H", header, 10, 0)
        struct.pack_into("!H", header, 10, ~ones_sum(bytes(header)) & 0xFFFF)
        out.append(frame[:14] + bytes(header) + bytes(tcp))
    return out


def probe(arguments, data):
    """Runs offload_probe with the arguments over the input; its records, grouped by batch."""
    result = subprocess.run([PROBE] + arguments, input=bytes(data), capture_output=True, timeout=60)
    if result.returncode != 0:
        raise AssertionError(f"offload_probe failed ({result.returncode}): {result.stderr.decode()}")
    out, records, offset = [], [], 0
    while offset < len(result.stdout):
        length = struct.unpack("!I", result.stdout[offset:offset + 4])[0]
        offset += 4
        if length == BATCH_END:
            out.append(records)
            records = []
            continue
        records.append(result.stdout[offset:offset + length])
        offset += length
    return out


def run_probe(batches):
    """The TAP writes the coalescer makes of each batch."""
    data = bytearray()
    for batch in batches:
        for frame in batch:
            data += struct.pack("!I", len(frame)) + frame
        data += struct.pack("!I", BATCH_END)
    return probe([], data)


# ---- random traffic -------------------------------------------------------------------------

def timestamps(value, echo):
    return b"\x01\x01\x08\x0a" + struct.pack("!II", value, echo)


class Flow:
    """One sender's stream of segments with occasional oddities."""

    def __init__(self, rng, index):
        self.rng = rng
        self.mss = rng.choice([1448, 1448, 1380, 536, 1, 7, 999, rng.randint(1, 1460)])
        self.fields = {"sport": 40000 + index, "seq": rng.getrandbits(32), "ip_id": rng.getrandbits(16),
                       "ack": rng.getrandbits(32), "window": rng.randint(1, 65535)}
        self.ts = rng.getrandbits(32)
        self.options = rng.choice(["none", "ts", "odd"])

    def next(self):
        rng, f = self.rng, self.fields
        size = self.mss if rng.random() < 0.85 else rng.randint(0, self.mss)
        extra = {}
        options = b""
        if self.options == "ts":
            if rng.random() < 0.1:
                self.ts = (self.ts + 1) & 0xFFFFFFFF
            options = timestamps(self.ts, 99)
        elif self.options == "odd":
            options = b"\x01\x01\x01\x03\x03\x07\x00\x00"  # NOPs, a window scale, end of options
        flags = ACK
        roll = rng.random()
        if roll < 0.05:
            flags |= PSH
        elif roll < 0.06:
            flags |= rng.choice([FIN, SYN, RST, URG, CWR, ECE])
            if flags & URG:
                extra["urgent"] = 1
        elif roll < 0.065:
            flags = 0  # no ACK
        tweak = rng.random()
        if tweak < 0.02:
            f["seq"] = (f["seq"] - self.mss) & 0xFFFFFFFF  # a retransmission
        elif tweak < 0.03:
            f["ip_id"] = (f["ip_id"] + 5) & 0xFFFF  # a gap in the ids
        elif tweak < 0.04:
            f["window"] = rng.randint(1, 65535)
        elif tweak < 0.045:
            extra["tos"] = 0x02
        elif tweak < 0.05:
            extra["ttl"] = 3
        elif tweak < 0.055:
            extra["frag"] = 0x2000  # more fragments
        elif tweak < 0.06:
            extra["ip_options"] = b"\x01\x01\x01\x00"
        elif tweak < 0.065:
            extra["ack"] = (f["ack"] + 1) & 0xFFFFFFFF
        frame = Tcp(**{**f, **extra}, flags=flags, options=options,
                    payload=rng.randbytes(size)).build()
        damage = rng.random()
        if damage < 0.02 and size:
            frame = frame[:-1] + bytes([frame[-1] ^ 0x40])  # TCP checksum wrong
        elif damage < 0.03:
            frame = frame[:24] + bytes([frame[24] ^ 1]) + frame[25:]  # IP checksum wrong
        elif damage < 0.035:
            frame = frame + b"\0" * 6  # Ethernet padding
        f["seq"] = (f["seq"] + size + (1 if flags & (SYN | FIN) else 0)) & 0xFFFFFFFF
        f["ip_id"] = (f["ip_id"] + 1) & 0xFFFF
        return frame


def other_frame(rng):
    kind = rng.choice(["arp", "udp", "short"])
    if kind == "arp":
        return b"\xff" * 6 + bytes.fromhex("025a00000002") + b"\x08\x06" + bytes(28)
    if kind == "udp":
        return Tcp(proto=17, payload=bytes(rng.randint(8, 100))).build()
    return rng.randbytes(rng.randint(14, 60))


def random_batches(seed):
    rng = random.Random(seed)
    flows = [Flow(rng, i) for i in range(rng.randint(1, 3))]
    batches = []
    for _ in range(rng.randint(5, 12)):
        batch = []
        flow = rng.choice(flows)
        for _ in range(rng.randint(1, 64)):
            roll = rng.random()
            if roll < 0.05:
                batch.append(other_frame(rng))
                continue
            if roll < 0.15:
                flow = rng.choice(flows)
            batch.append(flow.next())
        batches.append(batch)
    return batches


@unittest.skipUnless(PROBE, "OFFLOAD_PROBE names the probe program")
class SegmentCoalescerTest(unittest.TestCase):
    def check(self, batches):
        writes = run_probe(batches)
        self.assertEqual(len(writes), len(batches))
        merged = 0
        for index, (batch, batch_writes) in enumerate(zip(batches, writes)):
            frames, groups = [], []
            for write in batch_writes:
                parts = split_write(self, write)
                frames += parts
                groups.append(len(parts))
            self.assertEqual(len(frames), len(batch), f"batch {index}")
            for number, (got, want) in enumerate(zip(frames, batch)):
                self.assertEqual(got.hex(), want.hex(), f"batch {index}, frame {number}")
            self.assertEqual(groups, expected_groups(batch), f"batch {index}")
            merged += sum(group for group in groups if group > 1)
        return merged

    def test_random_traffic_splits_back_into_the_frames(self):
        merged = sum(self.check(random_batches(seed)) for seed in range(40))
        self.assertGreater(merged, 1000, "hardly anything was merged")

    def test_full_segments_fill_merged_frames_up_to_the_limits(self):
        """A bulk stream with timestamps, ids wrapping: 45 segments of 1448 bytes fill one IPv4
        packet (65535 bytes), 64 of 1000 reach the bound on segments, and the batch's end
        flushes what is left."""
        for mss, count, expected in ((1448, 64, [45, 19]), (1000, 64, [64]), (100, 130, [64, 64, 2])):
            with self.subTest(mss=mss):
                seq, ident, batch = 0xFFFFF000, 65500, []
                for _ in range(count):
                    batch.append(Tcp(seq=seq & 0xFFFFFFFF, ip_id=ident & 0xFFFF, options=timestamps(1, 2),
                                     payload=bytes(i % 251 for i in range(mss))).build())
                    seq, ident = seq + mss, ident + 1
                writes = run_probe([batch])[0]
                self.assertEqual([len(split_write(self, write)) for write in writes], expected)
                self.check([batch])

if __name__ == "__main__":
    unittest.main()
