"""The gateway over TLS as a phone meets it, with the servers that
gateway_tls_e2e.sh starts: in each mode a login lists the mailbox, a message
is read and a reply is sent; against each trap server the phone gets the
failure card and the trap gets neither the password nor the message. Every
deck passes the WML compiler (tools/phone.py checks each one). Each
check prints one line; the last line counts them.
"""
import glob
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from walk_checks import Checks, eq, log_text  # noqa: E402
from phone import Phone  # noqa: E402

URL = os.environ["TARVO_URL"]
CFG = os.environ["TARVO_CFG"]
WORK = os.environ["WORK"]
SCRIPT = "/cgi-bin/Tarvo"
NO_CONNECTION = "N\xe3o foi poss\xedvel estabelecer conex\xe3o com o servidor para este usu\xe1rio"
NOT_SENT = "N\xe3o foi poss\xedvel enviar a mensagem"
TEXT = "Lido no telefone por TLS."



def config(pop, pop_mode, smtp, smtp_mode, ca=os.environ["TARVO_CA"]):
    lines = ["ServidorPop=" + pop, "SegurancaPop=" + pop_mode, "ServidorSMTP=" + smtp,
             "SegurancaSMTP=" + smtp_mode, "CertificadosCA=" + ca, "Dominio=example.org",
             "Titulo=Tarvo Mail", "MensagensPorPagina=2", ""]
    with open(CFG, "w") as f:
        f.write("\n".join(lines))
    os.chmod(CFG, 0o644)



def trap_received(port):
    """Every byte the trap on PORT received on each connection, once they
    ended."""
    deadline = time.monotonic() + 5
    while glob.glob(os.path.join(os.environ["TRAP_LOGS"], port + "-*.part")) and time.monotonic() < deadline:
        time.sleep(0.05)
    received = []
    for name in sorted(glob.glob(os.path.join(os.environ["TRAP_LOGS"], port + "-*.log"))):
        with open(name, "rb") as f:
            received.append(f.read())
    return received


def delivered(mode):
    return sorted(glob.glob(os.path.join(os.environ["SPOOL_" + mode], "*.eml")))


def pop(mode):
    return "127.0.0.5:" + os.environ["POP3_" + mode]


def smtp(mode):
    return "127.0.0.5:" + os.environ["SMTP_" + mode]


def read_and_reply(pop_mode, smtp_mode):
    def run():
        config(pop("STLS" if pop_mode == "STARTTLS" else "TLS"), pop_mode, smtp(smtp_mode), smtp_mode)
        phone = Phone(URL, WORK)
        r, page = phone.open_deck(SCRIPT + "?parametros=joao;senha1")
        eq(page.texts[0], "5 Mensagens")
        r, view = phone.follow(page, "1)")
        eq(view.texts[1:3], ["Bom dia, Jo\xe3o.", "At\xe9 logo."])
        r, compose = phone.follow(view, "Responder")
        before = len(delivered(smtp_mode))
        phone.variables["Texto"] = TEXT
        r, sent = phone.follow(compose, "Enviar")
        eq(sent.texts[0], "EMail enviado para")
        files = delivered(smtp_mode)
        eq(len(files), before + 1)
        mail = open(files[-1], "rb").read()
        if TEXT.encode("iso-8859-1") not in mail:
            raise AssertionError("the reply's text is not in %r" % mail)
    return run



def logged_since(before, reason):
    """The request log gained a line with reason (the operator's only clue
    to a failure card), and no password."""
    logged = log_text()[before:]
    if reason.encode() not in logged:
        raise AssertionError("%r is not in the log: %r" % (reason, logged))
    if b"senha1" in logged:
        raise AssertionError("the password is in the log: %r" % logged)


def pop_trap(name, host, received, reason):
    def run():
        port = os.environ["TRAP_POP3_" + name]
        config(host + ":" + port, "TLS" if name == "ROGUE" else "STARTTLS", smtp("TLS"), "TLS")
        phone = Phone(URL, WORK)
        before = len(log_text())
        r, card = phone.open_deck(SCRIPT + "?parametros=joao;senha1")
        eq(card.texts[1], NO_CONNECTION)
        eq(trap_received(port), [received])
        logged_since(before, reason)
    return run


def smtp_trap(name, host, received, reason):
    def run():
        port = os.environ["TRAP_SMTP_" + name]
        config(pop("TLS"), "TLS", host + ":" + port, "TLS" if name == "ROGUE" else "STARTTLS")
        phone = Phone(URL, WORK)
        r, page = phone.open_deck(SCRIPT + "?parametros=joao;senha1")
        r, compose = phone.follow(page, "Enviar EMail")
        phone.variables.update(Destina="carla@example.org", Assunto="Segredo", Texto=TEXT)
        before = len(log_text())
        r, card = phone.follow(compose, "Enviar")
        eq(card.texts[1], NOT_SENT)
        eq(trap_received(port), [received])
        logged_since(before, reason)
    return run


checks = Checks()
checks.run([("POP3 over TLS, SMTP over TLS: list, view, reply", read_and_reply("TLS", "TLS")),
            ("POP3 with STLS, SMTP with STARTTLS: list, view, reply", read_and_reply("STARTTLS", "STARTTLS")),
            ("a POP3 server with another CA's certificate gets no password",
             pop_trap("ROGUE", "127.0.0.5", b"", "not trusted")),
            ("a POP3 server with a certificate for another address gets no password",
             pop_trap("OTHER_HOST", "127.0.0.6", b"STLS\r\n", "does not match the host name")),
            ("a POP3 server without STLS gets no password",
             pop_trap("NO_STARTTLS", "127.0.0.5", b"STLS\r\n", "POP3 login of joao at 127.0.0.5:")),
            ("an SMTP server with another CA's certificate gets nothing",
             smtp_trap("ROGUE", "127.0.0.5", b"", "not trusted")),
            ("an SMTP server with a certificate for another address gets nothing",
             smtp_trap("OTHER_HOST", "127.0.0.6", b"EHLO joao\r\nSTARTTLS\r\n", "does not match the host name")),
            ("an SMTP server without STARTTLS gets nothing",
             smtp_trap("NO_STARTTLS", "127.0.0.5", b"EHLO joao\r\n", "SMTP server 127.0.0.5:"))])
checks.finish()
