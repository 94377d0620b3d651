"""The FastCGI form under nginx as phones meet it.

Usage: fastcgi_walk.py walk URL WORK SPOOL
       fastcgi_walk.py load URL WORK PHONES SECONDS

walk: one phone logs in as joao, pages the list, reads a message, replies
to it and checks that the SMTP server got the reply. load: PHONES phones at
once, each asking the login card and joao's first list page over and over
for SECONDS; every answer must be the right deck. Prints one line per
check; exits 1 when any failed.
"""
import glob
import os
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from phone import Phone  # noqa: E402

SCRIPT = "/wap/Tarvo"


def walk(url, work, spool):
    phone = Phone(url, work)
    r, card = phone.open_deck(SCRIPT)
    phone.variables["usuario"], phone.variables["Senha"] = "joao", "senha1"
    r, page1 = phone.follow(card, "Conectar")
    assert b"5 Mensagens" in r.body, r.body
    r, page2 = phone.follow(page1, "Prox. P")
    r, view = phone.follow(page2, "3)")
    assert b"Linha 1 do relat" in r.body, r.body
    r, compose = phone.follow(view, "Responder")
    phone.variables["Texto"] = "Recebido pelo FastCGI."
    r, sent = phone.follow(compose, "Enviar")
    assert b"EMail enviado para" in r.body, r.body
    deadline = time.time() + 10
    while time.time() < deadline:
        mails = [open(f, "rb").read() for f in glob.glob(os.path.join(spool, "*.eml"))]
        if any(b"Recebido pelo FastCGI." in m for m in mails):
            break
        time.sleep(0.1)
    else:
        raise AssertionError("the SMTP server got no reply")
    print("walk: %d decks, each compiled; the reply was delivered" % phone.decks)


def load(url, phones, seconds):
    accept = {"Accept": "text/vnd.wap.wml"}
    asks = [(url + SCRIPT, b'<input name="usuario"/>'),
            (url + SCRIPT + "?parametros=joao;senha1", b"5 Mensagens")]
    counts = {"ok": 0, "bad": 0}
    errors = []
    lock = threading.Lock()
    stop = time.time() + seconds

    def one_phone():
        n = 0
        while time.time() < stop:
            target, want = asks[n % 2]
            n += 1
            try:
                with urllib.request.urlopen(urllib.request.Request(target, headers=accept), timeout=30) as r:
                    good = r.status == 200 and want in r.read()
            except Exception as e:  # noqa: BLE001 - every failure counts
                good = False
                with lock:
                    errors.append(repr(e))
            with lock:
                counts["ok" if good else "bad"] += 1

    threads = [threading.Thread(target=one_phone) for _ in range(phones)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("load: %d phones for %d s: %d good answers, %d bad%s" %
          (phones, seconds, counts["ok"], counts["bad"], (": " + errors[0]) if errors else ""))
    return counts["bad"] == 0 and counts["ok"] > phones


def main():
    mode, url, work = sys.argv[1:4]
    if mode == "walk":
        walk(url, work, sys.argv[4])
        return 0
    return 0 if load(url, int(sys.argv[4]), int(sys.argv[5])) else 1


if __name__ == "__main__":
    sys.exit(main())
