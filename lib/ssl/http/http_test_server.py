#!/usr/bin/python3
"""Test peer for the download client: answers on 127.0.0.1:PORT by path.

/echo            200, the body is the request as received: "METHOD PATH count=N", the header
                 lines, an empty line, then the request body
/status/CODE     that status with a short body
/expect417       417 to the first request (whatever it carries), then as /echo
/always417       417 to every request
/redirect        302 to /next with a body of its own
/setcookie       a short body with a Set-Cookie header
/slow            a large body, one byte every 20 ms, until the client goes away
"""
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

counts = {}
counts_lock = threading.Lock()


def count(path):
    with counts_lock:
        counts[path] = counts.get(path, 0) + 1
        return counts[path]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def refuse_expectation(self):
        self.send_response(417)
        self.send_header("Content-Length", "0")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    def wants_417(self, path):
        return path == "/always417" or (path == "/expect417" and counts.get(path, 0) == 0)

    def handle_expect_100(self):
        if self.wants_417(self.path):
            count(self.path)
            self.refuse_expectation()
            return False
        return super().handle_expect_100()

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(length) if length else b""

    def reply(self, code, body, extra=()):
        self.send_response(code)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def serve(self):
        path = self.path
        if self.wants_417(path):
            count(path)
            self.read_body()
            self.refuse_expectation()
            return
        n = count(path)
        body = self.read_body()
        lines = "".join(f"{name}: {value}\n" for name, value in self.headers.items())
        dump = f"{self.command} {path} count={n}\n{lines}\n".encode("latin-1") + body
        if path.startswith("/status/"):
            code = int(path[len("/status/"):])
            self.reply(code, f"status page {code}\n".encode())
        elif path == "/redirect":
            self.reply(302, b"moved elsewhere\n", [("Location", "/next")])
        elif path == "/setcookie":
            self.reply(200, b"cookie set\n", [("Set-Cookie", "session=secret123; Path=/")])
        elif path == "/slow":
            self.send_response(200)
            self.send_header("Content-Length", "10000000")
            self.end_headers()
            try:
                while True:
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(0.02)
            except OSError:
                self.close_connection = True
        else:
            self.reply(200, dump)

    do_GET = do_POST = do_PUT = do_HEAD = serve


def main():
    server = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
    server.daemon_threads = True
    print("ready port", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
