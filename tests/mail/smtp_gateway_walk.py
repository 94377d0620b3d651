"""The gateway's outgoing mail as a phone sends it and as its readers get
it, with the servers smtp_gateway.sh starts: accented text reaches a reader
(Python's email package, as a mail program reads it) intact through
aiosmtpd, and a server that refuses EHLO gets no mail when the gateway must
log in. Every deck passes the WML compiler (tools/phone.py checks each one).
Each check prints one line; the last line counts them.
"""
import email
import email.policy
import glob
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
# The named checks are the gateway walks' own, beside them in tests/app.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app"))
from walk_checks import Checks, eq, log_text  # noqa: E402
from phone import Phone  # noqa: E402

URL = os.environ["TARVO_URL"]
CFG = os.environ["TARVO_CFG"]
WORK = os.environ["WORK"]
SPOOL = os.environ["SPOOL"]
SCRIPT = "/cgi-bin/Tarvo"
ME = SCRIPT + "?parametros=joao;senha1;"
SENT = "EMail enviado para"
NOT_SENT = "N\xe3o foi poss\xedvel enviar a mensagem"
LINE_LIMIT = 76


def config(extra="", smtp=None):
    """Tarvo.Cfg: the stack's lines (its SMTP server replaced by smtp) and
    extra."""
    lines = os.environ["TARVO_CFG_BASE"].splitlines(keepends=True)
    if smtp:
        lines = [l for l in lines if not l.startswith("ServidorSMTP=")] + ["ServidorSMTP=%s\n" % smtp]
    with open(CFG, "wb") as f:
        f.write("".join(lines).encode("iso-8859-1") + extra.encode("iso-8859-1"))


def delivered():
    return sorted(glob.glob(os.path.join(SPOOL, "*.eml")))


def send(phone, card, **fields):
    """Fills the compose card's fields and follows its send link; the card
    that answers, and what aiosmtpd delivered meanwhile."""
    before = delivered()
    phone.variables.update(fields)
    r, answer = phone.follow(card, "Enviar")
    return answer, [f for f in delivered() if f not in before]


def read(path):
    """The delivered message's bytes, and the message as a mail program
    reads it."""
    raw = open(path, "rb").read()
    return raw, email.message_from_bytes(raw, policy=email.policy.default)


def seven_bit_lines(raw):
    """Every byte below 128 and every line within the encodings' limit."""
    if max(raw) >= 128:
        raise AssertionError("an 8-bit byte went out: %r" % raw)
    long = [l for l in raw.split(b"\r\n") if len(l) > LINE_LIMIT]
    if long:
        raise AssertionError("lines over %d characters: %r" % (LINE_LIMIT, long))


def trap_received(port):
    """The bytes the trap on PORT received, one entry a finished
    connection."""
    logs = os.environ["TRAP_LOGS"]
    deadline = time.monotonic() + 5
    while glob.glob(os.path.join(logs, port + "-*.part")) and time.monotonic() < deadline:
        time.sleep(0.05)
    return [open(n, "rb").read() for n in sorted(glob.glob(os.path.join(logs, port + "-*.log")))]


# ---- accented text reaches its readers


REPLY_TEXT = ("Ol\xe1 Carla, j\xe1 revi o relat\xf3rio: as a\xe7\xf5es de mar\xe7o = 5 % acima da meta, "
              "e a previs\xe3o para o pr\xf3ximo trimestre \xe9 boa. At\xe9 sexta!")


def accented_reply():
    # Logged in (Autenticar is Sim unless the file says otherwise).
    config("Autenticar=Sim\n")
    phone = Phone(URL, WORK)
    r, view = phone.open_deck(ME + "2;3;1")
    r, compose = phone.follow(view, "Responder")
    subject = "Re: Relat\xf3rio mensal de vendas do trimestre"
    eq(phone.variables["Assunto"], subject)
    answer, files = send(phone, compose, Texto=REPLY_TEXT)
    eq(answer.texts[0], SENT)
    eq(len(files), 1)
    raw, msg = read(files[0])
    seven_bit_lines(raw)
    eq(msg.defects, [])
    eq(str(msg["subject"]), subject)
    eq(msg["subject"].defects, ())
    eq(msg["content-transfer-encoding"], "quoted-printable")
    eq(msg.get_content_charset(), "iso-8859-1")
    eq(msg.get_content().replace("\r\n", "\n"), REPLY_TEXT + "\n")
    eq(str(msg["to"]), '"carla@example.org" <carla@example.org>')
    eq(open(files[0][:-4] + ".env").read().split("\n")[:2], ["joao@example.org", "carla@example.org"])


def long_accented_subject():
    # Folded over several lines; a 7-bit body keeps its bytes and says no
    # encoding.
    config()
    phone = Phone(URL, WORK)
    r, compose = phone.open_deck(ME + "4;0;0")
    subject = " ".join(["Relat\xf3rio de a\xe7\xf5es n\xba %d" % i for i in range(1, 9)]) + " - fim"
    answer, files = send(phone, compose, Destina="carla@example.org", Assunto=subject, Texto="Texto simples.")
    eq(answer.texts[0], SENT)
    raw, msg = read(files[0])
    seven_bit_lines(raw)
    head, body = raw.split(b"\r\n\r\n", 1)
    if len([l for l in head.split(b"\r\n") if l.startswith(b" ")]) < 2:
        raise AssertionError("the subject is not folded: %r" % head)
    eq(str(msg["subject"]), subject)
    eq(msg["content-transfer-encoding"], None)
    eq(body, b"Texto simples.\r\n")


# ---- a server that refuses EHLO


def refused_ehlo(authenticate):
    def run():
        port = os.environ["TRAP_NO_EHLO"]
        config("Autenticar=%s\n" % ("Sim" if authenticate else "Nao"), smtp="127.0.0.1:" + port)
        phone = Phone(URL, WORK)
        r, compose = phone.open_deck(ME + "4;0;0")
        connections = len(trap_received(port))
        logged = len(log_text())
        answer, files = send(phone, compose, Destina="carla@example.org", Assunto="Senha", Texto="Segredo")
        got = trap_received(port)[connections:]
        eq(len(got), 1)
        if authenticate:
            # The login cannot happen: nothing but EHLO, the card, and the
            # server's reason in the log.
            eq(answer.texts[1], NOT_SENT)
            eq(got[0], b"EHLO joao\r\n")
            reason = b"SMTP server 127.0.0.1:%s, sending for joao: 502 5.5.1 EHLO not implemented" % port.encode()
            if reason not in log_text()[logged:]:
                raise AssertionError("%r is not in the log: %r" % (reason, log_text()[logged:]))
        else:
            # Without a login to give, HELO is right, and the trap takes the
            # mail: the refusal above is the gateway's, not the trap's.
            eq(answer.texts[0], SENT)
            if not got[0].startswith(b"HELO joao\r\nMAIL FROM:<joao@example.org>\r\n"):
                raise AssertionError("the trap got: %r" % got[0])
            if b"\r\nSegredo\r\n.\r\n" not in got[0]:
                raise AssertionError("the trap got no message: %r" % got[0])
    return run


checks = Checks()
checks.run([("an accented reply to Relat\xf3rio reaches its reader intact", accented_reply),
            ("a long accented subject is folded and read back whole", long_accented_subject),
            ("with Autenticar=Sim a server that refuses EHLO gets no mail", refused_ehlo(True)),
            ("with Autenticar=Nao the same server gets HELO and the mail", refused_ehlo(False))])
config()
checks.finish()
