#!/usr/bin/python3
"""Local services and public clients for the end-to-end tests of gorv http.

  peers.py serve HTTP_PORT WS_PORT
      HTTP on 127.0.0.1:HTTP_PORT:
        /hello        a short greeting
        /host         the Host header the service received
        /blob/N       "blob N\\n" 2000 times
        /big?mib=M    M MiB of seeded pseudo-random bytes (default 256), generated on the fly
        /big.sha256?mib=M   the SHA-256 of that body, in hex
      WebSocket echo on 127.0.0.1:WS_PORT (every message is sent back as it came).
      Prints "ready" once both listen.

  peers.py ws-echo URL CONNECT_PORT
      Connects to URL (a ws:// URL whose host is a tunnel name) through 127.0.0.1:CONNECT_PORT,
      sends a text and a 1 MiB binary message, checks both come back unchanged, prints "echo ok".
"""
import asyncio
import hashlib
import http.server
import random
import sys
import threading
import urllib.parse

MIB = 1 << 20


def big_blocks(mib):
    for i in range(mib):
        yield random.Random(i).randbytes(MIB)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, body, ctype="text/plain"):
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        mib = int(query.get("mib", ["256"])[0])
        if url.path == "/hello":
            self.send_body(b"hello from the local service\n")
        elif url.path == "/host":
            self.send_body(self.headers.get("Host", "").encode())
        elif url.path.startswith("/blob/"):
            n = url.path[len("/blob/"):]
            self.send_body(("blob %s\n" % n).encode() * 2000)
        elif url.path == "/big":
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(mib * MIB))
            self.end_headers()
            for block in big_blocks(mib):
                self.wfile.write(block)
        elif url.path == "/big.sha256":
            h = hashlib.sha256()
            for block in big_blocks(mib):
                h.update(block)
            self.send_body(h.hexdigest().encode())
        else:
            self.send_error(404)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 1024  # many tunnel connections arrive at once


async def serve(http_port, ws_port):
    import websockets

    httpd = Server(("127.0.0.1", http_port), Handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()

    async def echo(ws, path=None):
        async for msg in ws:
            await ws.send(msg)

    async with websockets.serve(echo, "127.0.0.1", ws_port, max_size=None):
        print("ready", flush=True)
        await asyncio.Future()


async def ws_echo(url, connect_port):
    import websockets

    async with websockets.connect(url, host="127.0.0.1", port=connect_port, max_size=None) as ws:
        await ws.send("hello through the tunnel")
        if await ws.recv() != "hello through the tunnel":
            raise SystemExit("text message changed")
        payload = random.Random(7).randbytes(MIB)
        await ws.send(payload)
        if await ws.recv() != payload:
            raise SystemExit("binary message changed")
    print("echo ok", flush=True)


def main():
    if sys.argv[1] == "serve":
        asyncio.run(serve(int(sys.argv[2]), int(sys.argv[3])))
    elif sys.argv[1] == "ws-echo":
        asyncio.run(ws_echo(sys.argv[2], int(sys.argv[3])))
    else:
        raise SystemExit("unknown command " + sys.argv[1])


if __name__ == "__main__":
    main()
