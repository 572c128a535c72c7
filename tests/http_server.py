#!/usr/bin/env python3
"""A local HTTP server for the tests: http_server.py LOG_FILE

Listens on 127.0.0.1 on a free port, prints the port on the first line of its output, and appends
every request it receives to LOG_FILE as one JSON line {method, path, headers, body_hex} before it
answers. What it answers is chosen by the path, anywhere in it, so that a test can put a mode in
front of an API path (".../status/500/api/telemetry"):

  /status/CODE       answer CODE with the body "status CODE"; followed by "/then-close" or
                     "/then-stall", only the head is sent (announcing that body), then the
                     connection is closed, or kept open without another byte
  /file?size=N       200 with N bytes of a fixed pattern (byte i is i % 251); honours a Range
                     header "bytes=A-" or "bytes=A-B" with 206 and Content-Range
  /redirect?to=PATH  302 to PATH
  /truncate?size=N   announce N bytes of the pattern, send half of them, close the connection
  /stall-body        200 announcing 1000 bytes, send 10, then send nothing more
  /stall-head        read the request, then never answer
  /garbage           answer bytes that are not HTTP, then close
  /slow?chunks=N&ms=M  200 with N chunks of 100 pattern bytes, M ms apart
  /body/HEX          200 with the bytes written in hexadecimal (a JSON answer, say)
  /no-range          with /file: ignore a Range header and send the whole file with 200
  anything else      200 with the body "ok"

Where a test cannot add a query (the mode is a prefix of a path the program appends to), the
numbers may also stand in the path as "/size=N", "/chunks=N" or "/ms=M"; the query wins.
"""

import http.server
import json
import re
import sys
import threading
import time
import urllib.parse

LOG_LOCK = threading.Lock()


def pattern(start, end):
    return bytes(i % 251 for i in range(start, end))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def record(self, body):
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_hex": body.hex(),
        }
        with LOG_LOCK, open(self.server.log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry) + "\n")

    def send(self, code, body, headers=()):
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.answer(b"")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.answer(self.rfile.read(length))

    def answer(self, body):
        self.record(body)
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        path = url.path
        for key in ("size", "chunks", "ms"):
            in_path = re.search(r"/%s=(\d+)(?=/|$)" % key, path)
            if in_path and key not in query:
                query[key] = in_path.group(1)
        size = int(query.get("size", "1000"))

        status = re.search(r"/status/(\d{3})", path)
        body = re.search(r"/body/([0-9a-fA-F]*)", path)
        if body:
            self.send(200, bytes.fromhex(body.group(1)))
        elif status:
            code = int(status.group(1))
            text = ("status %d" % code).encode()
            if "/then-close" in path or "/then-stall" in path:
                self.send_response(code)
                self.send_header("Content-Length", str(len(text)))
                self.end_headers()
                self.wfile.flush()
                if "/then-stall" in path:
                    self.hang()
                else:
                    self.close_connection = True
            else:
                self.send(code, text)
        elif "/file" in path:
            self.send_file(size, honour_range="/no-range" not in path)
        elif "/redirect" in path:
            self.send(302, b"moved", [("Location", query.get("to", "/"))])
        elif "/truncate" in path:
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            self.wfile.write(pattern(0, size // 2))
            self.wfile.flush()
            self.close_connection = True
        elif "/stall-body" in path:
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(pattern(0, 10))
            self.wfile.flush()
            self.hang()
        elif "/stall-head" in path:
            self.hang()
        elif "/garbage" in path:
            self.wfile.write(b"\x00\x01 this is not HTTP \xff\xfe\r\n\r\n")
            self.wfile.flush()
            self.close_connection = True
        elif "/slow" in path:
            chunks = int(query.get("chunks", "5"))
            delay = int(query.get("ms", "300")) / 1000.0
            self.send_response(200)
            self.send_header("Content-Length", str(chunks * 100))
            self.end_headers()
            for i in range(chunks):
                self.wfile.write(pattern(i * 100, (i + 1) * 100))
                self.wfile.flush()
                time.sleep(delay)
        else:
            self.send(200, b"ok")

    def send_file(self, size, honour_range=True):
        match = honour_range and re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range", ""))
        if not match:
            self.send(200, pattern(0, size))
            return
        start = int(match.group(1))
        end = min(int(match.group(2)) + 1 if match.group(2) else size, size)
        if start >= size:
            self.send(416, b"", [("Content-Range", "bytes */%d" % size)])
            return
        self.send(206, pattern(start, end), [("Content-Range", "bytes %d-%d/%d" % (start, end - 1, size))])

    def hang(self):
        # Keeps the connection open without a byte until the client gives up.
        self.close_connection = True
        while self.rfile.read(1):
            pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    server.log_path = sys.argv[1]
    open(server.log_path, "w").close()
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
