# Parses a message with Python's email package and decodes every leaf part;
# prints the seconds this took (interpreter start-up excluded) and the bytes.
import email
import sys
import time

start = time.perf_counter()
with open(sys.argv[1], 'rb') as f:
    message = email.message_from_binary_file(f)
total = 0
for part in message.walk():
    if not part.is_multipart():
        payload = part.get_payload(decode=True)
        total += len(payload) if payload else 0
print(time.perf_counter() - start, total)
