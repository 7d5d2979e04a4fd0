#!/usr/bin/env python3
"""An HTTPS stand-in for a logging service. Listens on 127.0.0.1 (port of the system's
choice, printed on standard output as the first line) and appends one JSON line per event to
the log file:
  {"event": "request", "method", "path", "headers": [[name, value]...], "body"}
  {"event": "closed"}   a silent connection the client gave up on
Modes: ok (answers 200), redirect-loop (301 to itself), redirect-http:<port> (302 to a
plain http URL), silent (reads the request, never answers).
Usage: https_recorder.py CERT KEY LOGFILE MODE
"""
import http.server
import json
import select
import ssl
import sys

import tls_http_server
import threading

cert, key, logfile, mode = sys.argv[1:5]
lock = threading.Lock()


def record(entry):
    with lock, open(logfile, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_PUT(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length > 0 else b""
        record({"event": "request", "method": self.command, "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "surrogateescape")})
        if mode == "silent":
            # Wait until the client closes the connection.
            while True:
                ready, _, _ = select.select([self.connection], [], [], 60)
                if not ready:
                    continue
                try:
                    if not self.connection.recv(1):
                        break
                except (OSError, ssl.SSLError):
                    break
            record({"event": "closed"})
            self.close_connection = True
            return
        if mode == "redirect-loop":
            self.send_response(301)
            self.send_header("Location", self.path)
        elif mode.startswith("redirect-http:"):
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:%s/plain" % mode.split(":", 1)[1])
        else:
            self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_POST = do_PUT
    do_GET = do_PUT


tls_http_server.serve(Handler, cert, key)
