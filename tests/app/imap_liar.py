"""An IMAP server that fails the gateway in the ways real and hostile servers
do. Every byte it receives goes to LOG_DIR/PORT.log, so a test can show what
it was never sent.

Usage: imap_liar.py PORT LOG_DIR MODE [CERT KEY]
MODE:
  liar        takes any login (LOGIN), then fails one way per user name:
                recusa      NO to the view's FETCH and to the STORE
                recusalista NO to the list's UID SEARCH
                corta       BYE and a closed connection in the middle of the
                            view's part fetch
                mudo        never answers the SELECT
                ignora      answers a window of a part with far more bytes
                            than it asked for
                naoapaga    takes the STORE, refuses the EXPUNGE
              any other user has a folder of two messages that works.
  eco         offers AUTH=PLAIN with SASL-IR and refuses every login with
              a NO that repeats the command line it got
  semtls      offers no STARTTLS and refuses it (BAD)
  recusatls   offers STARTTLS and answers it NO
  impostor    TLS from the first byte with CERT and KEY, otherwise as liar
Runs until SIGTERM.
"""
import os
import re
import socket
import ssl
import sys
import threading

PORT = int(sys.argv[1])
LOG_DIR = sys.argv[2]
MODE = sys.argv[3]

HEADER = b"From: Liar <liar@example.org>\r\nTo: joao@example.org\r\nSubject: mensagem %d\r\n\r\n"
TEXT = b"".join(b"linha %d do texto\r\n" % i for i in range(1, 21))
STRUCTURE = b'("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" %d 20 NIL NIL NIL NIL)' % len(TEXT)


class Cut(Exception):
    """The scenario closes the connection here."""


def literal(data):
    return b"{%d}\r\n" % len(data) + data


def capabilities():
    words = [b"IMAP4rev1", b"UIDPLUS"]
    if MODE == "eco":
        words += [b"AUTH=PLAIN", b"SASL-IR"]
    if MODE == "recusatls":
        words.append(b"STARTTLS")
    return b"* CAPABILITY " + b" ".join(words) + b"\r\n"


def fetch(user, tag, args):
    """The answer to a UID FETCH (None: say nothing)."""
    uid = int(args.split()[0].split(b",")[0].split(b":")[0])
    if b"BODYSTRUCTURE" in args:
        if user == b"recusa":
            return tag + b" NO [SERVERBUG] message %d is locked\r\n" % uid
        return (b"* %d FETCH (UID %d FLAGS () RFC822.SIZE 900 BODYSTRUCTURE " % (uid, uid) + STRUCTURE +
                b" BODY[HEADER] " + literal(HEADER % uid) + b")\r\n" + tag + b" OK done\r\n")
    if b"HEADER.FIELDS" in args:
        out = b""
        for n in re.findall(rb"\d+", args.split()[0]):
            n = int(n)
            out += (b"* %d FETCH (UID %d FLAGS (\\Seen) RFC822.SIZE 900 BODY[HEADER.FIELDS (FROM TO CC SUBJECT)] " %
                    (n, n) + literal(HEADER % n) + b")\r\n")
        return out + tag + b" OK done\r\n"
    window = re.search(rb"BODY\.PEEK\[([0-9.]+)\]<(\d+)\.(\d+)>", args)
    if window:
        if user == b"corta":
            return b"* BYE server shutting down\r\n"
        if user == b"ignora":
            return b"* %d FETCH (UID %d BODY[1]<0> {%d}\r\n" % (uid, uid, 64 * 1024 * 1024)
        start, length = int(window.group(2)), int(window.group(3))
        piece = TEXT[start:start + length]
        return (b"* %d FETCH (UID %d BODY[%s]<%d> " % (uid, uid, window.group(1), start) + literal(piece) + b")\r\n" +
                tag + b" OK done\r\n")
    return tag + b" BAD what fetch is this\r\n"


def answer(user, tag, word, args):
    """The bytes to answer one command with after the login."""
    if word == b"SELECT":
        if user == b"mudo":
            return None
        return (b"* 2 EXISTS\r\n* 0 RECENT\r\n* OK [UIDVALIDITY 7] ok\r\n* OK [UIDNEXT 3] ok\r\n" + tag +
                b" OK [READ-WRITE] done\r\n")
    if word == b"LIST":
        return b'* LIST (\\HasNoChildren) "." INBOX\r\n' + tag + b" OK done\r\n"
    if word == b"UID":
        sub, _, rest = args.partition(b" ")
        sub = sub.upper()
        if sub == b"SEARCH":
            if user == b"recusalista":
                return tag + b" NO [SERVERBUG] search index is broken\r\n"
            return b"* SEARCH 1 2\r\n" + tag + b" OK done\r\n"
        if sub == b"FETCH":
            return fetch(user, tag, rest)
        if sub == b"STORE":
            if user == b"recusa":
                return tag + b" NO [CANNOT] read-only folder\r\n"
            return tag + b" OK done\r\n"
        if sub == b"EXPUNGE":
            if user == b"naoapaga":
                return tag + b" NO [SERVERBUG] could not expunge\r\n"
            return b"* 1 EXPUNGE\r\n" + tag + b" OK done\r\n"
    if word == b"EXPUNGE":
        return tag + b" OK done\r\n"
    if word == b"NOOP":
        return tag + b" OK done\r\n"
    return tag + b" BAD unknown command\r\n"


def serve(conn, log):
    user = b""
    f = conn.makefile("rb")

    def send(data):
        conn.sendall(data)

    try:
        send(b"* OK liar ready\r\n")
        for raw in f:
            log.write(raw)
            log.flush()
            line = raw.rstrip(b"\r\n")
            tag, _, rest = line.partition(b" ")
            word, _, args = rest.partition(b" ")
            word = word.upper()
            if word == b"CAPABILITY":
                send(capabilities() + tag + b" OK done\r\n")
            elif word == b"STARTTLS":
                send(tag + (b" NO [UNAVAILABLE] not today\r\n" if MODE == "recusatls" else b" BAD no TLS here\r\n"))
            elif word == b"AUTHENTICATE":
                send(tag + b" NO [AUTHENTICATIONFAILED] you sent: " + line + b"\r\n")
            elif word == b"LOGIN":
                if MODE == "eco":
                    send(tag + b" NO [AUTHENTICATIONFAILED] you sent: " + line + b"\r\n")
                    continue
                user = args.split(b" ")[0].strip(b'"')
                send(tag + b" OK logged in\r\n")
            elif word == b"LOGOUT":
                send(b"* BYE bye\r\n" + tag + b" OK done\r\n")
                raise Cut()
            elif not user:
                send(tag + b" BAD log in first\r\n")
            else:
                out = answer(user, tag, word, args)
                if out is None:
                    continue
                send(out)
                if out.startswith(b"* BYE") or b"{67108864}" in out:
                    if b"{67108864}" in out:
                        # Part of the flood it announced, then nothing.
                        send(b"x" * 65536)
                    raise Cut()
    except (Cut, OSError):
        pass
    finally:
        f.close()
        conn.close()


context = None
if MODE == "impostor":
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[4], sys.argv[5])
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((os.environ.get("LIAR_ADDR", "127.0.0.1"), PORT))
listener.listen(16)
open(os.path.join(LOG_DIR, "%d.ready" % PORT), "w").close()
log_file = open(os.path.join(LOG_DIR, "%d.log" % PORT), "ab")
lock = threading.Lock()


class Log:
    def write(self, data):
        with lock:
            log_file.write(data)

    def flush(self):
        with lock:
            log_file.flush()


while True:
    c, _ = listener.accept()
    if context:
        try:
            c = context.wrap_socket(c, server_side=True)
        except (ssl.SSLError, OSError):
            c.close()
            continue
    threading.Thread(target=serve, args=(c, Log()), daemon=True).start()
