"""Fills the Maildir MAILDIR_ROOT/lista with the list benchmarks' mailbox:
twenty ordinary messages, headers as a mail client writes them and a body
of a few kilobytes (which a header fetch leaves out). Files are named by
time stamp, so the server numbers them in order.
Usage: list_mailbox.py MAILDIR_ROOT
"""
import os
import sys

root = sys.argv[1]
for n in range(1, 21):
    head = ("Return-Path: <remetente%d@example.org>\r\n"
            "Received: from mx.example.org by mail.example.org; Tue, 22 Dec 2026 07:%02d:00 +0000\r\n"
            "From: Remetente %d <remetente%d@example.org>\r\n"
            "To: lista@example.org\r\n"
            "Subject: Mensagem numero %d da caixa de teste\r\n"
            "Date: Tue, 22 Dec 2026 07:%02d:00 +0000\r\n"
            "Message-ID: <%d.bench@example.org>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=iso-8859-1\r\n"
            "Content-Transfer-Encoding: 8bit\r\n\r\n") % (n, n, n, n, n, n, n)
    body = "".join("Linha %d do texto da mensagem %d, para dar corpo a ela.\r\n" % (i, n) for i in range(60))
    with open(os.path.join(root, "lista", "new", "17000000%02d.M%dP1.bench" % (n, n)), "wb") as f:
        f.write((head + body).encode("iso-8859-1"))
