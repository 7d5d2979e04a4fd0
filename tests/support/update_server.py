#!/usr/bin/env python3
"""An HTTPS stand-in for the update service. Serves the files of a folder on 127.0.0.1
(port of the system's choice, printed on standard output as the first line). By path:
  /files/NAME       the file, its length stated
  /truncated/NAME   states the file's length, sends half of it, closes the connection
  /slow/NAME        the file in 1 KiB pieces, 0.2 s apart
  /redirect/NAME    a redirect to /files/NAME
  /plain/NAME       a redirect to plain http
Anything else is 404.
Usage: update_server.py CERT KEY FOLDER
"""
import http.server
import os
import ssl
import sys

import tls_http_server
import time

cert, key, folder = sys.argv[1:4]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        parts = self.path.split("/", 2)
        if len(parts) != 3 or "/" in parts[2] or parts[2] in ("", ".", ".."):
            return self.answer(404, b"")
        mode, name = parts[1], parts[2]
        if mode == "redirect":
            return self.answer(302, b"", {"Location": "/files/" + name})
        if mode == "plain":
            return self.answer(302, b"", {"Location": "http://127.0.0.1:9/files/" + name})
        path = os.path.join(folder, name)
        if not os.path.isfile(path):
            return self.answer(404, b"")
        with open(path, "rb") as f:
            data = f.read()
        if mode == "files":
            return self.answer(200, data)
        if mode == "truncated":
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        if mode == "slow":
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            try:
                for i in range(0, len(data), 1024):
                    self.wfile.write(data[i:i + 1024])
                    self.wfile.flush()
                    time.sleep(0.2)
            except (OSError, ssl.SSLError):
                pass
            self.close_connection = True
            return
        self.answer(404, b"")

    def answer(self, status, body, headers=None):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


tls_http_server.serve(Handler, cert, key)
