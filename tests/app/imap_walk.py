"""The gateway reading IMAP mailboxes as a phone meets it: Tarvo as a CGI
under a real Apache, a real Dovecot speaking IMAP and POP3 on the same
Maildirs, a real SMTP server, and a scripted hostile IMAP server, all
started by imap_e2e.sh. Every deck goes through the WML compiler (phone.py).
Each check prints one line; the last line counts them.

Environment: TARVO_URL, TARVO_CFG, TARVO_CFG_BASE (the configuration's fixed
lines, POP3's), IMAP_PORT (Dovecot's), LIAR, ECO (imap_liar.py's ports in
its liar and eco modes), MAILDIR (Dovecot's mail), KEY_DIR (the sealed
sessions' key folder), DOVECOT_LOG, WORK, TARVO_LOG.
"""
import glob
import os
import shutil
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from walk_checks import Checks, eq, log_text  # noqa: E402
from phone import Phone, substitute  # noqa: E402

URL = os.environ["TARVO_URL"]
CFG = os.environ["TARVO_CFG"]
WORK = os.environ["WORK"]
MAILDIR = os.environ["MAILDIR"]
SCRIPT = "/cgi-bin/Tarvo"
IMAP = "ProtocoloCaixa=IMAP\nServidorImap=127.0.0.1:%s\n" % os.environ["IMAP_PORT"]
PROLOG = b'<?xml version="1.0"?>\r\n<!DOCTYPE wml PUBLIC "-//WAPFORUM//DTD WML 1.1//EN"\r\n' \
         b'"http://www.wapforum.org/DTD/wml_1.1.xml">\r\n'
HEADER = PROLOG + b'<wml>\r\n<card id="Ostrel" title="Tarvo Mail">\r\n'
CHANGED = "A pasta mudou; a lista foi lida de novo."
# "Entrada Café" in modified UTF-7, as Dovecot names the Maildir++ folder.
CAFE_WIRE = "Entrada Caf&AOk-"
CAFE = "Entrada Caf\xe9"


def config(extra="", imap=True):
    """Tarvo.Cfg: the fixed lines, IMAP's (unless imap is false) and extra,
    a key of extra taking the place of the same key before it (the first
    line of a key is the one that counts)."""
    lines = (extra + (IMAP if imap else "") + os.environ["TARVO_CFG_BASE"]).split("\n")
    keys, kept = set(), []
    for line in lines:
        key = line.split("=", 1)[0].lower()
        if "=" in line and key not in keys:
            keys.add(key)
            kept.append(line)
    with open(CFG, "wb") as f:
        f.write(("\n".join(kept) + "\n").encode("iso-8859-1"))


def L(text):
    return text.encode("iso-8859-1")


def link(target, label):
    return b'<p><a href="' + L(target) + b'">' + L(label) + b"</a></p>"


def message_card(text, back):
    return HEADER + b'<p align="center">Mensagem<br/></p>\r\n<p><br/><b>' + L(text) + \
        b'</b></p>\r\n<p><br/><a href="' + L(back) + b'">Retornar</a></p>\r\n</card>\r\n</wml>\r\n'


def folder_path(user, folder=""):
    return os.path.join(MAILDIR, user, "." + folder if folder else "")


def uidlist(user, folder=""):
    """Dovecot's UIDVALIDITY of the folder and its UID -> file base name."""
    lines = open(os.path.join(folder_path(user, folder), "dovecot-uidlist")).read().split("\n")
    validity = next(w[1:] for w in lines[0].split() if w.startswith("V"))
    files = {}
    for line in lines[1:]:
        if line.strip():
            files[int(line.split()[0])] = line.split(":", 1)[1]
    return validity, files


def flags(user, uid, folder=""):
    """The Maildir flags of message uid (None: its file is gone)."""
    base = uidlist(user, folder)[1].get(uid)
    if base is None:
        return None
    for sub in ("cur", "new"):
        for f in glob.glob(os.path.join(folder_path(user, folder), sub, base + "*")):
            return f.split(":2,", 1)[1] if ":2," in f else ""
    return None


def seed_folder(user, folder, subjects):
    """A Maildir++ folder of user with one message per subject."""
    path = folder_path(user, folder)
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(path, sub), exist_ok=True)
    open(os.path.join(path, "maildirfolder"), "w").close()
    for n, subject in enumerate(subjects, 1):
        with open(os.path.join(path, "new", "18000000%02d.M%dP1.tarvo" % (n, n)), "wb") as f:
            f.write(b"From: Rui <rui@example.org>\r\nTo: %s@example.org\r\nSubject: %s\r\n\r\n"
                    b"Primeira linha de %s\r\nSegunda linha\r\n" % (user.encode(), L(subject), L(subject)))
    shutil.chown(os.path.join(MAILDIR, user), "mail", "mail")
    for root, dirs, files in os.walk(path):
        for name in [root] + [os.path.join(root, n) for n in dirs + files]:
            shutil.chown(name, "mail", "mail")


def dovecot_out(user):
    """What Dovecot says it sent user's last IMAP session: its body_bytes."""
    for _ in range(50):
        lines = [l for l in open(os.environ["DOVECOT_LOG"]).read().split("\n") if "imap(%s)" % user in l
                 and "Logged out" in l]
        if lines:
            return int(lines[-1].split("body_bytes=")[1].split()[0].rstrip(","))
        time.sleep(0.1)
    raise AssertionError("Dovecot logged no session of %s" % user)


def entries(deck):
    return [label for label, _ in deck.links if label[:1].isdigit()]


# ---- the checks


def walk():
    config()
    phone = Phone(URL, WORK)
    me = SCRIPT + "?parametros=joao;senha1;"
    r, page1 = phone.open_deck(me + "1;1;0")
    # Dovecot gave the folder its UIDVALIDITY on this first visit.
    at = ";INBOX;" + uidlist("joao")[0]
    eq(r.body, HEADER + b'<p align="center"><b>5 Mensagens</b><br/></p>' +
       link(me + "2;1;0" + at, "1) * Bom dia") + b"<p>maria@example.org</p>" +
       link(me + "2;2;0" + at, "2) * Alternativa") + b"<p>pedro@example.org</p>" +
       link(me + "1;2;0" + at, "Prox. P\xe1gina") + link(me + "1;3;0" + at, "Ulti. P\xe1gina") +
       link(me + "4;0;0", "Enviar EMail") + link(me + "8;1;0" + at, "Pastas") + link(SCRIPT, "Sair") +
       b"</card></wml>")

    r, page2 = phone.follow(page1, "Prox. P")
    eq(page2.links[0], ("3) * Relat\xf3rio mensal de vendas do ", me + "2;3;0" + at))
    eq(flags("joao", 3), "")
    r, view = phone.follow(page2, "3)")
    eq(view.texts[0], " Msg:3 T:1 L:1")
    eq(view.texts[1:6], ["Linha %d do relat\xf3rio" % i for i in range(1, 6)])
    # Viewed with MarcarLidas at its default: read on the server, and so in
    # the list.
    eq(flags("joao", 3), "S")
    r, view2 = phone.follow(view, "Prox. P")
    eq(r.body, HEADER + b'<p align="center"><b> Msg:3 T:1 L:6</b></p>\r\n' +
       b"".join(b"<p>Linha %d do relat\xf3rio</p>" % i for i in range(6, 11)) +
       link(me + "2;3;11" + at, "Prox. P\xe1gina") + link(me + "2;3;1" + at, "P\xe1gina Anter") +
       link(me + "1;1;0" + at, "Retornar") +
       link(me + "4;0;0;carla@example.org;Re%3A%20Relat%F3rio%20mensal%20de%20vendas%20do%20trimestre",
            "Responder") + link(me + "3;3;0" + at, "Excluir") + b"</card></wml>")
    r, last = phone.follow(view2, "Prox. P")
    eq(last.texts[0], " Msg:3 T:1 L:8")
    eq(last.texts[1:6], ["Linha %d do relat\xf3rio" % i for i in range(8, 13)])
    r, page2 = phone.open_deck(me + "1;2;0" + at)
    eq(page2.links[0][0], "3) Relat\xf3rio mensal de vendas do ")

    # Delete message 1: the redirect comes once Dovecot expunged it, and its
    # file is gone from the Maildir.
    r, view1 = phone.follow(page1, "1)")
    r = phone.get(view1.link("Excluir"))
    eq(r.status, 302)
    eq(r.header("location"), URL + me + "1;1;0" + at)
    eq(flags("joao", 1), None)
    eq(len(glob.glob(os.path.join(MAILDIR, "joao", "cur", "*")) + glob.glob(os.path.join(MAILDIR, "joao", "new", "*"))),
       4)
    r, after = phone.open_deck(r.header("location"))
    eq(after.texts[0], "4 Mensagens")
    eq(after.links[0], ("1) * Alternativa", me + "2;2;0" + at))


def same_as_pop3():
    """The list entries and every view's lines are those the POP3 path shows
    for the same Maildir, for mail in other charsets, HTML, long lines and
    uuencoded blocks, with and without MostrarHtml."""
    phone = Phone(URL, WORK)
    for user, password, count in [("bia", "senha3", 7), ("joao", "senha1", 4), ("ana", "p+&<\"$%# x", 1)]:
        me = SCRIPT + "?parametros=%s;%s;" % (user, urllib.parse.quote(password, safe=""))
        for extra in ["LinhasPorMensagem=20\nMensagensPorPagina=10\nMarcarLidas=Nao\n",
                      "LinhasPorMensagem=20\nMensagensPorPagina=10\nMarcarLidas=Nao\nMostrarHtml=Sim\n"]:
            shown = {}
            for imap in (False, True):
                config(extra, imap)
                r, page = phone.open_deck(me + "1;1;0")
                views = []
                for label, target in page.links:
                    if label[:1].isdigit():
                        r, view = phone.open_deck(substitute(target, phone.variables))
                        views.append(view.texts)
                # What IMAP adds: the unread marks and the folders' link.
                texts = [t.replace(") * ", ") ", 1) for t in page.texts if t != "Pastas"]
                shown[imap] = (texts, views)
            eq(len(shown[True][1]), count)
            eq(shown[True], shown[False])


def marcar_lidas_nao():
    config("MarcarLidas=Nao\n")
    phone = Phone(URL, WORK)
    validity, _ = uidlist("bia")
    before = flags("bia", 1)
    r, view = phone.open_deck(SCRIPT + "?parametros=bia;senha3;2;1;0;INBOX;" + validity)
    eq(view.texts[1], "Ol\xe1 Jo\xe3o, a reuni\xe3o custa 5 EUR.")
    eq((before, flags("bia", 1)), ("", ""))
    r, page = phone.open_deck(SCRIPT + "?parametros=bia;senha3;1;1;0")
    eq(page.links[0][0][:5], "1) * ")


def folders():
    config()
    seed_folder("joao", CAFE_WIRE, ["Cardapio", "Conta"])
    seed_folder("joao", "Arquivo", ["Velha"])
    phone = Phone(URL, WORK)
    me = SCRIPT + "?parametros=joao;senha1;"
    r, page = phone.open_deck(me + "1;1;0")
    r, card = phone.follow(page, "Pastas")
    validity, _ = uidlist("joao")
    cafe = urllib.parse.quote("Entrada Caf\u00e9".encode("utf-8"), safe="")
    eq(sorted(card.links), sorted([("INBOX", me + "1;1;0;INBOX;0"), (CAFE, me + "1;1;0;" + cafe + ";0"),
                                   ("Arquivo", me + "1;1;0;Arquivo;0"), ("Retornar", me + "1;1;0;INBOX;" + validity)]))
    if L("<a href=\"%s1;1;0;%s;0\">%s</a>" % (me, cafe, CAFE)) not in r.body:
        raise AssertionError("folder card bytes: %r" % r.body)
    r, inside = phone.follow(card, CAFE)
    at = ";%s;%s" % (cafe, uidlist("joao", CAFE_WIRE)[0])
    eq(inside.texts[0], "2 Mensagens")
    eq(inside.links[:2], [("1) * Cardapio", me + "2;1;0" + at), ("2) * Conta", me + "2;2;0" + at)])
    r, view = phone.follow(inside, "2)")
    eq(view.texts[:3], [" Msg:2 T:0 L:1", "Primeira linha de Conta", "Segunda linha"])
    eq(view.link("Retornar"), me + "1;1;0" + at)
    eq(flags("joao", 2, CAFE_WIRE), "S")


def stale_links():
    """A link whose folder was made anew names other messages: the list of
    the folder's first page says so, and a delete link deletes nothing."""
    config()
    phone = Phone(URL, WORK)
    me = SCRIPT + "?parametros=joao;senha1;"
    old, _ = uidlist("joao", "Arquivo")
    view_link = me + "2;1;0;Arquivo;" + old
    delete_link = me + "3;1;0;Arquivo;" + old
    r, view = phone.open_deck(view_link)
    eq(view.texts[1], "Primeira linha de Velha")
    # Dovecot's UIDVALIDITY is the time the folder was made.
    shutil.rmtree(folder_path("joao", "Arquivo"))
    time.sleep(1.1)
    seed_folder("joao", "Arquivo", ["Nova", "Outra"])
    r, page = phone.open_deck(view_link)
    new, _ = uidlist("joao", "Arquivo")
    if new == old:
        raise AssertionError("the folder kept UIDVALIDITY %s" % old)
    at = ";Arquivo;" + new
    eq(r.body, HEADER + b'<p align="center"><b>2 Mensagens</b><br/></p><p>' + L(CHANGED) + b"</p>" +
       link(me + "2;1;0" + at, "1) * Nova") + b"<p>rui@example.org</p>" +
       link(me + "2;2;0" + at, "2) * Outra") + b"<p>rui@example.org</p>" +
       link(me + "4;0;0", "Enviar EMail") + link(me + "8;1;0" + at, "Pastas") + link(SCRIPT, "Sair") +
       b"</card></wml>")
    r, page = phone.open_deck(delete_link)
    eq(page.texts[:2], ["2 Mensagens", CHANGED])
    eq(flags("joao", 1, "Arquivo"), "")
    # The same link with the folder's new UIDVALIDITY is a link like any.
    r = phone.get(me + "3;1;0" + at)
    eq(r.status, 302)
    eq(flags("joao", 1, "Arquivo"), None)
    # A link to a folder that is gone gets the inbox's list, saying so,
    # and the log says what the server answered.
    shutil.rmtree(folder_path("joao", "Arquivo"))
    before = len(log_text())
    r, page = phone.open_deck(view_link)
    eq(page.texts[1], CHANGED)
    if not page.link("Pastas").endswith(";8;1;0;INBOX;" + uidlist("joao")[0]):
        raise AssertionError("not the inbox's list: %r" % page.link("Pastas"))
    if b"SELECT Arquivo for joao: " not in log_text()[before:]:
        raise AssertionError("no log line for the folder that went: %r" % log_text()[before:])


def big_message():
    """The first window of a 50 MB message, and the next: Dovecot sends a
    few kilobytes of it, not the message."""
    config()
    phone = Phone(URL, WORK)
    me = SCRIPT + "?parametros=gil;senha4;"
    r, page = phone.open_deck(me + "1;1;0")
    eq(entries(page), ["1) * fifty megabytes"])
    r, view = phone.follow(page, "1)")
    size = os.path.getsize(glob.glob(os.path.join(MAILDIR, "gil", "*", "*.big*"))[0])
    eq(view.texts[:6], [" Msg:1 T:%d L:1" % round(size / 1024), "."] +
       ["line %d of the benchmark message, plain text to fill it up" % i for i in range(1, 5)])
    sent = dovecot_out("gil")
    if sent > 64 * 1024:
        raise AssertionError("Dovecot sent %d bytes of the body for the first window" % sent)
    r, window = phone.follow(view, "Prox. P")
    eq(window.texts[:2], [" Msg:1 T:%d L:6" % round(size / 1024), "line 5 of the benchmark message, plain text "
                                                                    "to fill it up"])
    r, deep = phone.open_deck(me + "2;1;9990;INBOX;" + uidlist("gil")[0])
    eq(deep.texts[1], "line 9989 of the benchmark message, plain text to fill it up")
    sent = dovecot_out("gil")
    if sent > 2 * 1024 * 1024:
        raise AssertionError("Dovecot sent %d bytes of the body for line 9990" % sent)


def hostile_server():
    """Every failure of a hostile IMAP server after the login is the POP3
    path's card and one log line naming the command, the server and its
    reply."""
    server = "IMAP server 127.0.0.1:" + os.environ["LIAR"]
    config("ServidorImap=127.0.0.1:%s\nTempoEspera=2\n" % os.environ["LIAR"])
    phone = Phone(URL, WORK)
    read1 = "N\xe3o foi poss\xedvel ler a mensagem 1"
    refused, dropped = ": o servidor recusou o pedido", ": a conex\xe3o com o servidor caiu"
    part = "UID FETCH 1 (BODY.PEEK[1]<0.16384>) for "
    cases = [
        ("recusa", "2;1", read1 + refused,
         "UID FETCH 1 (FLAGS RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER]) for recusa: a5 NO [SERVERBUG] message 1 "
         "is locked"),
        ("recusalista", "1;1", "N\xe3o foi poss\xedvel ler a caixa postal" + refused,
         "UID SEARCH 1:2 for recusalista: a5 NO [SERVERBUG] search index is broken"),
        ("corta", "2;1", read1 + dropped, part + "corta: * BYE server shutting down"),
        ("mudo", "1;1", "N\xe3o foi poss\xedvel ler a caixa postal: o servidor n\xe3o respondeu a tempo",
         "SELECT INBOX for mudo: Connection timed out (Winsock error #10060) (TempoEspera 2 s)"),
        ("ignora", "2;1", read1 + ": a resposta do servidor passou do limite", None),
        ("recusa", "3;1", "A mensagem 1 n\xe3o foi exclu\xedda" + refused,
         "UID STORE 1 +FLAGS.SILENT (\\Deleted) for recusa: a5 NO [CANNOT] read-only folder"),
        ("naoapaga", "3;1", "A exclus\xe3o da mensagem 1 n\xe3o foi confirmada pelo servidor" + refused,
         "UID EXPUNGE 1 for naoapaga: a6 NO [SERVERBUG] could not expunge"),
    ]
    for user, rest, text, logged in cases:
        before = len(log_text())
        r, card = phone.open_deck(SCRIPT + "?parametros=%s;x;%s;0;INBOX;7" % (user, rest))
        eq(r.body, message_card(text, SCRIPT + "?parametros=%s;x;1;1;0;INBOX;7" % user))
        got = log_text()[before:]
        want = L(server + ", " + (logged or part + user + ": "))
        if want not in got or got.count(b"\n") != 1:
            raise AssertionError("%s %s: %r is not the one log line: %r" % (user, rest, want, got))
    # The one that works, for contrast.
    r, page = phone.open_deck(SCRIPT + "?parametros=outro;x;1;1;0")
    eq(entries(page), ["1) mensagem 1", "2) mensagem 2"])


def no_password_in_the_log():
    """A server that repeats the login it got: the log line masks the
    password in the form AUTHENTICATE PLAIN sent it."""
    config("ServidorImap=127.0.0.1:%s\n" % os.environ["ECO"])
    phone = Phone(URL, WORK)
    before = len(log_text())
    r, card = phone.open_deck(SCRIPT + "?parametros=joao;segr%C3%AAdo%22x")
    eq(card.texts[1], "N\xe3o foi poss\xedvel estabelecer conex\xe3o com o servidor para este usu\xe1rio")
    got = log_text()[before:]
    eq(got.split(b" : ", 1)[1], L("IMAP login of joao at 127.0.0.1:%s: a2 NO [AUTHENTICATIONFAILED] you sent: a2 "
                                    "AUTHENTICATE PLAIN ****\r\n" % os.environ["ECO"]))


def sealed_session():
    """With SessaoSegura the token stands for the user and the password
    only: the IMAP fields follow it as they follow them."""
    config("SessaoSegura=Sim\nChaveSessao=%s\nMarcarLidas=Nao\n" % os.path.join(os.environ["KEY_DIR"], "sessao.key"))
    phone = Phone(URL, WORK)
    r, page = phone.open_deck(SCRIPT + "?parametros=bia;senha3")
    at = ";INBOX;" + uidlist("bia")[0]
    eq(page.links[0], ("1) * Caf\xe9 \xe0 mesa EUR", SCRIPT + "?parametros=$(s);2;1;0" + at))
    r, view = phone.follow(page, "1)")
    eq(view.texts[1], "Ol\xe1 Jo\xe3o, a reuni\xe3o custa 5 EUR.")
    eq(view.link("Excluir"), SCRIPT + "?parametros=$(s);3;1;0" + at)
    if b"senha3" in r.body:
        raise AssertionError("the password is in the deck")


def wrong_password():
    config()
    phone = Phone(URL, WORK)
    before = len(log_text())
    r, card = phone.open_deck(SCRIPT + "?parametros=joao;errada")
    eq(card.texts[1], "N\xe3o foi poss\xedvel estabelecer conex\xe3o com o servidor para este usu\xe1rio")
    got = log_text()[before:]
    if L("IMAP login of joao at 127.0.0.1:%s: " % os.environ["IMAP_PORT"]) not in got or b"errada" in got:
        raise AssertionError("log: %r" % got)


checks = Checks()
checks.run([("a phone walks through list, paging, view, windows, \\Seen and delete", walk),
            ("lists and views show what the POP3 path shows", same_as_pop3),
            ("MarcarLidas=Nao leaves the flags alone", marcar_lidas_nao),
            ("the folder card, a folder with a non-ASCII name, its list and view", folders),
            ("a link with a stale UIDVALIDITY gets the list and deletes nothing", stale_links),
            ("a 50 MB message: its first windows, and only a window's bytes fetched", big_message),
            ("every failure of a hostile server is a card and one log line", hostile_server),
            ("a login echoed back leaves no password in the log", no_password_in_the_log),
            ("a sealed session's links carry the IMAP fields after the token", sealed_session),
            ("a wrong password is the connection card", wrong_password)])
config()
checks.finish()
