"""A minimal SMTP sink that reads the message data in large blocks and throws it away.

smtp-sink reads its input one character at a time, which caps it at a few hundred MiB/s on one
core; this sink shows what a sender manages when the receiver is not the limit. It answers
every command with success, keeps no message and serves one connection at a time.

Usage: bulk_sink.py PORT   (prints "ready" once it listens on 127.0.0.1:PORT)
"""
import socket
import sys

END = b"\r\n.\r\n"


def serve(conn):
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    conn.sendall(b"220 bulk-sink ESMTP\r\n")
    pending = b""
    while True:
        block = conn.recv(1 << 20)
        if not block:
            return
        pending += block
        while b"\r\n" in pending:
            line, pending = pending.split(b"\r\n", 1)
            command = line[:4].upper()
            if command == b"DATA":
                conn.sendall(b"354 End data with <CR><LF>.<CR><LF>\r\n")
                # The data began with a line break of the command; look for the end across blocks.
                tail = b"\r\n" + pending
                while True:
                    at = tail.find(END)
                    if at >= 0:
                        pending = tail[at + len(END):]
                        break
                    block = conn.recv(1 << 20)
                    if not block:
                        return
                    tail = tail[-4:] + block
                conn.sendall(b"250 2.0.0 Ok\r\n")
            elif command == b"QUIT":
                conn.sendall(b"221 Bye\r\n")
                return
            else:
                conn.sendall(b"250 Ok\r\n")


def main():
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", int(sys.argv[1])))
    server.listen(16)
    print("ready", flush=True)
    while True:
        conn, _ = server.accept()
        with conn:
            try:
                serve(conn)
            except OSError:
                pass


if __name__ == "__main__":
    main()
