"""The demo's phone session: prints every deck the gateway sends while a
phone logs in, lists, reads, pages, replies, sends and deletes.

Environment: STACK_URL, STACK_SPOOL (from tools/gateway-stack.sh), WORK.
"""
import glob
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from phone import Phone  # noqa: E402

SCRIPT = "/cgi-bin/Tarvo"
phone = Phone(os.environ["STACK_URL"], os.environ["WORK"])
step = 0


def show(title, response):
    global step
    step += 1
    print("== %d. %s" % (step, title))
    print("   %s%s -> %d %s" % (os.environ["STACK_URL"], phone.asked, response.status,
                                response.header("content-type") or response.header("location") or ""))
    print()
    print(response.body.decode("iso-8859-1").replace("\r\n", "\n"))
    print()


def deck(title, opener):
    r, d = opener()
    show(title + " (the deck compiles for a phone)", r)
    return d


card = deck("The phone opens the gateway: the login card", lambda: phone.open_deck(SCRIPT))
phone.variables.update(usuario="joao", Senha="senha1")
page = deck("User joao, password senha1, 'Conectar': page 1 of the list", lambda: phone.follow(card, "Conectar"))
page2 = deck("'Prox. P\xe1gina': page 2", lambda: phone.follow(page, "Prox. P"))
view = deck("Message 3, lines 1 to 5", lambda: phone.follow(page2, "3)"))
view2 = deck("'Prox. P\xe1gina': lines 6 to 10", lambda: phone.follow(view, "Prox. P"))
compose = deck("'Responder': the compose card, recipient and subject preset", lambda: phone.follow(view2, "Responder"))
phone.variables["Texto"] = "Recebido, obrigado."
print("   The phone shows Destina=%r Assunto=%r; the user types Texto=%r" %
      (phone.variables["Destina"], phone.variables["Assunto"], phone.variables["Texto"]))
print()
deck("'Enviar': the message goes out through SMTP", lambda: phone.follow(compose, "Enviar"))

sent = sorted(glob.glob(os.path.join(os.environ["STACK_SPOOL"], "*.eml")))
print("== The SMTP server received %d message(s); the last one:" % len(sent))
print(open(sent[-1], "rb").read().decode("iso-8859-1").replace("\r\n", "\n"))

view1 = deck("Back to the list, message 1", lambda: phone.follow(page, "1)"))
r = phone.get(view1.link("Excluir"))
show("'Excluir': message 1 is deleted and the phone is sent to the list", r)
deck("The list after the delete", lambda: phone.open_deck(r.header("location")))
