"""A POP3 server that fails the gateway after the login in the ways real
servers do, one way per user name: it refuses, cuts the connection, leaves
a QUIT unanswered, floods a header or claims a huge mailbox. Any password is
taken. For the user "semfim" it writes how many bytes it got out before the
client went away into DIR/semfim.bytes.

Usage: pop3_liar.py PORT DIR
"""
import os
import socket
import sys
import threading

PORT = int(sys.argv[1])
DIR = sys.argv[2]

HEADER = b"From: Liar <liar@example.org>\r\nSubject: mensagem %d\r\n\r\n"


class Cut(Exception):
    """The scenario closes the connection here."""


def reply(conn, user, command):
    """The bytes to answer command with (None: say nothing, Cut: close)."""
    word, _, arg = command.partition(" ")
    word = word.upper()
    n = int(arg.split()[0]) if arg.split() and arg.split()[0].isdigit() else 0
    if word == "STAT":
        if user == "cortastat":
            conn.sendall(b"+O")
            raise Cut()
        return b"+OK 2147483647 9000\r\n" if user == "enorme" else b"+OK 3 900\r\n"
    if word == "LIST":
        if user == "cortalista" and n == 2:
            raise Cut()
        if user == "recusalista":
            return b"-ERR no such message\r\n"
        return b"+OK %d 300\r\n" % n
    if word == "TOP":
        if user == "semfim":
            return flood(conn)
        if user == "recusa" and arg.split()[1:] != ["0"]:
            return b"-ERR no TOP here\r\n"
        if user == "corta" and arg.split()[1:] != ["0"]:
            conn.sendall(b"+OK\r\n" + HEADER % n + b"metade da\r\n")
            raise Cut()
        return b"+OK\r\n" + HEADER % n + b".\r\n"
    if word == "RETR":
        return b"-ERR message %d is locked\r\n" % n
    if word == "DELE":
        return b"-ERR read-only mailbox\r\n" if user == "recusa" else b"+OK deleted\r\n"
    if word == "QUIT":
        if user == "quitrecusa":
            conn.sendall(b"-ERR could not commit\r\n")
            raise Cut()
        if user == "quitcorta":
            raise Cut()
        if user == "quitmudo":
            return None
        conn.sendall(b"+OK bye\r\n")
        raise Cut()
    return b"-ERR unknown command\r\n"


def flood(conn):
    """A TOP reply whose header never ends."""
    sent = 0
    line = b"X-Filler: " + b"x" * 70 + b"\r\n"
    try:
        conn.sendall(b"+OK\r\n")
        while True:
            conn.sendall(line * 1000)
            sent += len(line) * 1000
    except OSError:
        with open(os.path.join(DIR, "semfim.bytes"), "w") as f:
            f.write(str(sent))
        raise Cut()


def serve(conn):
    user = ""
    f = conn.makefile("rb")
    try:
        conn.sendall(b"+OK liar ready\r\n")
        for raw in f:
            command = raw.rstrip(b"\r\n").decode("latin-1")
            word = command.partition(" ")[0].upper()
            if word == "USER":
                user = command[5:]
                conn.sendall(b"+OK\r\n")
            elif word == "PASS":
                conn.sendall(b"+OK logged in\r\n")
            else:
                answer = reply(conn, user, command)
                if answer is not None:
                    conn.sendall(answer)
    except (Cut, OSError):
        pass
    finally:
        f.close()
        conn.close()


listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", PORT))
listener.listen(16)
while True:
    c, _ = listener.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
