"""Sends one personal mail per recipient with Python's smtplib over one connection: EHLO once,
then MAIL, RCPT and DATA for every recipient, the merge field of the prepared message replaced by
the recipient's name.

Usage: smtplib_personal.py HOST PORT SENDER LIST MESSAGE
LIST is "Nome;Email" with a header line; MESSAGE the whole message (header and body) holding
{{Nome}} where the name goes.
"""
import smtplib
import sys


def main():
    host, port, sender, list_path, message_path = sys.argv[1:6]
    with open(list_path, encoding="utf-8") as f:
        rows = [line.rstrip("\r\n").split(";") for line in f][1:]
    with open(message_path, "rb") as f:
        message = f.read()
    with smtplib.SMTP(host, int(port), timeout=30) as smtp:
        smtp.ehlo("localhost")
        for name, address in rows:
            smtp.sendmail(sender, [address], message.replace(b"{{Nome}}", name.encode("utf-8")))


if __name__ == "__main__":
    main()
