#!/usr/bin/env python3
"""A TCP link between a Firebird client and the server for the benchmark: forwards every
connection to the server, holds each answer of the server back by DELAY milliseconds (the
round-trip time of a slow network) and counts round trips: a round trip begins each time the
client sends after it last received (or for the first time).

usage: link-proxy.py LISTEN_PORT TARGET_PORT DELAY_MS COUNT_FILE
Writes the total of round trips of all connections to COUNT_FILE after every answer."""
import asyncio
import sys

listen_port, target_port = int(sys.argv[1]), int(sys.argv[2])
delay = float(sys.argv[3]) / 1000.0
count_file = sys.argv[4]
trips = 0


def save():
    with open(count_file, 'w') as f:
        f.write(str(trips) + '\n')


async def handle(client_reader, client_writer):
    global trips
    server_reader, server_writer = await asyncio.open_connection('127.0.0.1', target_port)
    state = {'answered': True}
    loop = asyncio.get_running_loop()

    async def upstream():
        global trips
        while data := await client_reader.read(65536):
            if state['answered']:
                trips += 1
                state['answered'] = False
            server_writer.write(data)
            await server_writer.drain()
        server_writer.close()

    async def downstream():
        pending = asyncio.Queue()

        async def release():
            while True:
                due, data = await pending.get()
                if data is None:
                    break
                wait = due - loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                client_writer.write(data)
                await client_writer.drain()
            client_writer.close()

        releaser = asyncio.create_task(release())
        while data := await server_reader.read(65536):
            state['answered'] = True
            pending.put_nowait((loop.time() + delay, data))
            save()
        pending.put_nowait((0, None))
        await releaser

    try:
        await asyncio.gather(upstream(), downstream())
    except (ConnectionError, OSError):
        pass
    finally:
        for w in (client_writer, server_writer):
            try:
                w.close()
            except Exception:
                pass


async def main():
    save()
    server = await asyncio.start_server(handle, '127.0.0.1', listen_port)
    async with server:
        await server.serve_forever()


asyncio.run(main())
