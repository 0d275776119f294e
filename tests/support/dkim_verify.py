#!/usr/bin/python3
"""Verifies the DKIM signature of a received message with python3-dkim (dkimpy).

Usage: dkim_verify.py MESSAGE TXT
MESSAGE is the message as the server kept it; TXT is the selector's DNS record
("v=DKIM1; k=rsa; p=..."), given to dkimpy in place of a DNS answer for whatever name it asks.
Prints "pass" and exits 0 when the signature verifies, prints the reason and exits 1 otherwise.
"""
import logging
import sys

import dkim


def main():
    message = open(sys.argv[1], "rb").read()
    record = sys.argv[2].encode("ascii")
    asked = []

    def dnsfunc(name, timeout=5):
        asked.append(name.decode("ascii", "replace") if isinstance(name, bytes) else str(name))
        return record

    log = logging.getLogger("dkim")
    log.addHandler(logging.StreamHandler(sys.stdout))
    log.setLevel(logging.DEBUG)
    ok = dkim.verify(message, logger=log, dnsfunc=dnsfunc)
    print("asked: " + ", ".join(asked))
    print("pass" if ok else "fail")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
