"""Fills Maildir mailboxes with the messages the gateway's tests and demo
read. Usage: seed_mailbox.py MAILDIR_ROOT

MAILDIR_ROOT/joao gets the five messages of the phone walk, MAILDIR_ROOT/ana
one message whose subject and sender hold every character a deck must
escape, MAILDIR_ROOT/bia messages in other charsets than the pages' own and
HTML-only messages. Files are named by time stamp, so the server numbers
them in this order.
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

def u8(text):
    """Text as its UTF-8 bytes, one character a byte, for message() to write."""
    return text.encode("utf-8").decode("iso-8859-1")


def b64_lines(data, width=8):
    # Short lines, so that characters fall across them.
    encoded = binascii.b2a_base64(data, newline=False).decode()
    return "".join(encoded[i:i + width] + "\r\n" for i in range(0, len(encoded), width))


QP = "\r\nContent-Transfer-Encoding: quoted-printable"

BIA = [
    ("=?UTF-8?Q?Jos=C3=A9?= <jose@example.org>", "=?UTF-8?B?Q2Fmw6kgw6AgbWVzYSDigqw=?=",
     "text/plain; charset=utf-8" + QP,
     "Ol=C3=\r\n=A1 Jo=C3=A3o, a reuni=C3=A3o custa 5 =E2=82=AC.\r\n"),
    ("Jose <jose@example.org>", "=?utf-8?q?Relat=C3=B3rio_de_a=C3=A7=C3=B5es?=",
     "text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: base64",
     b64_lines("Primeira linha: a\u00e7\u00e3o\r\nSegunda: \u20ac5\r\n".encode("utf-8"))),
    ("Jose <jose@example.org>", u8("Ol\u00e1, mundo"), "text/plain; charset=windows-1252",
     "\x93Ol\xe1\x94 \x96 \x80 5\r\n"),
    ("Jose <jose@example.org>", "=?ISO-8859-15?Q?=A4_e_=BD?=", 'text/plain; charset="ISO-8859-15"',
     "\xa4 \xbd \xe9\r\n"),
    ("Jose <jose@example.org>", "=?x-desconhecido?Q?Caf=C3=A9?=", "text/plain; charset=x-desconhecido",
     "\xc3\xa9 \xff\r\n"),
    ("Jose <jose@example.org>", "So HTML", "text/html; charset=utf-8" + QP,
     "<html><head><style>p {color: red}</style></head><body>\r\n<p>Ol&aacute;, <b>Jo=C3=A3o</b> &amp; =\r\n"
     "Maria</p><div>Pre=C3=A7o: 5&nbsp;&euro;</div>\r\n<script>alert(1)</script></body></html>\r\n"),
    ("Jose <jose@example.org>", "=?windows-1252?Q?HTML_=93e=94_imagem_=80?=", 'multipart/related; boundary="=_rel"',
     "--=_rel\r\nContent-Type: text/html; charset=windows-1252\r\n\r\n<p>\x93Ol\xe1\x94</p><p>fim</p>\r\n"
     "--=_rel\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n--=_rel--\r\n"),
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
    seed(root, "bia", BIA)
