"""The pages in XHTML-MP and HTML5 as today's small screens meet them:
Tarvo as a CGI under a real Apache with PaginasHtml on, a real Dovecot and
aiosmtpd behind it, all started by html_e2e.sh. Each check prints one line;
the last line counts them.

Environment: TARVO_URL, TARVO_CFG, TARVO_CFG_BASE (as gateway_walk.py),
MAILDIR (Dovecot's mail), SPOOL (what the SMTP server delivered), WORK (a
scratch folder), KEY_DIR (a folder for the sealed sessions' key, the CGI
user's), ARTEFACTS (where every page and screenshot is kept), VNU (the
command that checks HTML5 files).
"""
import base64
import email
import email.policy
import glob
import html.parser
import json
import os
import pwd
import re
import shlex
import subprocess
import sys
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from walk_checks import Checks, eq  # noqa: E402
import chromium  # noqa: E402

URL = os.environ["TARVO_URL"]
CFG = os.environ["TARVO_CFG"]
SPOOL = os.environ["SPOOL"]
ARTEFACTS = os.environ["ARTEFACTS"]
SCRIPT = "/cgi-bin/Tarvo"
XHTML_BASIC = "/usr/share/xml/w3c-sgml-lib/schema/dtd/REC-xhtml-basic-20101123/xhtml-basic11.dtd"

ACCEPT = {
    "wap1": "text/vnd.wap.wml, image/vnd.wap.wbmp, application/vnd.wap.wmlc, */*",
    "wap2": "application/vnd.wap.xhtml+xml, application/xml;q=0.9, text/vnd.wap.wml, text/html, */*;q=0.8",
    "opera-mini": "text/html, application/xml;q=0.9, application/xhtml+xml, image/png, image/webp, image/jpeg, "
                  "image/gif, image/x-xbitmap, */*;q=0.1",
    "kaios": "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
    "desktop": "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8",
    "curl": "*/*",
}
WML = "text/vnd.wap.wml; charset=ISO-8859-1"
XHTML = "application/vnd.wap.xhtml+xml; charset=utf-8"
HTML = "text/html; charset=utf-8"
REFUSAL = "Fun\xe7\xe3o dispon\xedvel apenas para browser WAP\r\n".encode("iso-8859-1")

# The message the pages are read with: mail in three scripts, with a Cc.
SUBJECT = "\u039a\u03b1\u03bb\u03b7\u03bc\u03ad\u03c1\u03b1 \u03b1\u03c0\u03cc \u03c4\u03b7\u03bd " \
          "\u0391\u03b8\u03ae\u03bd\u03b1 \u2014 P\u0159\u00edli\u0161 \u017elu\u0165ou\u010dk\u00fd k\u016f\u0148"
LINES = [
    "\u0393\u03b5\u03b9\u03ac \u03c3\u03bf\u03c5 \u0396\u03bf\u03ac\u03bf,",
    "P\u0159\u00edli\u0161 \u017elu\u0165ou\u010dk\u00fd k\u016f\u0148 \u00fap\u011bl \u010f\u00e1belsk\u00e9 \u00f3dy.",
    "\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8\u3082\u8aad\u3081\u307e\u3059\u3002",
    "<b>n\u00e3o \u00e9 HTML</b> & nada mais",
    "\u03b1" * 200,
    "fim",
]
# The 400-byte line comes in two, each in whole characters.
SHOWN = LINES[:4] + ["\u03b1" * 127, "\u03b1" * 73, "fim"]
REPLY_ALL = "nikos@example.gr, jiri@example.cz, ana@example.org, kenji@example.jp"


def encoded(text):
    return "=?UTF-8?B?" + base64.b64encode(text.encode()).decode() + "?="


def seed():
    """Message 6 of joao's mailbox."""
    body = base64.encodebytes("\r\n".join(LINES + [""]).encode()).decode().replace("\n", "\r\n")
    data = ("From: " + encoded("\u039d\u03af\u03ba\u03bf\u03c2 \u03a0.") + " <nikos@example.gr>\r\n"
            "To: joao@example.org, " + encoded("Ji\u0159\u00ed") + " <jiri@example.cz>\r\n"
            "Cc: Ana <ana@example.org>, JOAO@example.org, Kenji <kenji@example.jp>\r\n"
            "Subject: " + encoded(SUBJECT) + "\r\n"
            "Date: Tue, 22 Dec 2026 09:00:00 +0000\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" + body)
    path = os.path.join(os.environ["MAILDIR"], "joao", "new", "1700000100.M100P1.tarvo")
    with open(path, "wb") as f:
        f.write(data.encode())
    mail = pwd.getpwnam("mail")
    os.chown(path, mail.pw_uid, mail.pw_gid)


def config(extra=""):
    """The stack's configuration with three messages a page; "<" and ">"
    are left in the texts (Caracteres), so that the pages must escape them."""
    base = [l for l in os.environ["TARVO_CFG_BASE"].split("\n") if l and not l.startswith("MensagensPorPagina=")]
    with open(CFG, "wb") as f:
        f.write("\n".join(base + ["MensagensPorPagina=3", "Caracteres=$", extra]).encode("iso-8859-1"))


# ---- HTTP as a browser speaks it


class Response:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def header(self, name):
        return self.headers.get(name)

    @property
    def text(self):
        return self.body.decode("utf-8")  # strict: a page is whole UTF-8


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args):
        return None


OPENER = urllib.request.build_opener(NoRedirect)


def ask(path, accept, form=None):
    data = urllib.parse.urlencode(form, encoding="utf-8").encode() if form is not None else None
    request = urllib.request.Request(URL + path, data=data, headers={"Accept": accept} if accept else {})
    if accept is None:
        request.headers.pop("Accept", None)
    try:
        with OPENER.open(request, timeout=30) as r:
            return Response(r.status, r.headers, r.read())
    except urllib.error.HTTPError as e:
        return Response(e.code, e.headers, e.read())


class Page(html.parser.HTMLParser):
    """One page: its links (label -> href), its forms (action, method,
    fields), its text lines and its heading."""

    def __init__(self, response):
        super().__init__(convert_charrefs=True)
        self.response = response
        self.links, self.forms, self.lines, self.keys = [], [], [], {}
        self._a = self._p = self._textarea = None
        self.heading = ""
        self._in = []
        self.feed(response.text)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        self._in.append(tag)
        if tag == "a":
            self._a = [a.get("href"), "", a.get("accesskey")]
        elif tag == "p" and a.get("class") == "m":
            self._p = ""
        elif tag == "form":
            self.forms.append({"action": a["action"], "method": a["method"], "fields": {}, "labels": []})
        elif tag == "input" and self.forms:
            if a.get("type") != "submit":
                self.forms[-1]["fields"][a["name"]] = a.get("value", "")
        elif tag == "textarea":
            self._textarea = a["name"]
            self.forms[-1]["fields"][a["name"]] = ""
        elif tag == "label":
            self.forms[-1]["labels"].append(a.get("for"))

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        self.handle_endtag(tag)

    def handle_endtag(self, tag):
        if self._in:
            self._in.pop()
        if tag == "a" and self._a:
            href, label, key = self._a
            label = re.sub(r"^\S+ ", "", label) if key else label  # the key shown before it
            self.links.append((label, href))
            if key:
                self.keys[key] = label
            self._a = None
        elif tag == "p" and self._p is not None:
            self.lines.append("" if self._p == "\xa0" else self._p)
            self._p = None
        elif tag == "textarea":
            self._textarea = None

    def handle_data(self, data):
        if self._a is not None:
            self._a[1] += data
        if self._p is not None:
            self._p += data
        if self._textarea:
            self.forms[-1]["fields"][self._textarea] += data
        if self._in and self._in[-1] == "h1":
            self.heading += data

    def link(self, label):
        found = [h for l, h in self.links if l == label] or [h for l, h in self.links if l.startswith(label)]
        if len(found) != 1:
            raise AssertionError("link %r: found %d in %r" % (label, len(found), self.links))
        return found[0]

    def submit(self, accept, **fields):
        form = self.forms[0]
        values = dict(form["fields"], **fields)
        eq(form["method"], "post")
        return ask(form["action"], accept, values)


SAVED = []


def keep(name, response, accept):
    """Keeps the page for the checkers, and checks its content type."""
    kind = ".xhtml" if response.header("Content-Type") == XHTML else ".html"
    eq(response.header("Content-Type"), XHTML if accept == ACCEPT["wap2"] else HTML)
    path = os.path.join(ARTEFACTS, "pages", name + kind)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(response.body)
    SAVED.append(path)
    return Page(response)


def delivered():
    return sorted(glob.glob(os.path.join(SPOOL, "*.eml")))


def last_mail():
    with open(delivered()[-1], "rb") as f:
        return email.message_from_binary_file(f, policy=email.policy.default)


# ---- the checks


def negotiation():
    """The table of Accept headers with the key off and on: the WAP 1.x phone
    gets the same deck byte for byte, the others their form."""
    config()
    off = {name: ask(SCRIPT + "?parametros=joao;senha1", a) for name, a in ACCEPT.items()}
    for name, r in off.items():
        if name == "wap1" or name == "wap2":
            eq(r.header("Content-Type"), WML)
        else:
            eq(r.body, REFUSAL)
        eq(r.header("Vary"), None)
        eq(r.header("Cache-Control"), None)
    config("PaginasHtml=Sim\n")
    want = {"wap1": WML, "wap2": XHTML, "opera-mini": HTML, "kaios": HTML, "desktop": HTML, "curl": HTML}
    for name, a in ACCEPT.items():
        r = ask(SCRIPT + "?parametros=joao;senha1", a)
        eq((name, r.header("Content-Type")), (name, want[name]))
        eq(r.header("Vary"), "Accept")
        eq(r.header("Cache-Control"), "no-transform")
        if name == "wap1":
            eq(r.body, off["wap1"].body)
    eq(ask(SCRIPT, "image/png").body, REFUSAL)


def html_pages(accept, prefix):
    """The pages a walk meets in one form, kept; what they show."""
    config("PaginasHtml=Sim\n")
    login = keep(prefix + "login", ask(SCRIPT, accept), accept)
    form = login.forms[0]
    eq(sorted(form["fields"]), ["senha", "usuario"])
    eq(sorted(form["labels"]), ["c-senha", "c-usuario"])
    first = keep(prefix + "list1", login.submit(accept, usuario="joao", senha="senha1"), accept)
    eq(first.heading, "6 Mensagens")
    eq(first.keys, {"1": "1) Bom dia", "2": "2) Alternativa", "3": "3) Relat\xf3rio mensal de vendas do ",
                    "#": "Prox. P\xe1gina", "0": "Enviar EMail"})
    second = keep(prefix + "list2", ask(first.link("Prox. P\xe1gina"), accept), accept)
    eq(second.keys["3"], "6) " + SUBJECT[:30])
    assert "nikos@example.gr" in second.response.text

    view = keep(prefix + "view", ask(second.link("6) "), accept), accept)
    eq(view.heading, " Msg:6 T:1 L:1")
    eq(view.lines, SHOWN[:5])
    eq(sorted(view.keys), ["1", "3", "4", "5", "6"])
    window = keep(prefix + "view-next", ask(view.link("Prox. P\xe1gina"), accept), accept)
    eq(window.lines, SHOWN[-5:])
    eq(window.heading, " Msg:6 T:1 L:3")

    reply = keep(prefix + "reply", ask(view.link("Responder"), accept), accept)
    eq(reply.forms[0]["fields"], {"Destina": "nikos@example.gr", "Assunto": "Re: " + SUBJECT, "Texto": ""})
    everyone = keep(prefix + "reply-all", ask(view.link("Responder a todos"), accept), accept)
    eq(everyone.forms[0]["fields"]["Destina"], REPLY_ALL)
    eq(everyone.forms[0]["fields"]["Assunto"], "Re: " + SUBJECT)
    forward = keep(prefix + "forward", ask(view.link("Encaminhar"), accept), accept)
    fields = forward.forms[0]["fields"]
    eq(fields["Assunto"], "Fwd: " + SUBJECT)
    eq(fields["Texto"].split("\n")[:7], ["> " + l for l in SHOWN])
    assert "Os anexos da mensagem n\xe3o s\xe3o encaminhados." in forward.response.text
    eq(sorted(forward.forms[0]["labels"]), ["c-Assunto", "c-Destina", "c-Texto"])
    card = keep(prefix + "card", ask(SCRIPT + "?parametros=joao;senha1;2;99;0", accept), accept)
    eq(card.heading, "Mensagem")
    assert "Mensagem 99 n\xe3o pode ser retornada ou n\xe3o existe" in card.response.text
    return view, everyone, forward


def sending(everyone, forward):
    """Mail sent from the HTML forms reads back whole in Python's email
    package: in UTF-8 when ISO-8859-1 cannot hold it, else as a deck's."""
    before = len(delivered())
    greek = "\u039a\u03b1\u03bb\u03ae \u03c3\u03c5\u03bd\u03ad\u03c7\u03b5\u03b9\u03b1 \u2014 d\u011bkuji"
    body = "\u0395\u03c5\u03c7\u03b1\u03c1\u03b9\u03c3\u03c4\u03ce!\r\nP\u0159\u00edli\u0161 \u017elu\u0165ou\u010dk\u00fd" \
           "\r\n\u65e5\u672c\u8a9e\r\n"
    sent = keep("html5-sent", everyone.submit(ACCEPT["desktop"], Assunto=greek, Texto=body), ACCEPT["desktop"])
    eq(sent.heading, "EMail enviado para")
    assert REPLY_ALL in sent.response.text
    eq(len(delivered()), before + 1)
    mail = last_mail()
    eq(str(mail["Subject"]), greek)
    eq([a.addr_spec for a in mail["To"].addresses], REPLY_ALL.split(", "))
    eq(mail.get_content_charset(), "utf-8")
    eq(mail.get_content(), body.replace("\r\n", "\n"))
    with open(delivered()[-1][:-4] + ".env") as f:
        eq(f.read().split("\n")[1:-1], REPLY_ALL.split(", "))

    # A forward whose text ISO-8859-1 holds goes out in it.
    text = "Segue a mensagem, Jo\u00e3o.\r\n> a\u00e7\u00e3o\r\n"
    forward.submit(ACCEPT["desktop"], Destina="ana@example.org", Assunto="Fwd: rela\u00e7\u00e3o", Texto=text)
    mail = last_mail()
    eq(mail.get_content_charset(), "iso-8859-1")
    eq(str(mail["Subject"]), "Fwd: rela\u00e7\u00e3o")
    eq(mail.get_content(), text.replace("\r\n", "\n"))


def sealed():
    """With SessaoSegura the pages carry the token: the login posts, the
    links hold no password, the forms post."""
    key = os.path.join(os.environ["KEY_DIR"], "sessao.key")
    config("PaginasHtml=Sim\nSessaoSegura=Sim\nChaveSessao=" + key + "\n")
    accept = ACCEPT["kaios"]
    login = keep("sealed-login", ask(SCRIPT, accept), accept)
    r = login.submit(accept, usuario="joao", senha="senha1")
    eq(r.header("Cache-Control"), "no-store, no-transform")
    eq(r.header("Referrer-Policy"), "no-referrer")
    first = keep("sealed-list", r, accept)
    assert "senha1" not in r.text
    assert all(h.startswith(SCRIPT + "?parametros=~") or h == SCRIPT for _, h in first.links), first.links
    view = keep("sealed-view", ask(first.link("1) "), accept), accept)
    compose = keep("sealed-compose", ask(view.link("Responder"), accept), accept)
    assert compose.forms[0]["action"].startswith(SCRIPT + "?parametros=~")
    before = len(delivered())
    sent = compose.submit(accept, Texto="ok")
    assert "maria@example.org" in sent.text
    eq(len(delivered()), before + 1)


def text_browser(view_url):
    """lynx, asking as it asks, gets the page and shows the message's lines."""
    config("PaginasHtml=Sim\n")
    dump = subprocess.run(["lynx", "-dump", "-nolist", "-display_charset=UTF-8", URL + view_url],
                          capture_output=True, timeout=60, check=True).stdout.decode()
    with open(os.path.join(ARTEFACTS, "lynx-view.txt"), "w") as f:
        f.write(dump)
    for line in SHOWN[:4]:
        assert line in dump, (line, dump)
    assert "Msg:6 T:1 L:1" in dump


def browser_walk():
    """Chromium at 240x320: login, list, view, next window, reply,
    forward, send and delete, with nothing wider than the screen and every
    link within reach; a screenshot of each page."""
    config("PaginasHtml=Sim\n")
    shots = os.path.join(ARTEFACTS, "screens")
    os.makedirs(shots, exist_ok=True)
    b = chromium.Browser(240, 320)
    step = [0]

    def seen(name):
        step[0] += 1
        b.screenshot(os.path.join(shots, "%02d-%s.png" % (step[0], name)))
        data, kind = b.body()
        keep("chromium-%02d-%s" % (step[0], name), Response(200, {"Content-Type": kind}, data), ACCEPT["desktop"])
        width = b.js("document.documentElement.scrollWidth")
        assert width <= 240, (name, width)
        # Every link shows, within the screen's width; a tap on its middle
        # reaches it, and so does the focus a D-pad moves.
        far = b.js("""[...document.querySelectorAll('a')].filter(a => {
            a.scrollIntoView({block: 'center'});
            const r = a.getBoundingClientRect();
            const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
            a.focus();
            return !(r.width > 0 && r.height > 0 && r.left >= 0 && r.right <= 240 && hit && a.contains(hit) &&
                     document.activeElement === a);
          }).map(a => a.textContent)""")
        # The keys of a page's links are one a link.
        keys = b.js("[...document.querySelectorAll('a[accesskey]')].map(a => a.accessKey)")
        assert len(keys) == len(set(keys)), (name, keys)
        assert far == [], (name, far)
        assert b.js("document.scripts.length + document.images.length") == 0
        return b.js("document.querySelector('h1').textContent")

    def follow(label):
        b.click(b.js("""(() => { const a = [...document.querySelectorAll('a')].find(
            a => a.textContent.replace(/^\\S+ /, '').startsWith(%s) || a.textContent.startsWith(%s));
            a.id = 'go'; return '#go'; })()""" % (json.dumps(label), json.dumps(label))))

    try:
        b.open(URL + SCRIPT)
        eq(seen("login"), "Tarvo")
        b.type_into("#c-usuario", "joao")
        b.type_into("#c-senha", "senha1")
        b.click("input[type=submit]")
        count = seen("list")
        eq(count, "6 Mensagens")
        follow("Prox. P\xe1gina")
        seen("list-2")
        follow("6) ")
        eq(seen("view"), " Msg:6 T:1 L:1")
        follow("Prox. P\xe1gina")
        eq(seen("view-next"), " Msg:6 T:1 L:3")
        follow("Retornar")
        eq(seen("list-again"), "6 Mensagens")
        follow("Prox. P\xe1gina")
        follow("6) ")
        follow("Responder")
        seen("reply")
        eq(b.js("document.querySelector('#c-Destina').value"), "nikos@example.gr")
        b.open(URL + SCRIPT + "?parametros=joao;senha1;2;6;0")
        follow("Encaminhar")
        seen("forward")
        b.type_into("#c-Destina", "ana@example.org")
        before = len(delivered())
        b.click("input[type=submit]")
        eq(seen("sent"), "EMail enviado para")
        eq(len(delivered()), before + 1)
        eq(str(last_mail()["Subject"]), "Fwd: " + SUBJECT)
        follow("Retornar")
        seen("list-after-send")
        follow("1) ")
        seen("view-1")
        follow("Excluir")
        eq(seen("list-after-delete"), "5 Mensagens")
    finally:
        b.close()


def validity():
    """Every HTML5 page through the Nu HTML Checker, every XHTML-MP page
    through xmllint against the XHTML Basic 1.1 DTD that XHTML-MP 1.2
    extends (its own DTD is in no Debian package), the XML declaration and
    DOCTYPE aside."""
    pages = [p for p in SAVED if p.endswith(".html")]
    assert len(pages) >= 10, pages
    r = subprocess.run(shlex.split(os.environ["VNU"]) + pages, capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stderr + r.stdout
    xhtml = [p for p in SAVED if p.endswith(".xhtml")]
    assert len(xhtml) >= 8, xhtml
    for p in xhtml:
        with open(p, "rb") as f:
            data = f.read()
        assert data.startswith(b'<?xml version="1.0" encoding="utf-8"?>\n<!DOCTYPE html PUBLIC '
                               b'"-//WAPFORUM//DTD XHTML Mobile 1.2//EN" '
                               b'"http://www.openmobilealliance.org/tech/DTD/xhtml-mobile12.dtd">\n')
        body = data.split(b"\n", 2)[2]
        r = subprocess.run(["xmllint", "--noout", "--nonet", "--dtdvalid", XHTML_BASIC, "-"], input=body,
                           capture_output=True, timeout=60)
        assert r.returncode == 0, (p, r.stderr.decode())


def main():
    seed()
    checks = Checks()
    state = {}

    def pages_html5():
        state["html5"] = html_pages(ACCEPT["desktop"], "html5-")

    def pages_xhtml():
        html_pages(ACCEPT["wap2"], "xhtml-")

    checks.run([
        ("the form each Accept gets, with the key off and on; WML unchanged", negotiation),
        ("the HTML5 pages: list, view, windows, reply, reply to all, forward", pages_html5),
        ("the XHTML-MP pages show the same", pages_xhtml),
        ("mail sent from the forms reads back in its own letters", lambda: sending(*state["html5"][1:])),
        ("sealed sessions: the token in links and posting forms", sealed),
        ("lynx shows the view's lines", lambda: text_browser(SCRIPT + "?parametros=joao;senha1;2;6;0")),
        ("Chromium at 240x320: login, list, view, window, reply, forward, send, delete", browser_walk),
        ("every HTML5 page valid (Nu), every XHTML-MP page valid (DTD)", validity),
    ])
    checks.finish()


if __name__ == "__main__":
    main()
