"""Writes the benchmarks' large message: plain text lines up to SIZE_MB
megabytes (default 50), one line in 997 a lone dot so that the reader's
dot-unstuffing is part of the work.

Usage: big_message.py FILE [TO_ADDRESS] [SIZE_MB]
"""
import sys

path = sys.argv[1]
to = sys.argv[2] if len(sys.argv) > 2 else ""
limit = (int(sys.argv[3]) if len(sys.argv) > 3 else 50) * 1024 * 1024
with open(path, "wb") as f:
    f.write(b"From: bench@example.org\r\n")
    if to:
        f.write(b"To: " + to.encode() + b"\r\n")
    f.write(b"Subject: fifty megabytes\r\n\r\n")
    line = 0
    size = 0
    while size < limit:
        text = b"." if line % 997 == 0 else b"line %d of the benchmark message, plain text to fill it up" % line
        f.write(text + b"\r\n")
        size += len(text) + 2
        line += 1
