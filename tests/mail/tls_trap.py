"""A mail server the way an attacker would stand in for the real one, to
show that the clients give it nothing: it accepts every command and records
every byte it receives, in the clear and inside TLS.

Usage: tls_trap.py LOG_DIR PROTOCOL ADDRESS PORT MODE [CERT KEY]
PROTOCOL is pop3, smtp or imap. MODE:
  tls       TLS from the first byte, with CERT/KEY
  starttls  a plain greeting, STLS/STARTTLS offered and taken, then CERT/KEY
  plain     a plain server that offers no TLS and refuses STLS/STARTTLS
  noehlo    as plain, but an SMTP server that refuses EHLO (takes HELO),
            as one that would take the mail without the login
  inject    as starttls, but a forged reply follows the one that agrees on
            TLS in the same segment, before the handshake
Each connection's bytes go to LOG_DIR/PORT-N.log, which appears once the
connection has ended. Runs until SIGTERM.
"""
import os
import signal
import socket
import ssl
import sys
import threading


def imap_reply(line, tls_on, mode):
    tag, _, rest = line.partition(b" ")
    word = rest.split(b" ", 1)[0].upper()
    offer = mode in ("starttls", "inject") and not tls_on
    if word == b"STARTTLS":
        if mode == "inject" and not tls_on:
            return tag + b" OK Begin TLS\r\n* BYE forged\r\n", True
        return (tag + b" OK Begin TLS\r\n", True) if offer else (tag + b" NO no TLS\r\n", False)
    if word == b"CAPABILITY":
        caps = b"IMAP4rev1 AUTH=PLAIN" + (b" STARTTLS" if offer else b"")
        return b"* CAPABILITY " + caps + b"\r\n" + tag + b" OK\r\n", False
    if word == b"LOGOUT":
        return b"* BYE bye\r\n" + tag + b" OK\r\n", False
    return tag + b" OK done\r\n", False


def reply(protocol, line, tls_on, mode):
    if protocol == "imap":
        return imap_reply(line, tls_on, mode)
    word = line.split(b" ", 1)[0].upper()
    if protocol == "pop3":
        if word == b"STLS":
            if mode == "inject" and not tls_on:
                return b"+OK Begin TLS\r\n-ERR forged\r\n", True
            return (b"+OK Begin TLS\r\n", True) if mode == "starttls" and not tls_on else (b"-ERR no TLS\r\n", False)
        if word in (b"LIST", b"UIDL"):
            return b"+OK\r\n1 10\r\n.\r\n", False
        if word in (b"RETR", b"TOP"):
            return b"+OK\r\nSubject: x\r\n\r\nbody\r\n.\r\n", False
        return b"+OK\r\n", False
    if word == b"EHLO" and mode == "noehlo":
        return b"502 5.5.1 EHLO not implemented\r\n", False
    if word in (b"EHLO", b"HELO"):
        offer = b"250-STARTTLS\r\n" if mode in ("starttls", "inject") and not tls_on else b""
        return b"250-trap\r\n" + offer + b"250 AUTH PLAIN LOGIN\r\n", False
    if word == b"STARTTLS":
        if mode == "inject" and not tls_on:
            return b"220 go ahead\r\n554 forged\r\n", True
        return (b"220 go ahead\r\n", True) if mode == "starttls" and not tls_on else (b"502 no\r\n", False)
    if word == b"AUTH":
        return b"235 ok\r\n", False
    if word == b"DATA":
        return b"354 go\r\n", False
    if word == b"QUIT":
        return b"221 bye\r\n", False
    return b"250 ok\r\n", False


def serve(conn, log, protocol, mode, context):
    tls_on = False
    if mode == "tls":
        conn = context.wrap_socket(conn, server_side=True)
        tls_on = True
    greeting = {"pop3": b"+OK trap ready\r\n", "imap": b"* OK trap ready\r\n"}.get(protocol, b"220 trap ready\r\n")
    conn.sendall(greeting)
    buf = b""
    in_data = False
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            return
        log.write(chunk)
        log.flush()
        buf += chunk
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            line = line.rstrip(b"\r")
            if in_data:
                if line == b".":
                    in_data = False
                    conn.sendall(b"250 queued\r\n")
                continue
            answer, upgrade = reply(protocol, line, tls_on, mode)
            conn.sendall(answer)
            if line.upper() == b"DATA":
                in_data = True
            if line.upper() == b"QUIT" or (protocol == "imap" and line.upper().endswith(b" LOGOUT")):
                return
            if upgrade:
                conn = context.wrap_socket(conn, server_side=True)
                tls_on = True
                buf = b""


def main():
    log_dir, protocol, address, port, mode = sys.argv[1:6]
    context = None
    if mode in ("tls", "starttls", "inject"):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[6], sys.argv[7])
    listener = socket.create_server((address, int(port)))
    # Ready: a connection made to find out would count as the first.
    open(os.path.join(log_dir, "%s.ready" % port), "w").close()
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    count = 0
    while True:
        conn, _ = listener.accept()
        count += 1
        name = os.path.join(log_dir, "%s-%d" % (port, count))
        log = open(name + ".part", "wb")

        def run(conn=conn, log=log, name=name):
            try:
                serve(conn, log, protocol, mode, context)
            except (OSError, ssl.SSLError):
                pass
            finally:
                log.close()
                conn.close()
                os.rename(name + ".part", name + ".log")

        threading.Thread(target=run, daemon=True).start()


if __name__ == "__main__":
    main()
