#!/usr/bin/python3
"""WebSocket server for the transport tests.

Usage: ws_peer.py PORT [TLS_PORT CERT KEY]

The request path picks the behaviour; every connection ends with a line
"closed <path> <code> <reason>" on standard output.
"""
import asyncio
import json
import os
import ssl
import sys

import websockets


async def handler(ws, path=None):
    path = ws.path
    try:
        if path == "/echo":
            async for msg in ws:
                await ws.send(msg)
        elif path == "/headers":
            await ws.send(json.dumps(list(ws.request_headers.raw_items())).encode())
            await ws.wait_closed()
        elif path == "/big":
            await ws.send(bytes(range(256)) * 4096)  # 1 MiB in one message
            await ws.wait_closed()
        elif path.startswith("/close/"):
            await ws.send(b"before close")
            await ws.close(int(path[len("/close/"):]), "reason text")
        elif path == "/text":
            await ws.send("some text")
            await ws.wait_closed()
        elif path == "/ping":
            waiter = await ws.ping(b"ping-payload")
            await asyncio.wait_for(waiter, 5)
            await ws.send(b"pong received")
            await ws.wait_closed()
        else:
            await ws.wait_closed()
    except websockets.ConnectionClosed:
        pass
    print("closed", path, ws.close_code, ws.close_reason, flush=True)


async def main():
    port = int(sys.argv[1])
    servers = [await websockets.serve(handler, "127.0.0.1", port, max_size=None)]
    if len(sys.argv) > 4:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[3], sys.argv[4])
        servers.append(await websockets.serve(handler, "127.0.0.1", int(sys.argv[2]), ssl=ctx, max_size=None))
    print("ready", flush=True)
    # Ends with the test process, also when that one crashes.
    parent = os.getppid()
    while os.getppid() == parent:
        await asyncio.sleep(0.5)


asyncio.run(main())
