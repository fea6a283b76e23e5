#!/usr/bin/python3
"""An HTTP server with the answers that gorv-server never gives, for the update tests.

Usage: update_peer.py PORT LOG MODE [ARG...]

Every request is logged to LOG as one JSON line {"method", "path", "ua"}. MODE decides the
answer to every GET:
  redirect URL          302 to URL
  serve FILE            200 with FILE
  truncate FILE         200 announcing FILE's length, half of it sent, then the connection closed
  hold FILE RELEASE     200 with FILE's length; half is sent, the rest once the file RELEASE exists
  hold-unsized FILE RELEASE   the same without a Content-Length (the body ends with the connection)
"""
import http.server
import json
import os
import sys
import time

PORT, LOG, MODE, ARGS = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4:]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"  # one request per connection

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(LOG, "a") as log:
            log.write(json.dumps({"method": "GET", "path": self.path,
                                  "ua": self.headers.get("User-Agent", "")}) + "\n")
        if MODE == "redirect":
            self.send_response(302)
            self.send_header("Location", ARGS[0])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(ARGS[0], "rb") as f:
            body = f.read()
        half = len(body) // 2
        self.send_response(200)
        if MODE != "hold-unsized":
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if MODE == "serve":
            self.wfile.write(body)
        elif MODE == "truncate":
            self.wfile.write(body[:half])
        elif MODE in ("hold", "hold-unsized"):
            self.wfile.write(body[:half])
            self.wfile.flush()
            while not os.path.exists(ARGS[1]):
                time.sleep(0.02)
            self.wfile.write(body[half:])
        else:
            raise SystemExit("unknown mode " + MODE)


http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
