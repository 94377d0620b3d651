"""The gateway's IMAP over TLS as a phone meets it, with the servers that
imap_tls_e2e.sh starts: in each mode a login lists the mailbox and a message
is read; against each trap the phone gets the connection card, the trap gets
neither the user name nor the password, and the log says why. Every deck
passes the WML compiler (tools/phone.py). Each check prints one line; the
last line counts them.
"""
import base64
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from walk_checks import Checks, eq, log_text  # noqa: E402
from phone import Phone  # noqa: E402

URL = os.environ["TARVO_URL"]
CFG = os.environ["TARVO_CFG"]
WORK = os.environ["WORK"]
SCRIPT = "/cgi-bin/Tarvo"
NO_CONNECTION = "N\xe3o foi poss\xedvel estabelecer conex\xe3o com o servidor para este usu\xe1rio"
SECRETS = [b"senha1", b"joao", base64.b64encode(b"\0joao\0senha1"), b"LOGIN", b"AUTHENTICATE"]


def config(server, mode, ca=os.environ["TARVO_CA"]):
    """IMAP at server; mode is SegurancaImap's value, or a SegurancaPop
    value to stand in for it (("Pop", value))."""
    lines = ["ServidorPop=127.0.0.5", "ProtocoloCaixa=IMAP", "ServidorImap=" + server, "CertificadosCA=" + ca,
             "Dominio=example.org", "Titulo=Tarvo Mail", "MensagensPorPagina=2", "TempoEspera=5"]
    lines.append("SegurancaPop=" + mode[1] if isinstance(mode, tuple) else "SegurancaImap=" + mode)
    with open(CFG, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.chmod(CFG, 0o644)


def read(server, mode):
    def run():
        config(server, mode)
        phone = Phone(URL, WORK)
        r, page = phone.open_deck(SCRIPT + "?parametros=joao;senha1")
        eq(page.texts[0], "5 Mensagens")
        r, view = phone.follow(page, "1)")
        eq(view.texts[1:3], ["Bom dia, Jo\xe3o.", "At\xe9 logo."])
    return run


def trap(name, host, mode, reason):
    def run():
        port = os.environ[name]
        config(host + ":" + port, mode)
        phone = Phone(URL, WORK)
        before = len(log_text())
        r, card = phone.open_deck(SCRIPT + "?parametros=joao;senha1")
        eq(card.texts[1], NO_CONNECTION)
        received = open(os.path.join(os.environ["LIAR_LOGS"], port + ".log"), "rb").read()
        if mode == "STARTTLS" and not received.startswith(b"a1 CAPABILITY\r\n"):
            raise AssertionError("the trap was not asked: %r" % received)
        for secret in SECRETS:
            if secret in received:
                raise AssertionError("the trap got %r: %r" % (secret, received))
        logged = log_text()[before:]
        want = ("IMAP login of joao at %s:%s: " % (host, port)).encode()
        if want not in logged or reason.encode() not in logged or b"senha1" in logged:
            raise AssertionError("log: %r" % logged)
    return run


tls, starttls = "127.0.0.5:" + os.environ["IMAP_TLS"], "127.0.0.5:" + os.environ["IMAP_STARTTLS"]
checks = Checks()
checks.run([("IMAP with TLS from the first byte: list and view", read(tls, "TLS")),
            ("IMAP with STARTTLS: list and view", read(starttls, "STARTTLS")),
            ("without SegurancaImap, SegurancaPop's mode", read(tls, ("Pop", "TLS"))),
            ("a mistyped SegurancaImap is TLS", read(tls, "TSL")),
            ("a server that offers no STARTTLS gets no login", trap("NO_STARTTLS", "127.0.0.5", "STARTTLS", "does not offer STARTTLS")),
            ("a server that refuses STARTTLS gets no login", trap("REFUSED_STARTTLS", "127.0.0.5", "STARTTLS", "STARTTLS refused")),
            ("a server with another CA's certificate gets no login",
             trap("ROGUE", "127.0.0.5", "TLS", "not trusted")),
            ("a server with a certificate for another address gets no login",
             trap("OTHER_HOST", "127.0.0.6", "TLS", "does not match the host name"))])
checks.finish()
