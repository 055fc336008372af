"""A scripted SMTP peer for exact transcripts.

Usage: scripted_smtp_server.py SCRIPT.json TRANSCRIPT

Listens on 127.0.0.1 (a port of its own), prints "PORT <port>", then "READY", serves one connection, writes
every byte it received to TRANSCRIPT and prints "DONE" when the client has closed.

SCRIPT: {"greeting": reply, "rules": [[prefix, reply], ...], "data_end": reply}
A received line is answered by the first rule whose prefix starts it (compared without case);
after a 3yz answer to DATA the body is read up to the "." line, which gets "data_end".
A reply is sent as written (CR LF included by the script), or is one of:
  "@silent"   nothing
  "@close"    the connection is closed
  "@endless"  continuation lines until the client goes away
  "@longline" one line without end until the client goes away
  "@linger"   "221 bye", and the connection is kept open until the client closes it
Without a matching rule the answer is "500 unknown\r\n".
"""
import json
import socket
import sys

DEFAULT_RULES = [
    ["ehlo", "250-scripted\r\n250 SIZE 1000\r\n"],
    ["helo", "250 scripted\r\n"],
    ["mail", "250 sender ok\r\n"],
    ["rcpt", "250 recipient ok\r\n"],
    ["data", "354 go ahead\r\n"],
    ["quit", "221 bye\r\n"],
]


def main():
    script = json.load(open(sys.argv[1]))
    transcript = open(sys.argv[2], "wb")
    rules = script.get("rules", []) + DEFAULT_RULES
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print("PORT", listener.getsockname()[1], flush=True)
    print("READY", flush=True)
    conn, _ = listener.accept()
    reader = conn.makefile("rb")
    linger = False

    def send(reply):
        nonlocal linger
        try:
            if reply == "@silent":
                return True
            if reply == "@close":
                return False
            if reply == "@linger":
                linger = True
                conn.sendall(b"221 bye\r\n")
                return True
            if reply == "@endless":
                while True:
                    conn.sendall(b"250-" + b"x" * 70 + b"\r\n")
            if reply == "@longline":
                conn.sendall(b"250 ")
                while True:
                    conn.sendall(b"x" * 4096)
            conn.sendall(reply.encode("latin-1"))
            return True
        except OSError:
            return False

    alive = send(script.get("greeting", "220 scripted ready\r\n"))
    while alive:
        line = reader.readline()
        if not line:
            break
        transcript.write(line)
        transcript.flush()
        reply = "500 unknown\r\n"
        for prefix, answer in rules:
            if line.lower().startswith(prefix.lower().encode("latin-1")):
                reply = answer
                break
        alive = send(reply)
        if line.lower().startswith(b"data") and reply.startswith("3"):
            while True:
                body = reader.readline()
                transcript.write(body)
                transcript.flush()
                if not body or body == b".\r\n":
                    break
            alive = bool(body) and send(script.get("data_end", "250 queued\r\n"))
        if line.lower().startswith(b"quit") and not linger:
            break
    if linger:
        # Keeps the connection open until the client closes it.
        while reader.read(4096):
            pass
    conn.close()
    transcript.close()
    print("DONE", flush=True)


main()
