#!/usr/bin/python3
"""SMTP server for tests and benchmarks, built on aiosmtpd.

Listens on a loopback port (0 picks a free one) and prints "PORT <n>" once it accepts
connections. Every connection N is recorded in the record folder:
  session-N.client     the exact bytes the client sent, DATA included
  session-N.server     the exact bytes the server answered
  message-N-K.eml      the content of the K-th message of the session, dot-unstuffed
  message-N-K.json     its envelope: {"mail_from": ..., "rcpt_tos": [...]}, with "mail_options"
                       when MAIL FROM carried parameters (SIZE=, BODY=)
  session-N.tls        with TLS: how many of the client's bytes came before the handshake
With --tls-cert and --tls-key the server offers STARTTLS, refuses mail before it
(--require-starttls) and offers AUTH only under TLS; with --implicit-tls as well, it speaks
TLS from the first byte instead.
Runs until terminated, until --lifetime seconds have passed, or, with --watch-stdin, until
its standard input closes (so it ends with the test program that started it).
"""

import argparse
import asyncio
import itertools
import json
import logging
import os
import signal
import ssl
import sys
import threading

from aiosmtpd.smtp import SMTP, AuthResult

_session_numbers = itertools.count(1)


def _append(path, data):
    with open(path, "ab") as f:
        f.write(data)


class RecordingHandler:
    def __init__(self, refuse, rcpt_replies=None, rcpt_limit=0, final_reply=None, greylist=False,
                 drop_after_data=0, final_replies=None):
        self.final_replies = {a.lower(): r for a, r in (final_replies or {}).items()}
        self.refuse = {a.lower() for a in refuse}
        self.rcpt_replies = {a.lower(): r for a, r in (rcpt_replies or {}).items()}
        self.rcpt_limit = rcpt_limit
        self.final_reply = final_reply
        self.greylist = greylist
        self.seen = set()
        self.drop_after_data = drop_after_data
        self.messages = 0

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if address.lower() in self.refuse:
            return "550 5.1.0 <%s>: Sender address rejected" % address
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower() in self.rcpt_replies:
            return self.rcpt_replies[address.lower()]
        if address.lower() in self.refuse:
            return "550 5.1.1 <%s>: Recipient address rejected" % address
        if self.rcpt_limit and len(envelope.rcpt_tos) >= self.rcpt_limit:
            return "452 4.5.3 Error: too many recipients"
        if self.greylist and address.lower() not in self.seen:
            self.seen.add(address.lower())
            return "450 4.7.1 <%s>: Recipient address rejected: Greylisted, try again later" % address
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.final_reply:
            return self.final_reply
        first = envelope.rcpt_tos[0].lower() if envelope.rcpt_tos else ""
        if first in self.final_replies:
            return self.final_replies[first]
        server.message_count += 1
        base = os.path.join(server.record_dir, "message-%d-%d" % (server.number, server.message_count))
        with open(base + ".json", "w") as f:
            record = {"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos}
            if envelope.mail_options:
                record["mail_options"] = envelope.mail_options
            json.dump(record, f)
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content or b"")
        self.messages += 1
        # The message is kept, but the connection ends before the reply: the client cannot know.
        if self.messages == self.drop_after_data:
            server.drop_before_reply = True
        return "250 Message accepted for delivery"


class PipeliningHandler(RecordingHandler):
    """Offers PIPELINING; aiosmtpd reads commands one line at a time, so a group is answered in turn."""

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        return responses[:-1] + ["250-PIPELINING"] + responses[-1:]


class RecordingSMTP(SMTP):
    def __init__(self, handler, record_dir, data_reply=None, reply_delay=0.0, messages_per_session=0, **kwargs):
        super().__init__(handler, **kwargs)
        self.messages_per_session = messages_per_session
        self.data_reply = data_reply
        self.reply_delay = reply_delay
        self.record_dir = record_dir
        self.number = next(_session_numbers)
        self.message_count = 0
        self.client_log = os.path.join(record_dir, "session-%d.client" % self.number)
        self.server_log = os.path.join(record_dir, "session-%d.server" % self.number)
        self.tls_log = os.path.join(record_dir, "session-%d.tls" % self.number)
        _append(self.client_log, b"")
        _append(self.server_log, b"")

    def connection_made(self, transport):
        # The second call is the switch to TLS after STARTTLS; a TLS transport in the first is
        # TLS from the first byte.
        upgraded = self.transport is not None and self._original_transport is not None
        if upgraded or transport.get_extra_info("sslcontext") is not None:
            with open(self.tls_log, "w") as f:
                f.write(str(os.path.getsize(self.client_log)))
        super().connection_made(transport)

    def _client_connected_cb(self, reader, writer):
        super()._client_connected_cb(reader, writer)
        # readline() goes through readuntil(), so these two see every byte once.
        read_until, read = reader.readuntil, reader.read

        async def recording_readuntil(separator=b"\n"):
            data = await read_until(separator)
            _append(self.client_log, data)
            return data

        async def recording_read(n=-1):
            data = await read(n)
            _append(self.client_log, data)
            return data

        reader.readuntil = recording_readuntil
        reader.read = recording_read

    async def smtp_DATA(self, arg):
        if self.data_reply:
            await self.push(self.data_reply)
            return
        await super().smtp_DATA(arg)
        # A server that takes so many messages per connection ends it after the last one.
        if self.messages_per_session and self.message_count >= self.messages_per_session:
            self.transport.close()

    async def push(self, status):
        if getattr(self, "drop_before_reply", False):
            self.drop_before_reply = False
            self.transport.close()
            return
        if self.reply_delay:
            await asyncio.sleep(self.reply_delay)
        data = status.encode("ascii") if isinstance(status, str) else status
        _append(self.server_log, data + b"\r\n")
        await super().push(status)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--record", required=True, help="folder for the session records")
    parser.add_argument("--hostname", default="peer.test")
    parser.add_argument("--auth-user", help="offer AUTH over plain TCP and accept this user")
    parser.add_argument("--auth-password", default="")
    parser.add_argument("--auth-mechanisms", default="LOGIN PLAIN",
                        help="mechanisms offered with --auth-user, blank-separated")
    parser.add_argument("--refuse", action="append", default=[],
                        help="address refused in MAIL FROM and RCPT TO (repeatable)")
    parser.add_argument("--rcpt-reply", action="append", default=[],
                        help="ADDRESS=REPLY: answer RCPT TO for ADDRESS with REPLY (repeatable)")
    parser.add_argument("--data-reply", help="answer DATA with this reply instead of 354")
    parser.add_argument("--reply-delay", type=float, default=0.0,
                        help="seconds to wait before every reply, the greeting included (a slow server)")
    parser.add_argument("--rcpt-limit", type=int, default=0,
                        help="recipients taken per transaction; the next get 452 (too many recipients)")
    parser.add_argument("--final-reply", help="answer the message's final '.' with this reply")
    parser.add_argument("--final-reply-for", action="append", default=[],
                        help="ADDRESS=REPLY: answer the final '.' of a message to ADDRESS (its first recipient) "
                             "with REPLY, the message not kept (repeatable)")
    parser.add_argument("--size-limit", type=int, default=0, help="SIZE offered; larger messages get 552")
    parser.add_argument("--smtputf8", action="store_true", help="offer SMTPUTF8")
    parser.add_argument("--pipelining", action="store_true", help="offer PIPELINING")
    parser.add_argument("--messages-per-session", type=int, default=0,
                        help="close the connection once this many messages were accepted on it")
    parser.add_argument("--tls-cert", help="PEM certificate chain of the server: TLS is offered")
    parser.add_argument("--tls-key", help="PEM key of --tls-cert")
    parser.add_argument("--require-starttls", action="store_true",
                        help="with --tls-cert: refuse every command but EHLO, STARTTLS, NOOP, QUIT before TLS")
    parser.add_argument("--implicit-tls", action="store_true",
                        help="with --tls-cert: TLS from the first byte instead of STARTTLS")
    parser.add_argument("--greylist", action="store_true",
                        help="answer the first RCPT TO of every recipient with 450 (greylisting)")
    parser.add_argument("--drop-after-data", type=int, default=0,
                        help="keep the Nth message (from 1, over all sessions), then close without a reply")
    parser.add_argument("--lifetime", type=float, default=900.0, help="seconds before it stops itself")
    parser.add_argument("--watch-stdin", action="store_true", help="stop when standard input closes")
    args = parser.parse_args()

    logging.basicConfig(level=logging.ERROR)
    os.makedirs(args.record, exist_ok=True)
    handler_class = PipeliningHandler if args.pipelining else RecordingHandler
    handler = handler_class(args.refuse, dict(r.split("=", 1) for r in args.rcpt_reply),
                            rcpt_limit=args.rcpt_limit, final_reply=args.final_reply, greylist=args.greylist,
                            drop_after_data=args.drop_after_data,
                            final_replies=dict(r.split("=", 1) for r in args.final_reply_for))

    smtp_options = {"hostname": args.hostname, "enable_SMTPUTF8": args.smtputf8}
    if args.size_limit:
        smtp_options["data_size_limit"] = args.size_limit
    server_ssl = None
    tls = args.tls_cert is not None
    if tls:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        if args.implicit_tls:
            server_ssl = context
        else:
            smtp_options.update(tls_context=context, require_starttls=args.require_starttls)
    if args.auth_user is not None:
        offered = set(args.auth_mechanisms.upper().split())
        user = args.auth_user.encode("utf-8")
        password = args.auth_password.encode("utf-8")

        def authenticator(server, session, envelope, mechanism, auth_data):
            ok = auth_data.login == user and auth_data.password == password
            # Not handled: aiosmtpd itself answers a refusal with 535.
            return AuthResult(success=ok, handled=False)

        # Under STARTTLS, AUTH waits for TLS; TLS from the first byte covers it already.
        smtp_options.update(auth_require_tls=tls and not args.implicit_tls, authenticator=authenticator,
                            auth_exclude_mechanism=[m for m in ("LOGIN", "PLAIN") if m not in offered])

    async def serve():
        loop = asyncio.get_running_loop()
        server = await loop.create_server(
            lambda: RecordingSMTP(handler, args.record, data_reply=args.data_reply,
                                  reply_delay=args.reply_delay, messages_per_session=args.messages_per_session,
                                  loop=loop, **smtp_options),
            "127.0.0.1", args.port, ssl=server_ssl)
        stop = loop.create_future()

        def finish():
            if not stop.done():
                stop.set_result(None)

        # In place before the port is announced, so a stop request never finds them missing.
        for sig in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(sig, finish)

        # os.read takes no lock of the interpreter's stdin object, so the interpreter can shut
        # down while this thread still waits in it.
        def watch_stdin(fd):
            try:
                while os.read(fd, 4096):
                    pass
            except OSError:
                pass
            try:
                loop.call_soon_threadsafe(finish)
            except RuntimeError:
                pass  # the loop has already ended

        if args.watch_stdin:
            threading.Thread(target=watch_stdin, args=(sys.stdin.fileno(),), daemon=True).start()
        loop.call_later(args.lifetime, finish)
        print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
        await stop
        server.close()

    asyncio.run(serve())


if __name__ == "__main__":
    main()
