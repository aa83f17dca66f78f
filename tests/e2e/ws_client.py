#!/usr/bin/python3
"""A WebSocket client: connects to the URL, sends each further argument as a message and
prints each echo on its own line, then closes cleanly."""
import asyncio
import sys

import websockets


async def main(url, messages):
    async with websockets.connect(url, open_timeout=20, close_timeout=10) as socket:
        for message in messages:
            await socket.send(message)
            print(await asyncio.wait_for(socket.recv(), 20), flush=True)


asyncio.run(main(sys.argv[1], sys.argv[2:]))
