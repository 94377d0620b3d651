"""A WAP phone's browser, played with curl: it asks with a WML Accept header,
reads the one-card deck it gets, keeps the card's WML variables, and follows
the links the deck carries the way a phone does (variables substituted and
URL-escaped, character references and "$$" read back).

Every deck it receives is also handed to a WAP gateway's WML compiler
(Kannel's wml_tester), which is what stands between the gateway and a real
phone: a deck it refuses would never reach the phone.
"""
import os
import re
import subprocess
import urllib.parse
import xml.etree.ElementTree as ET

ACCEPT = "text/vnd.wap.wml, image/vnd.wap.wbmp, application/vnd.wap.wmlc, */*"
WML_TESTER = "/usr/lib/kannel/test/wml_tester"


class Response:
    def __init__(self, status, headers, body):
        self.status = status      # e.g. 200
        self.headers = headers    # list of (name lower-cased, value)
        self.body = body          # bytes, as sent

    def header(self, name):
        for n, v in self.headers:
            if n == name.lower():
                return v
        return None


class Deck:
    """One WML deck: its links (label -> href as written) and setvars."""

    def __init__(self, body):
        text = body.decode("iso-8859-1")
        # The parser needs no DTD; the deck's own bytes are checked by the
        # WML compiler.
        root = ET.fromstring(re.sub(r"<!DOCTYPE[^>]*>", "", text, count=1))
        self.root = root
        self.links = []
        for a in root.iter("a"):
            self.links.append(("".join(a.itertext()), a.get("href")))
        self.setvars = {}
        for onevent in root.iter("onevent"):
            if onevent.get("type") == "onenterforward":
                for sv in onevent.iter("setvar"):
                    self.setvars[sv.get("name")] = sv.get("value")
        self.texts = ["".join(p.itertext()) for p in root.iter("p")]

    def link(self, label):
        found = [h for l, h in self.links if l == label or l.startswith(label)]
        if len(found) != 1:
            raise AssertionError("link %r: found %d in %r" % (label, len(found), self.links))
        return found[0]


def substitute(value, variables):
    """A WML attribute value as the browser uses it: "$$" is a dollar sign,
    $(name) and $name are the variable's value, URL-escaped in a link."""
    out = []
    i = 0
    while i < len(value):
        c = value[i]
        if c != "$":
            out.append(c)
            i += 1
            continue
        if value.startswith("$$", i):
            out.append("$")
            i += 2
            continue
        m = re.match(r"\$\(([A-Za-z_][A-Za-z0-9_]*)(?::[a-zA-Z]+)?\)|\$([A-Za-z_][A-Za-z0-9_]*)", value[i:])
        if not m:
            raise AssertionError("stray $ in %r" % value)
        name = m.group(1) or m.group(2)
        raw = variables.get(name, "").encode("iso-8859-1")
        out.append(urllib.parse.quote(raw, safe=""))
        i += m.end()
    return "".join(out)


def wml_errors(body, path):
    """What the WML compiler says is wrong with the deck; empty when it
    compiles."""
    with open(path, "wb") as f:
        f.write(body)
    run = subprocess.run([WML_TESTER, "-c", "ISO-8859-1", path], capture_output=True)
    out = (run.stdout + run.stderr).decode("iso-8859-1")
    errors = [l for l in out.splitlines() if "ERROR" in l]
    if "wml_compile returned: 0" not in out:
        errors.append("wml_compile did not return 0")
    return errors


class Phone:
    def __init__(self, base, workdir, accept=ACCEPT):
        self.base = base          # "http://127.0.0.1:PORT"
        self.workdir = workdir
        self.accept = accept
        self.variables = {}
        self.decks = 0
        self.last = None
        self.asked = None          # the last address asked, without the base

    def get(self, target, method="GET", data=None):
        url = target if target.startswith("http") else self.base + target
        self.asked = url[len(self.base):] if url.startswith(self.base) else url
        head = os.path.join(self.workdir, "head")
        body = os.path.join(self.workdir, "body")
        cmd = ["curl", "-sS", "--globoff", "--noproxy", "*", "--max-time", "60", "-D", head, "-o", body,
               "-H", "Accept: " + self.accept, "-H", "User-Agent: Nokia7110/1.0 (04.94)", "-X", method]
        if data is not None:
            cmd += ["--data-binary", "@-", "-H", "Content-Type: application/x-www-form-urlencoded"]
        subprocess.run(cmd + [url], check=True, input=data)
        lines = open(head, "rb").read().decode("iso-8859-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = []
        for line in lines[1:]:
            if ":" in line:
                n, v = line.split(":", 1)
                headers.append((n.strip().lower(), v.strip()))
        r = Response(status, headers, open(body, "rb").read())
        self.last = r
        return r

    def open_deck(self, target):
        """GET target, require a compiled WML deck, enter its card."""
        r = self.get(target)
        if r.status != 200:
            raise AssertionError("%s: status %d" % (target, r.status))
        self.decks += 1
        errors = wml_errors(r.body, os.path.join(self.workdir, "deck%03d.wml" % self.decks))
        if errors:
            raise AssertionError("%s: the WML compiler refuses the deck: %s\n%r" % (target, errors, r.body))
        deck = Deck(r.body)
        for name, value in deck.setvars.items():
            self.variables[name] = substitute(value, {}) if "$" in value else value
        return r, deck

    def follow(self, deck, label):
        return self.open_deck(substitute(deck.link(label), self.variables))
