"""Sealed sessions as a phone meets them: Tarvo as a CGI under a real Apache
(two installations sharing one key file), a real Dovecot and a real SMTP
server, started by sessao_e2e.sh. The phone logs in with a POST and walks
list, view, next window, reply, send, delete and logout; every deck goes
through Kannel's WML compiler; the password must appear in no byte any
server answered. Each check prints one line; the last line counts them.

  sessao_walk.py walk        the walk on installation 1, then installation 2
  sessao_walk.py resident    a shorter walk while the resident server serves

Environment: TARVO_URL, TARVO_URL2 (the two installations), TARVO_CFG,
TARVO_CFG2, TARVO_CFG_BASE (their fixed lines, the key file's included),
SPOOL (what the SMTP server delivered), WORK (a scratch folder), ANSWERS
(a file every answer's header and body are appended to).
"""
import glob
import os
import re
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from walk_checks import Checks, eq, log_text  # noqa: E402
from phone import Phone, Deck, substitute, wml_errors  # noqa: E402

URL = os.environ["TARVO_URL"]
URL2 = os.environ["TARVO_URL2"]
WORK = os.environ["WORK"]
SPOOL = os.environ["SPOOL"]
ANSWERS = os.environ["ANSWERS"]
SCRIPT = "/cgi-bin/Tarvo"
PASSWORD = "senha1"  # joao's, as tools/gateway-stack.sh gives it
ENDED = "Sua sess\xe3o terminou. Conecte-se de novo."
TOKEN_LINK = re.compile(r"^/cgi-bin/Tarvo\?parametros=\$\(s\);\d+;\d+;\d+(;.*)?$")


def config(path, extra=""):
    with open(path, "wb") as f:
        f.write((os.environ["TARVO_CFG_BASE"] + extra).encode("iso-8859-1"))


class SealedPhone(Phone):
    """A phone that keeps every answer it got, and can send a <go
    method="post"> as a phone does: each postfield's value with the
    browser's variables substituted, url-encoded in the body."""

    def get(self, target, method="GET", data=None):
        r = super().get(target, method, data)
        with open(os.path.join(self.workdir, "head"), "rb") as h, open(ANSWERS, "ab") as out:
            out.write(h.read() + r.body + b"\n")
        # Every answer of the gateway, whatever it is.
        eq(r.header("referrer-policy"), "no-referrer")
        eq(r.header("cache-control"), "no-store")
        return r

    def post(self, deck, label):
        anchors = [a for a in deck.root.iter("anchor") if "".join(a.itertext()).strip() == label]
        if len(anchors) != 1:
            raise AssertionError("anchor %r: found %d" % (label, len(anchors)))
        go = anchors[0].find("go")
        eq(go.get("method"), "post")
        fields = []
        for pf in go.iter("postfield"):
            value = re.sub(r"\$\(([A-Za-z_][A-Za-z0-9_]*)\)", lambda m: self.variables.get(m.group(1), ""),
                           pf.get("value"))
            fields.append((pf.get("name"), value.encode("iso-8859-1")))
        body = urllib.parse.urlencode(fields).encode("ascii")
        r = self.get(go.get("href"), method="POST", data=body)
        eq(r.status, 200)
        self.decks += 1
        errors = wml_errors(r.body, os.path.join(self.workdir, "post%03d.wml" % self.decks))
        if errors:
            raise AssertionError("the WML compiler refuses the deck: %s\n%r" % (errors, r.body))
        d = Deck(r.body)
        for name, value in d.setvars.items():
            self.variables[name] = value
        return r, d


def sealed_links(deck):
    """Every link back into the gateway refers to the token's variable."""
    for label, href in deck.links:
        if href.startswith(SCRIPT + "?"):
            if not TOKEN_LINK.match(href):
                raise AssertionError("%s: %r" % (label, href))


def log_in(phone):
    r, card = phone.open_deck(SCRIPT)
    if b"parametros" in r.body:
        raise AssertionError("the login card still makes a link: %r" % r.body)
    phone.variables.update(usuario="joao", Senha=PASSWORD)
    r, page = phone.post(card, "Conectar")
    # The password the card typed does not stay in the browser.
    eq(phone.variables["Senha"], "")
    if not phone.variables["s"].startswith("~"):
        raise AssertionError("no token: %r" % phone.variables)
    return r, page


def delivered():
    return sorted(glob.glob(os.path.join(SPOOL, "*.eml")))


def walk():
    config(os.environ["TARVO_CFG"])
    config(os.environ["TARVO_CFG2"])
    phone = SealedPhone(URL, WORK)
    r, page1 = log_in(phone)
    eq(page1.texts[0], "5 Mensagens")
    sealed_links(page1)
    first = phone.variables["s"]

    r, page2 = phone.follow(page1, "Prox. P")
    sealed_links(page2)
    if phone.variables["s"] == first:
        raise AssertionError("the token was not renewed")
    r, view = phone.follow(page2, "3)")
    eq(view.texts[0], " Msg:3 T:1 L:1")
    r, view2 = phone.follow(view, "Prox. P")
    eq(view2.texts[1], "Linha 6 do relat\xf3rio")
    sealed_links(view2)

    r, compose = phone.follow(view2, "Responder")
    eq(phone.variables["Destina"], "carla@example.org")
    before = len(delivered())
    phone.variables["Texto"] = "Recebido, obrigado."
    r, sent = phone.follow(compose, "Enviar")
    eq(sent.texts[0], "EMail enviado para")
    eq(len(delivered()), before + 1)
    if not open(delivered()[-1], "rb").read().endswith(b"\r\n\r\nRecebido, obrigado.\r\n"):
        raise AssertionError("the message sent is not the one typed")

    # Delete: the Location carries the token itself, where no deck variable
    # can stand.
    r, back = phone.follow(sent, "Retornar")
    r, view1 = phone.follow(back, "1)")
    r = phone.get(substitute(view1.link("Excluir"), phone.variables))
    eq(r.status, 302)
    location = r.header("location")
    if not re.match(re.escape(URL + SCRIPT) + r"\?parametros=~[-_A-Za-z0-9]+;1;1;0$", location):
        raise AssertionError("Location: %r" % location)
    r, after = phone.open_deck(location)
    eq(after.texts[0], "4 Mensagens")

    # The other installation, which shares the key file, goes on with the
    # same session.
    other = SealedPhone(URL2, WORK)
    other.variables.update(phone.variables)
    r, there = other.follow(after, "1)")
    eq(there.texts[0][:7], " Msg:1 ")
    r, list2 = other.follow(there, "Retornar")
    eq(list2.texts[0], "4 Mensagens")
    # ... and back.
    phone.variables.update(other.variables)
    r, here_again = phone.follow(list2, "Enviar EMail")
    eq(here_again.links[-1][0], "Retornar")

    # An altered token, or one left idle past the limit (the clock moved
    # ahead in Tarvo.Cfg), gets the login card with the line that says so.
    token = phone.variables["s"]
    altered = token[:20] + ("A" if token[20] != "A" else "B") + token[21:]
    r, card = phone.open_deck(SCRIPT + "?parametros=" + altered + ";1;1;0")
    if ENDED not in card.texts:
        raise AssertionError("altered: %r" % card.texts)
    config(os.environ["TARVO_CFG2"], "SessaoRelogio=1900\n")
    r, card = other.open_deck(URL2 + SCRIPT + "?parametros=" + token + ";1;1;0")
    if ENDED not in card.texts:
        raise AssertionError("idle: %r" % card.texts)
    config(os.environ["TARVO_CFG2"])
    log = log_text()
    for reason in [b"Sealed session refused: authentication failed"]:
        if reason not in log:
            raise AssertionError("the log lacks %r" % reason)
    if token[1:30].encode() in log:
        raise AssertionError("the token is in the log")

    # Logout: the bare script address, the login card.
    r, out = phone.follow(after, "Sair")
    eq(out.texts[0], "Tarvo")


def resident():
    """With the resident server serving installation 1's requests: login,
    list, view, and the work folder holds nothing of the password after
    each answer."""
    folder = os.environ["RESIDENT_WORK"]
    phone = SealedPhone(URL, WORK)

    def at_rest():
        if b'title="Residente"' not in phone.last.body:
            raise AssertionError("not the resident server's card: %r" % phone.last.body[:300])
        for path in glob.glob(os.path.join(folder, "*")):
            if os.path.isfile(path) and PASSWORD.encode() in open(path, "rb").read():
                raise AssertionError("%s holds the password" % path)

    r, page = log_in(phone)
    at_rest()
    eq(page.texts[0], "4 Mensagens")
    r, view = phone.follow(page, "1)")
    at_rest()
    eq(view.texts[0][:7], " Msg:1 ")
    sealed_links(view)
    r, back = phone.follow(view, "Retornar")
    at_rest()
    eq(back.texts[0], "4 Mensagens")


if __name__ == "__main__":
    checks = Checks()
    checks.run([{"walk": ("the sealed phone walk through two installations sharing a key", walk),
                 "resident": ("the sealed walk through the resident server", resident)}[sys.argv[1]]])
    checks.finish()
