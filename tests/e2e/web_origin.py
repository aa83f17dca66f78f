#!/usr/bin/python3
"""A web origin for the HTTP forwarding tests, on loopback.

HTTP (its port printed as "http=PORT"): "/big?n=N" answers N bytes, written a MiB at a
time; any other GET answers what arrived: the request line, then every header as
"Name: value", one a line. WebSocket ("ws=PORT"): every message is echoed back.
Runs until it is terminated.
"""
import asyncio
import http.server
import sys
import threading

import websockets


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        if self.path.startswith("/big?n="):
            size = int(self.path[len("/big?n="):])
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            chunk = b"x" * (1 << 20)
            while size > 0:
                n = min(size, len(chunk))
                self.wfile.write(chunk[:n])
                size -= n
            return
        lines = [self.requestline]
        lines += [f"{name}: {value}" for name, value in self.headers.items()]
        body = ("\n".join(lines) + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


async def echo(socket):
    async for message in socket:
        await socket.send(message)


async def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"http={server.server_address[1]}", flush=True)
    async with websockets.serve(echo, "127.0.0.1", 0) as ws:
        print(f"ws={ws.sockets[0].getsockname()[1]}", flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
