"""The gateway as a phone meets it: Tarvo as a CGI under a real Apache, a
real Dovecot behind it and a real SMTP server, all started by
gateway_e2e.sh. Each check prints one line; the last line counts them.

Environment: TARVO_URL (http://127.0.0.1:PORT), TARVO_CFG (the Tarvo.Cfg
beside the program), TARVO_POP, TARVO_SMTP, TARVO_SILENT, TARVO_LIAR
(ports), LIAR_DIR (pop3_liar.py's folder), MAILDIR (Dovecot's mail), SPOOL
(what the SMTP server delivered), WORK (a scratch folder), TARVO_CFG_BASE (the
configuration's fixed lines).
"""
import glob
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from walk_checks import Checks, eq, log_text  # noqa: E402
from phone import Phone, Deck, wml_errors  # noqa: E402

URL = os.environ["TARVO_URL"]
CFG = os.environ["TARVO_CFG"]
WORK = os.environ["WORK"]
SPOOL = os.environ["SPOOL"]
SCRIPT = "/cgi-bin/Tarvo"
HOSTILE_PASSWORD = 'p+&<"$%# x'  # as tools/gateway-stack.sh gives it to ana
HOSTILE_SUBJECT = 'a&b <c> "d" $e %PATH% #x# +f'



def config(extra=""):
    with open(CFG, "wb") as f:
        f.write(os.environ["TARVO_CFG_BASE"].encode("iso-8859-1") + extra.encode("iso-8859-1"))


def L(text):
    return text.encode("iso-8859-1")


PROLOG = b'<?xml version="1.0"?>\r\n<!DOCTYPE wml PUBLIC "-//WAPFORUM//DTD WML 1.1//EN"\r\n' \
         b'"http://www.wapforum.org/DTD/wml_1.1.xml">\r\n'
HEADER = PROLOG + b'<wml>\r\n<card id="Ostrel" title="Tarvo Mail">\r\n'


def message_card(text, back):
    return HEADER + b'<p align="center">Mensagem<br/></p>\r\n<p><br/><b>' + L(text) + \
        b'</b></p>\r\n<p><br/><a href="' + L(back) + b'">Retornar</a></p>\r\n</card>\r\n</wml>\r\n'


def link(target, label):
    return b'<p><a href="' + L(target) + b'">' + L(label) + b"</a></p>"



def pop_config(port):
    """The configuration with the POP3 server on port in Dovecot's place (the
    first ServidorPop line is the one that counts) and TempoEspera=2."""
    lines = [l for l in os.environ["TARVO_CFG_BASE"].split("\n") if not l.startswith("ServidorPop=")]
    lines += ["ServidorPop=127.0.0.1:" + port, "TempoEspera=2", ""]
    with open(CFG, "wb") as f:
        f.write("\n".join(lines).encode("iso-8859-1"))


def login(phone, user, password):
    phone.variables.update(usuario=user, Senha=password)
    r, card = phone.open_deck(SCRIPT)
    return phone.follow(card, "Conectar")


def delivered():
    return sorted(glob.glob(os.path.join(SPOOL, "*.eml")))


# ---- the phone walk


def walk():
    config()
    phone = Phone(URL, WORK)
    r, card = phone.open_deck(SCRIPT)
    eq(r.header("content-type"), "text/vnd.wap.wml; charset=ISO-8859-1")
    eq(r.body, PROLOG + b'\r\n<wml>\r\n\r\n<card id="Ostrel" title="Tarvo Mail">\r\n\r\n'
       b'<p align="center"><b>Tarvo</b></p>\r\n\r\n<p>Usuario<br/><input name="usuario"/></p>\r\n'
       b'<p>Senha<br/><input type="password" name="Senha"/></p>\r\n'
       b'<p><a href="/cgi-bin/Tarvo?parametros=$(usuario);$(Senha)">Conectar</a></p>\r\n'
       b'<p><a href="http://portal.example/wap">Retornar</a></p>\r\n\r\n</card>\r\n\r\n</wml>\r\n')

    phone.variables.update(usuario="joao", Senha="senha1")
    r, page1 = phone.follow(card, "Conectar")
    me = SCRIPT + "?parametros=joao;senha1;"
    eq(r.body, HEADER + b'<p align="center"><b>5 Mensagens</b><br/></p>' +
       link(me + "2;1;0", "1) Bom dia") + b"<p>maria@example.org</p>" +
       link(me + "2;2;0", "2) Alternativa") + b"<p>pedro@example.org</p>" +
       link(me + "1;2;0", "Prox. P\xe1gina") + link(me + "1;3;0", "Ulti. P\xe1gina") +
       link(me + "4;0;0", "Enviar EMail") + link(SCRIPT, "Sair") + b"</card></wml>")

    r, page2 = phone.follow(page1, "Prox. P")
    eq(page2.links[0], ("3) Relat\xf3rio mensal de vendas do ", me + "2;3;0"))
    eq([l for l, _ in page2.links[2:]], ["Prox. P\xe1gina", "P\xe1gina Anter", "Prim. P\xe1gina",
                                         "Ulti. P\xe1gina", "Enviar EMail", "Sair"])

    r, view = phone.follow(page2, "3)")
    eq(view.texts[0], " Msg:3 T:1 L:1")
    eq(view.texts[1:6], ["Linha %d do relat\xf3rio" % i for i in range(1, 6)])
    r, view2 = phone.follow(view, "Prox. P")
    eq(r.body, HEADER + b'<p align="center"><b> Msg:3 T:1 L:6</b></p>\r\n' +
       b"".join(b"<p>Linha %d do relat\xf3rio</p>" % i for i in range(6, 11)) +
       link(me + "2;3;11", "Prox. P\xe1gina") + link(me + "2;3;1", "P\xe1gina Anter") +
       link(me + "1;1;0", "Retornar") +
       link(me + "4;0;0;carla@example.org;Re%3A%20Relat%F3rio%20mensal%20de%20vendas%20do%20trimestre",
            "Responder") + link(me + "3;3;0", "Excluir") + b"</card></wml>")
    r, last = phone.follow(view2, "Prox. P")
    eq(last.texts[0], " Msg:3 T:1 L:8")
    eq(last.texts[1:6], ["Linha %d do relat\xf3rio" % i for i in range(8, 13)])

    r, compose = phone.follow(view2, "Responder")
    eq(phone.variables["Destina"], "carla@example.org")
    eq(phone.variables["Assunto"], "Re: Relat\xf3rio mensal de vendas do trimestre")
    eq(phone.variables["Texto"], "")
    before = len(delivered())
    phone.variables["Texto"] = "Recebido, obrigado."
    r, sent = phone.follow(compose, "Enviar")
    eq(r.body, HEADER + b"<p><br/><b>EMail enviado para</b><br/></p><p>carla@example.org<br/></p>" +
       link(me + "1;1;0", "Retornar") + b"</card></wml>")
    files = delivered()
    eq(len(files), before + 1)
    mail = open(files[-1], "rb").read()
    env = open(files[-1][:-4] + ".env").read().split("\n")
    eq(env[:2], ["joao@example.org", "carla@example.org"])
    for line in [b'From: "joao" <joao@example.org>', b"Subject: Re: =?iso-8859-1?Q?Relat=F3rio?= mensal de vendas do trimestre",
                 b'To: "carla@example.org" <carla@example.org>']:
        if line not in mail.split(b"\r\n"):
            raise AssertionError("%r not in the delivered message:\n%r" % (line, mail))
    if not mail.endswith(b"\r\n\r\nRecebido, obrigado.\r\n"):
        raise AssertionError("body: %r" % mail)

    # Delete message 1: the gateway redirects to the list, where the former
    # message 2 is now the first.
    r, view1 = phone.follow(page1, "1)")
    r = phone.get(view1.link("Excluir"))
    eq(r.status, 302)
    # Absolute, as HTTP/1.1 wants it: the host the phone asked for.
    eq(r.header("location"), URL + me + "1;1;0")
    r, after = phone.open_deck(r.header("location"))
    eq(after.texts[0], "4 Mensagens")
    eq(after.links[0], ("1) Alternativa", me + "2;1;0"))


def which_text():
    config("LinhasPorMensagem=20\n")
    phone = Phone(URL, WORK)
    login(phone, "joao", "senha1")
    me = SCRIPT + "?parametros=joao;senha1;"
    # After the walk's delete: 1 alternative, 2 report, 3 long line, 4 uuencode.
    r, alt = phone.open_deck(me + "2;1;1")
    eq(alt.texts[1:-3], ["Texto simples da mensagem."])
    r, long = phone.open_deck(me + "2;3;1")
    line = "0123456789" * 60
    eq(long.texts[1:-3], [line[:254], line[254:508], line[508:], "fim"])
    r, uu = phone.open_deck(me + "2;4;1")
    eq(uu.texts[1:-3], ["Segue o arquivo:", "Cat", "Tarvo"])


def hostile():
    config()
    phone = Phone(URL, WORK)
    r, page = login(phone, "ana", HOSTILE_PASSWORD)
    eq(page.texts[0], "1 Mensagens")
    # Cut to 30, "<>$" removed, then escaped: the deck compiled and shows it.
    eq(page.links[0][0], '1) a&b c "d" e %PATH% #x# +f')
    r, view = phone.follow(page, "1)")
    r, compose = phone.follow(view, "Responder")
    eq(phone.variables["Assunto"], "Re: " + HOSTILE_SUBJECT)
    eq(phone.variables["Destina"], "o'brien&co@example.org")
    # The password came back unchanged in every link (each page logged in
    # again with it), and comes back once more from the compose card.
    r, back = phone.follow(compose, "Retornar")
    eq(back.texts[0], "1 Mensagens")
    # A message card passes through the template filter: %PATH% stays text.
    r = phone.get(SCRIPT + "?parametros=%25PATH%25;x")
    eq(r.body, message_card("N\xe3o foi poss\xedvel estabelecer conex\xe3o com o servidor para este usu\xe1rio",
                            SCRIPT + "?parametros=%25PATH%25;x;1;1;0").replace(b"%", b"&#37;"))
    if wml_errors(r.body, os.path.join(WORK, "hostile.wml")):
        raise AssertionError("deck refused")


def view_lines(phone, me, number):
    """The text lines of message number's view (all of them fit the window)."""
    r, view = phone.open_deck(me + "2;%d;1" % number)
    # After the lines: Retornar, Responder, Excluir.
    return r, view.texts[1:-3]


def charsets():
    config("LinhasPorMensagem=9\n")
    phone = Phone(URL, WORK)
    r, page = login(phone, "bia", "senha3")
    me = SCRIPT + "?parametros=bia;senha3;"
    eq(page.texts[0], "7 Mensagens")
    entries = []
    for n in range(1, 5):
        r, page = phone.open_deck(me + "1;%d;0" % n)
        entries += [label for label, _ in page.links if label[:1].isdigit()]
    eq(entries, ["1) Caf\xe9 \xe0 mesa EUR", "2) Relat\xf3rio de a\xe7\xf5es", "3) Ol\xe1, mundo",
                 "4) EUR e oe", "5) Caf\xc3\xa9", "6) So HTML", '7) HTML "e" imagem EUR'])
    r, page = phone.open_deck(me + "1;1;0")
    if link(me + "2;1;0", "1) Caf\xe9 \xe0 mesa EUR") not in r.body:
        raise AssertionError("list bytes: %r" % r.body)

    r, lines = view_lines(phone, me, 1)
    eq(lines, ["Ol\xe1 Jo\xe3o, a reuni\xe3o custa 5 EUR."])
    if b"<p>Ol\xe1 Jo\xe3o, a reuni\xe3o custa 5 EUR.</p>" not in r.body:
        raise AssertionError("view bytes: %r" % r.body)
    # The reply carries the converted subject.
    eq(Deck(r.body).link("Responder"), me + "4;0;0;jose@example.org;Re%3A%20Caf%E9%20%E0%20mesa%20EUR")
    eq(view_lines(phone, me, 2)[1], ["Primeira linha: a\xe7\xe3o", "Segunda: EUR5"])
    eq(view_lines(phone, me, 3)[1], ['"Ol\xe1" - EUR 5'])
    eq(view_lines(phone, me, 4)[1], ["EUR oe \xe9"])
    eq(view_lines(phone, me, 5)[1], ["\xc3\xa9 \xff"])


def html_only():
    me = SCRIPT + "?parametros=bia;senha3;"
    phone = Phone(URL, WORK)
    config("LinhasPorMensagem=9\n")
    eq(view_lines(phone, me, 6)[1], [])
    eq(view_lines(phone, me, 7)[1], [])
    config("LinhasPorMensagem=9\nMostrarHtml=Sim\n")
    r, lines = view_lines(phone, me, 6)
    eq(lines, ["Ol\xe1, Jo\xe3o & Maria", "Pre\xe7o: 5\xa0EUR"])
    if b"<p>Ol\xe1, Jo\xe3o &amp; Maria</p><p>Pre\xe7o: 5\xa0EUR</p>" not in r.body:
        raise AssertionError("view bytes: %r" % r.body)
    eq(view_lines(phone, me, 7)[1], ['"Ol\xe1"', "fim"])
    # A message with a text part still shows that part only.
    eq(view_lines(phone, SCRIPT + "?parametros=joao;senha1;", 1)[1], ["Texto simples da mensagem."])


def refused_auth_sends_nothing():
    config()
    phone = Phone(URL, WORK)
    r, page = login(phone, "ana", HOSTILE_PASSWORD)
    r, compose = phone.follow(page, "Enviar EMail")
    phone.variables.update(Destina="carla@example.org", Assunto="teste", Texto="nada")
    before = delivered()
    r, card = phone.follow(compose, "Enviar")
    eq(card.texts[1], "N\xe3o foi poss\xedvel enviar a mensagem")
    time.sleep(0.5)
    eq(delivered(), before)


def restrictions():
    me = SCRIPT + "?parametros=joao;senha1;1;1;0"
    phone = Phone(URL, WORK)
    config("EnderecosIP=10.0.0.1, 127.0.0.10\n")
    r, card = phone.open_deck(SCRIPT)
    eq(r.body, message_card("Este endereco IP n\xe3o permite acesso ao servidor", SCRIPT + "?parametros=;;1;1;0"))
    config("EnderecosIP=10.0.0.1;127.0.0.1\n")
    r, card = phone.open_deck(SCRIPT)
    eq(card.links[0][0], "Conectar")
    config("LimitarUsuarios=Sim\nusuario_ANA=\n")
    r, card = phone.open_deck(SCRIPT + "?parametros=joao;senha1")
    eq(r.body, message_card("Acesso n\xe3o permitido para este usu\xe1rio", me))
    r, card = phone.open_deck(SCRIPT + "?parametros=ana;" + "p%2B%26%3C%22%24%25%23%20x")
    eq(card.texts[0], "1 Mensagens")



def wrong_password_and_desktop():
    config()
    phone = Phone(URL, WORK)
    before = len(log_text())
    r, card = phone.open_deck(SCRIPT + "?parametros=joao;errada")
    eq(r.body, message_card("N\xe3o foi poss\xedvel estabelecer conex\xe3o com o servidor para este usu\xe1rio",
                            SCRIPT + "?parametros=joao;errada;1;1;0"))
    # The operator learns why from the log, in Dovecot's words; the
    # password is not written there.
    logged = log_text()[before:]
    if b"POP3 login of joao at 127.0.0.1:" not in logged or b"Authentication failed" not in logged:
        raise AssertionError("log: %r" % logged)
    if b"errada" in logged:
        raise AssertionError("the password is in the log: %r" % logged)
    desktop = Phone(URL, WORK, accept="text/html,application/xhtml+xml")
    r = desktop.get(SCRIPT + "?parametros=joao;senha1")
    eq(r.header("content-type"), "text/html; charset=ISO-8859-1")
    eq(r.body, b"Fun\xe7\xe3o dispon\xedvel apenas para browser WAP\r\n")


def silent_server():
    pop_config(os.environ["TARVO_SILENT"])
    phone = Phone(URL, WORK)
    start = time.monotonic()
    r, card = phone.open_deck(SCRIPT + "?parametros=joao;senha1")
    took = time.monotonic() - start
    eq(card.texts[1], "N\xe3o foi poss\xedvel estabelecer conex\xe3o com o servidor para este usu\xe1rio")
    if took > 15:
        raise AssertionError("the card took %.1f s" % took)


def large_body_refused():
    config()
    phone = Phone(URL, WORK)
    r = phone.get(SCRIPT, method="POST", data=b"parametros=joao;senha1&x=" + b"a" * (2 * 1024 * 1024))
    if b"Content length exceeds allowed limit" not in r.body:
        raise AssertionError("no refusal: %d %r" % (r.status, r.body[:300]))
    r = phone.get(SCRIPT, method="POST", data=b"parametros=joao;senha1")
    eq(Deck(r.body).texts[0], "4 Mensagens")


def liar_config():
    pop_config(os.environ["TARVO_LIAR"])


def failures_after_login():
    liar_config()
    phone = Phone(URL, WORK)
    read1 = "N\xe3o foi poss\xedvel ler a mensagem 1"
    not_final = "A exclus\xe3o da mensagem 2 n\xe3o foi confirmada pelo servidor"
    refused, dropped = ": o servidor recusou o pedido", ": a conex\xe3o com o servidor caiu"
    closed = "the connection closed before the reply ended"
    cases = [
        ("recusa", "2;1", read1 + refused, "RETR 1 for recusa: -ERR message 1 is locked"),
        ("corta", "2;1", read1 + dropped, "TOP 1 9999 for corta: " + closed),
        ("recusalista", "2;1", read1 + refused, "LIST 1 for recusalista: -ERR no such message"),
        ("recusa", "3;2", "A mensagem 2 n\xe3o foi exclu\xedda" + refused, "DELE 2 for recusa: -ERR read-only mailbox"),
        ("quitrecusa", "3;2", not_final + refused, "QUIT after DELE 2 for quitrecusa: -ERR could not commit"),
        ("quitcorta", "3;2", not_final + dropped, "QUIT after DELE 2 for quitcorta: " + closed),
        ("quitmudo", "3;2", not_final + ": o servidor n\xe3o respondeu a tempo",
         "QUIT after DELE 2 for quitmudo: Connection timed out (Winsock error #10060) (TempoEspera 2 s)"),
        ("cortastat", "1;1", "N\xe3o foi poss\xedvel ler a caixa postal" + dropped, "STAT for cortastat: " + closed),
        ("cortalista", "1;1", "N\xe3o foi poss\xedvel ler a mensagem 2" + dropped, "LIST 2 for cortalista: " + closed),
        ("semfim", "1;1", read1 + ": a resposta do servidor passou do limite",
         "TOP 1 0 for semfim: reply longer than 262144 bytes"),
    ]
    server = "POP3 server 127.0.0.1:" + os.environ["TARVO_LIAR"]
    for user, rest, text, logged in cases:
        before = len(log_text())
        # Every one a deck the WML compiler takes, never a redirect.
        r, card = phone.open_deck(SCRIPT + "?parametros=%s;x;%s" % (user, rest))
        eq(r.body, message_card(text, SCRIPT + "?parametros=%s;x;1;1;0" % user))
        line = L(server + ", " + logged + "\r\n")
        if line not in log_text()[before:]:
            raise AssertionError("%s %s: %r not in the log: %r" % (user, rest, line, log_text()[before:]))
    # The endless header was read no further than its bound (and what the
    # kernel's buffers took before the gateway stopped).
    sent = int(open(os.path.join(os.environ["LIAR_DIR"], "semfim.bytes")).read())
    if sent > 32 * 1024 * 1024:
        raise AssertionError("the endless header went on for %d bytes" % sent)


def messages_dovecot_cannot_read():
    """Dovecot lists a message it can no longer read (gone from the disk, or
    unreadable) and refuses TOP and RETR of it, as it does for a message
    another session deleted meanwhile: a card, never an empty entry."""
    config()
    files = glob.glob(os.path.join(os.environ["MAILDIR"], "bia", "cur", "*"))
    modes = {f: os.stat(f).st_mode for f in files}
    phone = Phone(URL, WORK)
    me = SCRIPT + "?parametros=bia;senha3;"
    server = "POP3 server " + os.environ["TARVO_CFG_BASE"].split("\n")[0].split("=", 1)[1]
    try:
        for f in files:
            os.chmod(f, 0)
        for target, text, logged in [
                ("1;1", "N\xe3o foi poss\xedvel ler a mensagem 1: o servidor recusou o pedido",
                 "TOP 1 0 for bia: -ERR Message 1 expunged."),
                ("2;3", "N\xe3o foi poss\xedvel ler a mensagem 3: o servidor recusou o pedido",
                 "RETR 3 for bia: -ERR Message 3 expunged.")]:
            before = len(log_text())
            r, card = phone.open_deck(me + target)
            eq(r.body, message_card(text, me + "1;1;0"))
            line = L(server + ", " + logged + "\r\n")
            if line not in log_text()[before:]:
                raise AssertionError("%r not in the log: %r" % (line, log_text()[before:]))
    finally:
        for f, mode in modes.items():
            os.chmod(f, mode)
    r, page = phone.open_deck(me + "1;1")
    eq(page.texts[0], "7 Mensagens")


def numbers_at_the_top():
    config()
    phone = Phone(URL, WORK)
    me = SCRIPT + "?parametros=joao;senha1;"
    r, page = phone.open_deck(me + "1;2147483647")
    eq([l for l, _ in page.links], ["P\xe1gina Anter", "Prim. P\xe1gina", "Enviar EMail", "Sair"])
    eq(page.link("P\xe1gina Anter"), me + "1;2147483646;0")
    r, view = phone.open_deck(me + "2;1;2147483647")
    eq(view.texts[0][-4:], " L:1")
    liar_config()
    big = SCRIPT + "?parametros=enorme;x;"
    r, page = phone.open_deck(big + "1;1")
    eq(page.texts[0], "2147483647 Mensagens")
    eq(page.link("Ulti. P\xe1gina"), big + "1;1073741824;0")
    r, page = phone.open_deck(big + "1;1073741824")
    eq(page.links[0], ("2147483647) mensagem 2147483647", big + "2;2147483647;0"))
    eq([l for l, _ in page.links[1:]], ["P\xe1gina Anter", "Prim. P\xe1gina", "Enviar EMail", "Sair"])


def unknown_options():
    config()
    phone = Phone(URL, WORK)
    for target in [SCRIPT + "?parametros=joao;senha1;6", SCRIPT + "?usuario=joao&senha=senha1&opcao=0"]:
        r, page = phone.open_deck(target)
        eq(page.texts[0], "4 Mensagens")
        eq(page.links[0][1], SCRIPT + "?parametros=joao;senha1;2;1;0")
    r, card = phone.open_deck(SCRIPT + "?parametros=;;;6")
    eq(card.links[0][0], "Conectar")


checks = Checks()
checks.run([("a phone walks through login, list, view, reply, send and delete", walk),
            ("the text part, long lines and uuencoded blocks", which_text),
            ("hostile subject and password keep every deck well-formed and come back", hostile),
            ("header texts and bodies of other charsets shown in ISO-8859-1", charsets),
            ("HTML-only messages with and without MostrarHtml", html_only),
            ("a refused SMTP login sends nothing", refused_auth_sends_nothing),
            ("address and user restrictions from Tarvo.Cfg", restrictions),
            ("a wrong password, and a desktop browser", wrong_password_and_desktop),
            ("a POP3 server that never answers gives a card in time", silent_server),
            ("a body over the limit is refused unread", large_body_refused),
            ("every failure after the login is a card and a log line", failures_after_login),
            ("a message Dovecot lists but cannot read is a card", messages_dovecot_cannot_read),
            ("numbers at the top of the 32-bit range", numbers_at_the_top),
            ("an option the gateway lacks shows the list or the login card", unknown_options)])
config()
checks.finish()
