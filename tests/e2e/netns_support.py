"""Helpers for the tunnel tests: network namespaces with run-unique names that are removed,
with every process inside, even when a check fails; programs whose output lines can be
awaited; and the UDP tunnel packet as an independent implementation (Python's cryptography)."""

import os
import queue
import re
import secrets
import signal
import struct
import subprocess
import threading
import time

IP = "/usr/sbin/ip" if os.path.exists("/usr/sbin/ip") else "/sbin/ip"


def unique_name(prefix):
    """A name unique to this run, short enough for an interface (15 characters)."""
    return f"{prefix}{os.getpid() % 100000}{secrets.token_hex(2)}"[:15]


def run(argv, check=True, **kwargs):
    result = subprocess.run(argv, capture_output=True, text=True, **kwargs)
    if check and result.returncode != 0:
        raise AssertionError(f"{' '.join(argv)} failed ({result.returncode}): {result.stderr.strip()}")
    return result


def key_text(secret, key, iv=None):
    """The lines the test server and the tunnel driver read the secret and key from."""
    text = f"secret {secret.hex()}\nkey {key.hex()}\n"
    return text + (f"iv {iv.hex()}\n" if iv else "")


def write_key_file(path, secret, key, iv=None, mode=0o600):
    """A key file that only its owner can read (or another mode, to see it refused)."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(key_text(secret, key, iv))
    os.chmod(path, mode)
    return path


def cmdline(pid):
    """The command line of a process as the system shows it to every local user."""
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return f.read().replace(b"\0", b" ").decode(errors="replace")


class Namespaces:
    """Creates network namespaces; on exit kills what runs in them and deletes them."""

    def __init__(self):
        self.names = []

    def create(self, prefix="zte"):
        name = unique_name(prefix)
        run([IP, "netns", "add", name])
        self.names.append(name)
        run(self.cmd(name, [IP, "link", "set", "lo", "up"]))
        return name

    @staticmethod
    def cmd(name, argv):
        return [IP, "netns", "exec", name] + list(argv)

    def run(self, name, argv, check=True):
        return run(self.cmd(name, argv), check=check)

    def veth(self, ns_a, addr_a, ns_b, addr_b, mtu=1500):
        """A veth pair between two namespaces, addressed and up."""
        a, b = unique_name("va"), unique_name("vb")
        run([IP, "link", "add", a, "type", "veth", "peer", "name", b])
        for dev, ns, addr in ((a, ns_a, addr_a), (b, ns_b, addr_b)):
            run([IP, "link", "set", dev, "netns", ns])
            self.run(ns, [IP, "addr", "add", addr, "dev", dev])
            self.run(ns, [IP, "link", "set", dev, "mtu", str(mtu), "up"])
        return a, b

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for name in reversed(self.names):
            pids = run([IP, "netns", "pids", name], check=False).stdout.split()
            for pid in pids:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
            run([IP, "netns", "delete", name], check=False)
        self.names.clear()
        return False


class Program:
    """A program whose standard output lines are collected by a thread and can be awaited.
    Standard input stays open for commands."""

    def __init__(self, argv, name, env=None, pass_fds=()):
        """pass_fds: descriptors of ours the program inherits, under the same numbers."""
        self.name = name
        self.lines = []
        self.output_ended = False
        self._queue = queue.Queue()
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, bufsize=1, env=env, pass_fds=pass_fds)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self._queue.put(line.rstrip("\n"))
        self._queue.put(None)

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def expect(self, pattern, timeout=20.0):
        """Waits for a line matching the pattern; returns its match. Lines seen on the way are kept."""
        found = self.next_match(pattern, timeout)
        if found:
            return found
        if self.output_ended:
            raise AssertionError(f"{self.name} ended (exit {self.proc.wait()}) before {pattern!r}; "
                                 "output:\n" + self.tail())
        raise AssertionError(f"{self.name}: no line matching {pattern!r}; output:\n" + self.tail())

    def next_match(self, pattern, timeout):
        """The match of the next line matching the pattern, or None when none comes within
        timeout s or the output ends first (output_ended). Lines seen on the way are kept."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return None
            try:
                line = self._queue.get(timeout=remaining)
            except queue.Empty:
                continue
            if line is None:
                self._queue.put(None)
                self.output_ended = True
                return None
            self.lines.append(line)
            found = regex.search(line)
            if found:
                return found

    def cpu_seconds(self):
        """The processor time the process has used so far (all its threads)."""
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def tail(self, count=40):
        while True:
            try:
                line = self._queue.get_nowait()
            except queue.Empty:
                break
            if line is None:
                self._queue.put(None)
                break
            self.lines.append(line)
        return "\n".join(self.lines[-count:])

    def finish(self, timeout=20.0):
        """Closes standard input and waits for the exit code."""
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        return self.proc.wait(timeout=timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._reader.join(timeout=5)
        for stream in (self.proc.stdin, self.proc.stdout):
            try:
                stream.close()
            except (BrokenPipeError, OSError):
                pass


# ---- the UDP tunnel packet, written from the protocol description ---------------------------

MARKER, DATA, CONNECT, KEEPALIVE = 0x5A, 0, 1, 2


def connect_packet(secret):
    return bytes([MARKER, 0, CONNECT, 0, 0]) + secret


def aes_seal(key, slot, plaintext_frame, packet_id):
    """A data datagram: the frame from its ethertype on, then the packet id, under AES-128-GCM."""
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    iv = os.urandom(12)
    sealed = AESGCM(key).encrypt(iv, plaintext_frame + struct.pack(">I", packet_id), None)
    ciphertext, tag = sealed[:-16], sealed[-16:]
    return bytes([MARKER, 0, DATA, slot]) + iv + tag + ciphertext


def aes_open(key, datagram):
    """(slot, frame from its ethertype on, packet id) of a data datagram."""
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    assert datagram[0] == MARKER and datagram[2] == DATA, datagram[:4].hex()
    iv, tag, ciphertext = datagram[4:16], datagram[16:32], datagram[32:]
    plain = AESGCM(key).decrypt(iv, ciphertext + tag, None)
    return datagram[3], plain[:-4], struct.unpack(">I", plain[-4:])[0]


def inet_checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def icmp_echo(src, dst, ident, seq, payload=b"ping", reply=False):
    """An IPv4 ICMP echo request (or reply) packet; addresses as dotted texts."""
    import socket
    icmp = struct.pack("!BBHHH", 0 if reply else 8, 0, 0, ident, seq) + payload
    icmp = icmp[:2] + struct.pack("!H", inet_checksum(icmp)) + icmp[4:]
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(icmp), 0x1234, 0, 64, 1, 0,
                         socket.inet_aton(src), socket.inet_aton(dst))
    header = header[:10] + struct.pack("!H", inet_checksum(header)) + header[12:]
    return header + icmp


class inside:
    """Moves the calling thread into a network namespace for the with-block; sockets made there
    stay in it."""

    CLONE_NEWNET = 0x40000000

    def __init__(self, name):
        self.name = name

    def __enter__(self):
        import ctypes
        self._libc = ctypes.CDLL(None, use_errno=True)
        self._home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        target = os.open(f"/run/netns/{self.name}", os.O_RDONLY)
        try:
            if self._libc.setns(target, self.CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
        finally:
            os.close(target)
        return self

    def __exit__(self, *exc):
        try:
            if self._libc.setns(self._home, self.CLONE_NEWNET) != 0:
                raise OSError("setns back")
        finally:
            os.close(self._home)
        return False


def _blowfish_ecb(key):
    import warnings
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # Blowfish is deprecated, and still what the peer speaks
        return Cipher(algorithms.Blowfish(key), modes.ECB()).encryptor()


def blowfish_ctr(key, counter, data):
    """Counter mode over Blowfish-ECB; the 8-byte counter steps as a little-endian number."""
    ecb = _blowfish_ecb(key)
    value = int.from_bytes(counter, "little")
    out = bytearray()
    for offset in range(0, len(data), 8):
        stream = ecb.update(value.to_bytes(8, "little"))
        block = data[offset:offset + 8]
        out += bytes(a ^ b for a, b in zip(block, stream))
        value = (value + 1) % (1 << 64)
    return bytes(out)


def blowfish_seal(key, blob_iv, slot, plaintext_frame, packet_id):
    """A data datagram under Blowfish counter mode: length, frame from its ethertype on, packet
    id, Internet checksum over ethertype through id, 0xFF padding to a multiple of 8."""
    body = plaintext_frame + struct.pack(">I", packet_id)
    body += struct.pack("!H", inet_checksum(body))
    length = 12 + len(body)
    pad = (10 - length) % 8
    plain = struct.pack(">H", len(body)) + body + b"\xff" * pad
    counter = os.urandom(8)
    masked = bytes(a ^ b for a, b in zip(counter, blob_iv))
    return bytes([MARKER, 0, DATA, slot, 8]) + masked + blowfish_ctr(key, counter, plain)


def blowfish_open(key, blob_iv, datagram):
    """(slot, frame from its ethertype on, packet id) of a data datagram; checks the checksum."""
    assert datagram[0] == MARKER and datagram[2] == DATA and datagram[4] == 8, datagram[:5].hex()
    counter = bytes(a ^ b for a, b in zip(datagram[5:13], blob_iv))
    plain = blowfish_ctr(key, counter, datagram[13:])
    length = struct.unpack(">H", plain[:2])[0]
    body = plain[2:2 + length]
    assert struct.pack("!H", inet_checksum(body[:-2])) == body[-2:], "bad checksum"
    return datagram[3], body[:-6], struct.unpack(">I", body[-6:-2])[0]
