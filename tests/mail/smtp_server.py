"""SMTP peer for the tests and the benchmark: aiosmtpd on 127.0.0.1.

Usage: smtp_server.py PORT SPOOL USER PASSWORD [ADDRESS MODE CERT KEY]
Each delivered message is written to SPOOL/NNNN.eml (the DATA bytes, CR LF
line ends) with SPOOL/NNNN.env beside it (MAIL FROM, then one RCPT TO a
line). AUTH PLAIN and LOGIN are offered over plain text; the one account is
USER/PASSWORD. With MODE "starttls" it listens on ADDRESS, offers
STARTTLS with CERT/KEY and takes neither AUTH nor MAIL before it; with
"tls" it speaks TLS from the first byte. Runs until SIGTERM.
"""
import os
import signal
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


class Spool:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.folder, "%04d" % self.count)
        with open(base + ".tmp", "wb") as f:
            f.write(envelope.original_content)
        with open(base + ".env", "w") as f:
            f.write("\n".join([envelope.mail_from] + list(envelope.rcpt_tos)) + "\n")
        os.rename(base + ".tmp", base + ".eml")
        return "250 Message accepted for delivery"


def main():
    port, spool, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login == user.encode()
              and auth_data.password == password.encode())
        # handled=False lets the server answer 535 itself on failure.
        return AuthResult(success=ok, handled=False)

    address, tls = "127.0.0.1", {"auth_require_tls": False}
    if len(sys.argv) > 5:
        address, mode, cert, key = sys.argv[5:9]
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        if mode == "starttls":
            tls = {"tls_context": context, "require_starttls": True, "auth_require_tls": True}
        else:
            tls = {"ssl_context": context, "auth_require_tls": False}
    controller = Controller(Spool(spool), hostname=address, port=port,
                            authenticator=authenticator, auth_required=False,
                            data_size_limit=64 * 1024 * 1024, **tls)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    controller.start()
    stop.wait()
    controller.stop()


if __name__ == "__main__":
    main()
