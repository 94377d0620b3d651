"""The text that reaches the pages, as a phone meets it: Tarvo as a CGI
under a real Apache in front of a real Dovecot, both started by
decode_e2e.sh, and scripted POP3 and SMTP servers (started here) that echo
the password they are given. Every deck goes through Kannel's WML compiler
(tools/phone.py). Each check prints one line; the last line counts them.

Usage: decode_walk.py seed MAILDIR_ROOT   fills the mailboxes of ana and bob
       decode_walk.py cgi                 the checks through plain CGI
       decode_walk.py resident            ana's and bob's views through the
                                          resident server, which read
                                          Tarvo.Cfg with Titulo=Residente

Environment (cgi, resident): TARVO_URL, TARVO_CFG (the Tarvo.Cfg beside the
program), TARVO_CFG_BASE (its lines naming the servers), TARVO_LOG (the
request log), WORK (a scratch folder).
"""
import base64
import binascii
import os
import socket
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from walk_checks import Checks, eq, log_text  # noqa: E402
from phone import Phone  # noqa: E402

SCRIPT = "/cgi-bin/Tarvo"
LAST = "ULTIMA LINHA SEM FIM"
X4092 = "x" * 4092
MANY = "".join("linha %d \u00e9\n" % i for i in range(1, 401))


def b64(data):
    return base64.b64encode(data).decode()


def uu_block(data):
    return "begin 644 bin\r\n" + binascii.b2a_uu(data).decode("iso-8859-1").rstrip("\n") + "\r\n`\r\nend\r\n"


# (From, Subject, header lines, body): bodies as ISO-8859-1 text, one
# character a byte, so that any byte can be written.
ANA = [
    # 1-3: the last line has no line end.
    ("Carla <carla@example.org>", "base64 sem fim", "Content-Transfer-Encoding: base64",
     b64(("Primeira linha\r\n" + LAST).encode()) + "\r\n"),
    ("Carla <carla@example.org>", "qp sem fim", "Content-Transfer-Encoding: quoted-printable",
     "Primeira linha\r\nULTIMA LINHA =\r\nSEM FIM=\r\n"),
    ("Carla <carla@example.org>", "utf-16 sem fim",
     "Content-Type: text/plain; charset=utf-16\r\nContent-Transfer-Encoding: base64",
     b64(("Primeira linha\n" + LAST).encode("utf-16")) + "\r\n"),
    # 4: UTF-16 without a byte order mark, in the subject and the body.
    ("Carla <carla@example.org>", "=?UTF-16?B?AE8AbADhACAgrA==?=",
     "Content-Type: text/plain; charset=UTF-16\r\nContent-Transfer-Encoding: base64",
     b64("Ol\u00e1\nmundo \u20ac\n".encode("utf-16-be")) + "\r\n"),
    # 5-6: control characters, from text without a charset label, form
    # feeds, inline uuencoded binary and garbage base64.
    ("Carla <carla@example.org>", "controle", "",
     "\x1b$B$3$s$K$A$O\x1b(B fim\r\nfolha\x0c nova\x0b vt\x01\x02\x1f.\r\n" + uu_block(bytes(range(32)) + b"ok")),
    ("Carla <carla@example.org>", "base64 lixo", "Content-Transfer-Encoding: base64",
     "AAECAwQFBgcICQoLDA0ODx8=\r\nG&&&ZZ~~\x01!\r\n"),
    # 7-8: lines longer than the POP3 client's buffer.
    ("Carla <carla@example.org>", "linha longa", "Content-Type: text/plain; charset=utf-8",
     (X4092 + "\u00e9 fim").encode().decode("iso-8859-1") + "\r\n"),
    ("Carla <carla@example.org>", "base64 longo",
     "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64", b64(MANY.encode()) + "\r\n"),
    # 9-13: senders as the mail standard writes them, and the 30-byte cut.
    ("bare@example.org", "a", "", "x\r\n"),
    ("maria@example.org (Maria Silva)", "b", "", "x\r\n"),
    ('"O\'Brien & <Co>" <ob@example.org>', "c", "", "x\r\n"),
    ("=?UTF-8?B?PHBoaXNoQGV2aWwuZXhhbXBsZT4=?= <ceo@bank.example>", "d", "", "x\r\n"),
    ("Eva <eva@example.org>", "=?UTF-8?Q?" + "x" * 29 + "=E2=82=AC?=", "", "x\r\n"),
]
BOB = [("Dario <dario@example.org>", "Oi Bob", "", "Oi Bob, tudo bem?\r\n")]


def message(sender, user, subject, extra, body):
    head = "From: %s\r\nTo: %s@example.org\r\nSubject: %s\r\nDate: Tue, 22 Dec 2026 08:00:00 +0000\r\n" % (
        sender, user, subject)
    if extra:
        head += "MIME-Version: 1.0\r\n" + extra + "\r\n"
    return (head + "\r\n" + body).encode("iso-8859-1")


def seed(root):
    for user, messages in (("ana", ANA), ("bob", BOB)):
        folder = os.path.join(root, user, "new")
        os.makedirs(folder, exist_ok=True)
        for n, m in enumerate(messages, 1):
            with open(os.path.join(folder, "17000000%02d.M%dP1.tarvo" % (n, n)), "wb") as f:
                f.write(message(m[0], user, m[1], m[2], m[3]))


# ---- the checks

CFG = os.environ.get("TARVO_CFG", "")
WORK = os.environ.get("WORK", "")
ANA_ME = SCRIPT + "?parametros=ana;senha-ana;"


def config(extra=""):
    with open(CFG, "wb") as f:
        f.write(os.environ["TARVO_CFG_BASE"].encode("iso-8859-1") + extra.encode("iso-8859-1"))


def phone():
    return Phone(os.environ["TARVO_URL"], WORK)


def lines_of(p, me, number):
    """The text lines of a message's view, all in one window."""
    r, view = p.open_deck(me + "2;%d;1" % number)
    return view, view.texts[1:-3]


def unfinished_last_lines():
    config("LinhasPorMensagem=20\n")
    p = phone()
    for n in (1, 2, 3):
        eq(lines_of(p, ANA_ME, n)[1], ["Primeira linha", LAST])


def big_endian_utf16():
    config("LinhasPorMensagem=20\nMensagensPorPagina=20\n")
    p = phone()
    r, page = p.open_deck(ANA_ME + "1;1;0")
    eq(page.links[3][0], "4) Ol\xe1 EUR")
    eq(lines_of(p, ANA_ME, 4)[1], ["Ol\xe1", "mundo EUR"])


def control_characters():
    config("LinhasPorMensagem=20\n")
    p = phone()
    # The compiler took the decks (phone.open_deck), and no text holds a
    # control character.
    eq(lines_of(p, ANA_ME, 5)[1], ["B3sKAO(B fim", "folha nova vt.", "\tok"])
    view, lines = lines_of(p, ANA_ME, 6)
    for line in lines:
        if any(ord(c) < 32 and c != "\t" for c in line):
            raise AssertionError("control character in %r" % line)


def long_lines():
    config("LinhasPorMensagem=20\n")
    p = phone()
    view, lines = lines_of(p, ANA_ME, 7)
    eq("".join(lines), X4092 + "\xe9 fim")
    r, view = p.open_deck(ANA_ME + "2;8;381")
    eq(view.texts[1:-4], ["linha %d \xe9" % i for i in range(381, 401)])


def senders_and_cut():
    config("MensagensPorPagina=20\n")
    p = phone()
    r, page = p.open_deck(ANA_ME + "1;1;0")
    entries = [t for t in page.texts[1:] if t and not t[0].isdigit()]
    eq(entries[8:13], ["bare@example.org", "maria@example.org", "ob@example.org", "ceo@bank.example",
                       "eva@example.org"])
    eq(page.links[12][0], "13) " + "x" * 29)
    for n, address in ((9, "bare@example.org"), (11, "ob@example.org"), (12, "ceo@bank.example")):
        r, view = p.open_deck(ANA_ME + "2;%d;1" % n)
        p.follow(view, "Responder")
        eq(p.variables["Destina"], address)


def title_and_return():
    config("Titulo=AT&T &amp; %REQUEST_METHOD% &#233;\nRetorno=http://portal.example/?a=1&b=2\n")
    r, card = phone().open_deck(SCRIPT)
    if b'title="AT&amp;T &amp; GET &#233;"' not in r.body or b'href="http://portal.example/?a=1&amp;b=2"' not in r.body:
        raise AssertionError(r.body)


class EchoServer:
    """A scripted server on a loopback port that answers each command line
    by Replies(line) and records what it was sent."""

    def __init__(self, greeting, replies):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.greeting, self.replies = greeting, replies
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            conn = self.sock.accept()[0]
            with conn:
                conn.sendall(self.greeting)
                data = b""
                while True:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                    while b"\r\n" in data:
                        line, data = data.split(b"\r\n", 1)
                        reply = self.replies(line)
                        conn.sendall(reply)
                        if reply.startswith(b"221") or line == b"QUIT":
                            break


PASSWORD = "Zq9s-secreta"
PASSWORD64 = b64(PASSWORD.encode()).encode()


def pop3_reply(line):
    if line.startswith(b"PASS "):
        return b"-ERR bad password " + line[5:] + b" (" + PASSWORD64 + b")\r\n"
    return b"+OK\r\n"


def smtp_reply(line):
    if line.startswith(b"EHLO"):
        return b"250-mx.test\r\n250 AUTH LOGIN\r\n"
    if line == b"AUTH LOGIN":
        return b"334 VXNlcm5hbWU6\r\n"
    if line == PASSWORD64:
        return b"535 5.7.8 " + line + b" is not " + PASSWORD.encode() + b"\r\n"
    if line.startswith(b"QUIT"):
        return b"221 bye\r\n"
    return b"334 UGFzc3dvcmQ6\r\n"


def echoed_password_stays_out_of_the_log():
    pop = EchoServer(b"+OK ready\r\n", pop3_reply)
    smtp = EchoServer(b"220 mx.test\r\n", smtp_reply)
    before = len(log_text())
    with open(CFG, "wb") as f:
        f.write(b"ServidorPop=127.0.0.1:%d\nTempoEspera=5\n" % pop.port)
    p = phone()
    r, card = p.open_deck(SCRIPT + "?parametros=ana;" + PASSWORD)
    eq(card.texts[1], "N\xe3o foi poss\xedvel estabelecer conex\xe3o com o servidor para este usu\xe1rio")
    # The send goes to the SMTP server only after a POP3 login: a POP3
    # server that takes any password, this time.
    ok = EchoServer(b"+OK ready\r\n", lambda line: b"+OK 0 0\r\n")
    with open(CFG, "wb") as f:
        f.write(b"ServidorPop=127.0.0.1:%d\nServidorSMTP=127.0.0.1:%d\nTempoEspera=5\n" % (ok.port, smtp.port))
    p.open_deck(SCRIPT + "?parametros=ana;%s;5;1;0;bob@example.org;oi;texto" % PASSWORD)
    logged = log_text()[before:]
    for needed in (b"-ERR bad password **** (****)", b"535 5.7.8 **** is not ****"):
        if needed not in logged:
            raise AssertionError("%r not in the log: %r" % (needed, logged))
    for secret in (PASSWORD.encode(), PASSWORD64, b"Zq9s"):
        if secret in logged:
            raise AssertionError("%r in the log: %r" % (secret, logged))


def resident_server():
    # The resident server read Tarvo.Cfg when it started; the file now says
    # otherwise, so a deck titled "Residente" comes from the server.
    config("Titulo=CGI\n")
    p = phone()
    for n in (1, 2, 3):
        view, lines = lines_of(p, ANA_ME, n)
        if b'title="Residente"' not in p.last.body:
            raise AssertionError("not served by the resident server: %r" % p.last.body[:300])
        eq(lines, ["Primeira linha", LAST])
        # Bob's view right after ana's, in the same data module.
        view, lines = lines_of(p, SCRIPT + "?parametros=bob;senha-bob;", 1)
        eq(lines, ["Oi Bob, tudo bem?"])


if __name__ == "__main__":
    if sys.argv[1] == "seed":
        seed(sys.argv[2])
        sys.exit(0)
    checks = Checks()
    if sys.argv[1] == "resident":
        checks.run([("one resident data module shows ana's last line and none of it to bob", resident_server)])
    else:
        checks.run([("a part's last line without a line end is shown with its message", unfinished_last_lines),
                    ("UTF-16 without a byte order mark is read big-endian", big_endian_utf16),
                    ("no control character reaches a deck", control_characters),
                    ("lines longer than the POP3 client's buffer are decoded whole", long_lines),
                    ("the sender is the From header's address; whole characters at the cut", senders_and_cut),
                    ("Titulo and Retorno keep their tags and references; a bare & is escaped", title_and_return),
                    ("a password the servers echo never reaches the log", echoed_password_stays_out_of_the_log)])
        config()
    checks.finish()
