"""Fills Maildir mailboxes with the messages the gateway's tests and demo
read. Usage: seed_mailbox.py MAILDIR_ROOT

MAILDIR_ROOT/joao gets the five messages of the phone walk, MAILDIR_ROOT/ana
one message whose subject and sender hold every character a deck must
escape. Files are named by time stamp, so the server numbers them in this
order.
"""
import binascii
import os
import sys

LONG_LINE = "0123456789" * 60

JOAO = [
    ("Maria <maria@example.org>", "Bom dia", "text/plain; charset=iso-8859-1",
     "Bom dia, Jo\xe3o.\r\nAt\xe9 logo.\r\n"),
    ("Pedro <pedro@example.org>", "Alternativa", 'multipart/alternative; boundary="=_alt"',
     "--=_alt\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nTexto simples da mensagem.\r\n"
     "--=_alt\r\nContent-Type: text/html\r\n\r\n<html><body><p>Texto em HTML</p></body></html>\r\n--=_alt--\r\n"),
    ("Carla Souza <carla@example.org>", "Relat\xf3rio mensal de vendas do trimestre", "text/plain",
     "".join("Linha %d do relat\xf3rio\r\n" % i for i in range(1, 13))),
    ("Dario <dario@example.org>", "Linha longa", None, LONG_LINE + "\r\nfim\r\n"),
    ("Eva <eva@example.org>", "Anexo uu", None,
     "Segue o arquivo:\r\nbegin 644 nota.txt\r\n" +
     binascii.b2a_uu(b"Cat").decode() .rstrip("\n") + "\r\n" +
     binascii.b2a_uu(b"Tarvo").decode().rstrip("\n") + "\r\n`\r\nend\r\n"),
]

ANA = [
    ("O'Brien & Co <o'brien&co@example.org>", 'a&b <c> "d" $e %PATH% #x# +f', "text/plain",
     "Linha com & < > \" $ % #\r\n"),
]


def message(sender, to, subject, content_type, body, pad=0):
    head = "From: %s\r\nTo: %s\r\nSubject: %s\r\nDate: Tue, 22 Dec 2026 08:00:00 +0000\r\n" % (sender, to, subject)
    if content_type:
        head += "MIME-Version: 1.0\r\nContent-Type: %s\r\n" % content_type
    if pad:
        head += "X-Padding: " + "p" * pad + "\r\n"
    return (head + "\r\n" + body).encode("iso-8859-1")


def seed(root, user, messages):
    folder = os.path.join(root, user, "new")
    os.makedirs(folder, exist_ok=True)
    for n, (sender, subject, ctype, body) in enumerate(messages, 1):
        # The report is padded to just over a kilobyte, so its size shows.
        data = message(sender, user + "@example.org", subject, ctype, body, pad=700 if n == 3 and user == "joao" else 0)
        with open(os.path.join(folder, "17000000%02d.M%dP1.tarvo" % (n, n)), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    root = sys.argv[1]
    seed(root, "joao", JOAO)
    seed(root, "ana", ANA)
