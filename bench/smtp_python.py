"""Sends one message with FILE attached through smtplib to 127.0.0.1:PORT and
prints the seconds taken to build and send it (the same work TSmtpCli does:
compose, base64-encode, converse)."""
import os
import smtplib
import sys
import time
from email.message import EmailMessage

port, path = int(sys.argv[1]), sys.argv[2]
start = time.perf_counter()
msg = EmailMessage()
msg["From"] = "Ana <ana@tarvo.test>"
msg["To"] = "bob@example.test"
msg["Subject"] = "benchmark"
msg.set_content("A message with a large attachment.\n", charset="iso-8859-1")
with open(path, "rb") as f:
    msg.add_attachment(f.read(), maintype="application", subtype="octet-stream",
                       filename=os.path.basename(path))
with smtplib.SMTP("127.0.0.1", port) as s:
    s.helo("bench")
    s.send_message(msg, "ana@tarvo.test", ["bob@example.test"])
print("%.6f" % (time.perf_counter() - start))
