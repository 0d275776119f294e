"""Sends one prepared message per batch of recipients with Python's smtplib: a new connection,
HELO, MAIL, one RCPT per recipient, DATA and QUIT for every mail.

Usage: smtplib_loop.py HOST PORT SENDER LIST PER_MAIL MESSAGE
LIST holds the addresses separated by ";"; MESSAGE is the whole message (header and body).
"""
import smtplib
import sys


def main():
    host, port, sender, list_path, per_mail, message_path = sys.argv[1:7]
    per_mail = int(per_mail)
    with open(list_path, encoding="ascii") as f:
        addresses = f.read().split(";")
    with open(message_path, "rb") as f:
        message = f.read()
    for start in range(0, len(addresses), per_mail):
        with smtplib.SMTP(host, int(port), timeout=30) as smtp:
            smtp.helo("localhost")
            smtp.sendmail(sender, addresses[start:start + per_mail], message)


if __name__ == "__main__":
    main()
