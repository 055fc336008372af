#!/usr/bin/python3
"""A UDP collector for the network log stream tests.

Binds one UDP socket, prints "ready PORT", then prints one line per datagram received:

  datagram N hex=<all bytes>          (N counts from 1)
  syslog pri=.. version=.. timestamp=.. hostname=.. app=.. procid=.. msgid=.. sd=.. msg=<hex>
  syslog-error <why>                      (with --syslog: the bytes break RFC 5424)
  radius code=.. id=.. length=.. auth=ok|bad attrs=T:hex,.. vsa=V/T:hex,..
  radius-error <why>                      (with --radius-secret-file)

  end N                                (the datagram's lines are complete)

Stops after --count datagrams (0: never).
"""
import argparse
import datetime
import hashlib
import re
import socket
import struct
import sys

PRINTUSASCII = rb"[\x21-\x7e]"
HEADER = re.compile(
    rb"<(?P<pri>[0-9]{1,3})>(?P<version>[1-9][0-9]{0,2}) "
    rb"(?P<timestamp>-|[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(?:\.[0-9]{1,6})?"
    rb"(?:Z|[+-][0-9]{2}:[0-9]{2})) "
    rb"(?P<hostname>" + PRINTUSASCII + rb"{1,255}) "
    rb"(?P<app>" + PRINTUSASCII + rb"{1,48}) "
    rb"(?P<procid>" + PRINTUSASCII + rb"{1,128}) "
    rb"(?P<msgid>" + PRINTUSASCII + rb"{1,32}) "
    rb"(?P<sd>-)"
    rb"(?: (?P<msg>.*))?\Z",
    re.DOTALL,
)
BOM = b"\xef\xbb\xbf"


def check_syslog(data):
    match = HEADER.match(data)
    if not match:
        return "syslog-error header does not match"
    if int(match["pri"]) > 191:
        return "syslog-error PRI above 191"
    stamp = match["timestamp"].decode()
    if stamp != "-":
        try:
            datetime.datetime.fromisoformat(stamp.replace("Z", "+00:00"))
        except ValueError:
            return "syslog-error bad date " + stamp
    msg = match["msg"] or b""
    if msg.startswith(BOM):
        try:
            msg[len(BOM):].decode("utf-8")
        except UnicodeDecodeError:
            return "syslog-error MSG after BOM is not UTF-8"
    fields = ["pri", "version", "timestamp", "hostname", "app", "procid", "msgid", "sd"]
    text = " ".join(f"{name}={match[name].decode()}" for name in fields)
    return f"syslog {text} msg={msg.hex()}"


def check_radius(data, secret):
    if len(data) < 20:
        return "radius-error shorter than a header"
    code, ident, length = struct.unpack("!BBH", data[:4])
    if length != len(data):
        return f"radius-error length field {length} but {len(data)} bytes"
    expected = hashlib.md5(data[:4] + bytes(16) + data[20:] + secret).digest()
    auth = "ok" if expected == data[4:20] else "bad"
    attrs, vsas = [], []
    at = 20
    while at < length:
        if at + 2 > length:
            return "radius-error truncated attribute"
        kind, size = data[at], data[at + 1]
        if size < 2 or at + size > length:
            return f"radius-error attribute {kind} of length {size} does not fit"
        value = data[at + 2:at + size]
        if kind == 26:
            if len(value) < 6:
                return "radius-error short vendor attribute"
            vendor, vtype, vlen = struct.unpack("!IBB", value[:6])
            if vlen != len(value) - 4:
                return f"radius-error vendor length {vlen} in {len(value)} bytes"
            vsas.append(f"{vendor}/{vtype}:{value[6:].hex()}")
        else:
            attrs.append(f"{kind}:{value.hex()}")
        at += size
    return (f"radius code={code} id={ident} length={length} auth={auth} "
            f"attrs={','.join(attrs)} vsa={','.join(vsas)} authenticator={data[4:20].hex()}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--count", type=int, default=0)
    parser.add_argument("--syslog", action="store_true")
    parser.add_argument("--radius-secret-file")
    args = parser.parse_args()
    secret = None
    if args.radius_secret_file:
        with open(args.radius_secret_file, "rb") as f:
            secret = f.read()

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((args.bind, args.port))
    print(f"ready {sock.getsockname()[1]}", flush=True)
    received = 0
    while args.count == 0 or received < args.count:
        data, _ = sock.recvfrom(65536)
        received += 1
        lines = [f"datagram {received} hex={data.hex()}"]
        if args.syslog:
            lines.append(check_syslog(data))
        if secret is not None:
            lines.append(check_radius(data, secret))
        lines.append(f"end {received}")
        print("\n".join(lines), flush=True)


if __name__ == "__main__":
    sys.exit(main())
