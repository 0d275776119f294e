"""An SMTP sink on a slow network: every reply leaves a fixed delay after the line it answers
arrived, as a server a round trip away would answer. Replies to commands that came together
(PIPELINING) leave together, in order, after one delay; the message data is read and thrown
away. It answers every command with success and serves any number of connections at once.

Usage: latency_sink.py PORT DELAY_MS [--pipelining]
(prints "ready" once it listens on 127.0.0.1:PORT; --pipelining offers PIPELINING in EHLO)
"""
import asyncio
import sys


class Session(asyncio.Protocol):
    def __init__(self, delay, pipelining):
        self.delay = delay
        self.pipelining = pipelining
        self.pending = b""
        self.in_data = False
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport
        self.reply(b"220 latency-sink ESMTP")

    def reply(self, text):
        loop = asyncio.get_running_loop()
        # Equal delays from later arrivals end later: the replies keep their order.
        loop.call_later(self.delay, self.send, text + b"\r\n")

    def send(self, data):
        if not self.transport.is_closing():
            self.transport.write(data)

    def data_received(self, data):
        self.pending += data
        while True:
            if self.in_data:
                end = self.pending.find(b"\r\n.\r\n")
                if end < 0:
                    # Keep only what may begin the end marker.
                    self.pending = self.pending[-4:]
                    return
                self.pending = self.pending[end + 5:]
                self.in_data = False
                self.reply(b"250 2.0.0 Ok: queued")
                continue
            at = self.pending.find(b"\r\n")
            if at < 0:
                return
            line, self.pending = self.pending[:at], self.pending[at + 2:]
            self.command(line)

    def command(self, line):
        verb = line[:4].upper()
        if verb == b"EHLO":
            lines = [b"250-latency-sink", b"250-8BITMIME", b"250-SIZE 0"]
            if self.pipelining:
                lines.append(b"250-PIPELINING")
            lines.append(b"250 SMTPUTF8")
            self.reply(b"\r\n".join(lines))
        elif verb == b"DATA":
            # The data follows the command: the end marker is looked for from its line break.
            self.pending = b"\r\n" + self.pending
            self.in_data = True
            self.reply(b"354 End data with <CR><LF>.<CR><LF>")
        elif verb == b"QUIT":
            self.reply(b"221 2.0.0 Bye")
            asyncio.get_running_loop().call_later(self.delay, self.transport.close)
        else:
            self.reply(b"250 2.0.0 Ok")


async def main():
    port, delay_ms = int(sys.argv[1]), float(sys.argv[2])
    pipelining = "--pipelining" in sys.argv[3:]
    loop = asyncio.get_running_loop()
    server = await loop.create_server(lambda: Session(delay_ms / 1000.0, pipelining), "127.0.0.1", port,
                                      backlog=100)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
