"""An SMTP server for trying Vandoro on this machine: accepts every mail and prints it, with its
envelope (MAIL FROM and every RCPT TO, where the blind copies are), to standard output.

Run through scripts/smtp-debug-server, which installs python3-aiosmtpd first.
"""
import argparse
import signal

from aiosmtpd.controller import Controller


class PrintingHandler:
    async def handle_DATA(self, server, session, envelope):
        print("---------- mail da %s ----------" % session.peer[0])
        print("MAIL FROM: <%s>" % envelope.mail_from)
        for recipient in envelope.rcpt_tos:
            print("RCPT TO: <%s>" % recipient)
        print()
        print(envelope.content.decode("utf-8", "replace").rstrip("\r\n").replace("\r\n", "\n"))
        print("---------- fine ----------", flush=True)
        return "250 OK"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8025)
    args = parser.parse_args()
    # Ctrl+C and SIGTERM are taken by sigwait below, also in the server's thread.
    stop = {signal.SIGINT, signal.SIGTERM}
    signal.pthread_sigmask(signal.SIG_BLOCK, stop)
    controller = Controller(PrintingHandler(), hostname=args.host, port=args.port)
    controller.start()
    print("Server SMTP di prova su %s:%d (Ctrl+C per fermarlo)" % (args.host, args.port), flush=True)
    signal.sigwait(stop)
    controller.stop()


if __name__ == "__main__":
    main()
