#!/usr/bin/env bash
# The gateway's IMAP over TLS end to end: Tarvo under a private Apache and a
# Dovecot that requires TLS (STARTTLS on its IMAP port, TLS from the first
# byte on its IMAPS port) with a certificate from a test CA made here, and
# imap_liar.py as the servers an attacker could stand up: one that offers no
# STARTTLS, one that refuses it, one with another CA's certificate and one
# with a certificate for another address. The servers listen on 127.0.0.5
# and 127.0.0.6. Then imap_tls_walk.py plays the phone. Everything is
# stopped by its pid.
# Usage: imap_tls_e2e.sh TARVO_PROGRAM
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/tools/lib.sh"
. "$root/tools/dovecot-instance.sh"
. "$root/tools/webserver.sh"
. "$root/tools/test-ca.sh"
program=$1

dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-imap-tls.XXXXXX")
chmod 755 "$dir"
liars=()
cleanup() {
  stop_pid "${WEB_PID:-}"
  for pid in "${liars[@]}"; do stop_pid "$pid"; done
  dovecot_stop
  rm -rf "$dir"
}
trap cleanup EXIT
here_app=$here
here=$root/tests/mail # where tls_peers.sh's tls_pki lives
. "$here/tls_peers.sh"
tls_pki

mkdir -p "$dir/dovecot" "$dir/liar"
DOVECOT_IMAP=yes DOVECOT_ADDR=127.0.0.5 DOVECOT_CERT=$dir/tls/mail.pem DOVECOT_KEY=$dir/tls/mail.key \
  dovecot_start "$dir/dovecot" joao:senha1
/usr/bin/python3 "$root/tools/seed_mailbox.py" "$DOVECOT_MAIL"
chown -R mail:mail "$DOVECOT_MAIL"

# liar NAME ADDRESS MODE [CERT]: imap_liar.py on a free port; exports NAME.
liar() {
  local name=$1 addr=$2 mode=$3 cert=${4:-} port
  port=$(free_port)
  LIAR_ADDR=$addr /usr/bin/python3 "$here_app/imap_liar.py" "$port" "$dir/liar" "$mode" \
    ${cert:+"$dir/tls/$cert.pem" "$dir/tls/$cert.key"} >>"$dir/liar.out" 2>&1 &
  liars+=($!)
  # The liar says when it listens: a connection made to find out would be
  # the first it records.
  for ((i = 0; i < 200; i++)); do
    [ -e "$dir/liar/$port.ready" ] && break
    sleep 0.1
  done
  [ -e "$dir/liar/$port.ready" ] || { cat "$dir/liar.out" >&2; exit 1; }
  export "$name=$port"
}
liar NO_STARTTLS 127.0.0.5 semtls
liar REFUSED_STARTTLS 127.0.0.5 recusatls
liar ROGUE 127.0.0.5 impostor imposter
liar OTHER_HOST 127.0.0.6 impostor mail

web_prepare "$dir/web" "$program"
WEB_PORT=$(free_port)
web_start_apache "$dir/web" "$WEB_PORT"
wait_port "$WEB_PORT" 20 || { cat "$dir/web/apache-error.log" >&2; exit 1; }
mkdir -p "$dir/work"

status=0
TARVO_URL=http://127.0.0.1:$WEB_PORT TARVO_CFG=$dir/web/cgi-bin/Tarvo.Cfg TARVO_CA=$dir/tls/good-ca.pem \
  IMAP_STARTTLS=$DOVECOT_IMAP_PORT IMAP_TLS=$DOVECOT_IMAPS_PORT LIAR_LOGS=$dir/liar WORK=$dir/work \
  TARVO_LOG=$dir/web/log/Tarvo.Log /usr/bin/python3 "$here_app/imap_tls_walk.py" || status=$?
if [ $status -ne 0 ]; then
  echo "--- apache"; tail -n 20 "$dir/web/apache-error.log"
  echo "--- request log"; tail -n 20 "$dir/web/log/"*.Log 2>/dev/null || true
  echo "--- dovecot"; tail -n 20 "$dir/dovecot/dovecot.log"
fi
exit $status
