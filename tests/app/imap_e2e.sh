#!/usr/bin/env bash
# The gateway with IMAP mailboxes end to end: Tarvo under a private Apache
# with Dovecot (IMAP and POP3 on the same Maildirs) and aiosmtpd behind it
# (tools/gateway-stack.sh), a user with a 50 MB message, and imap_liar.py
# twice, as a server that fails after the login and as one that echoes the
# login; then imap_walk.py plays the phone. Everything runs on loopback in a
# temporary folder and is stopped by its pid.
# Usage: imap_e2e.sh TARVO_PROGRAM
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/tools/lib.sh"
. "$root/tools/dovecot-instance.sh"
. "$root/tools/webserver.sh"
. "$root/tools/gateway-stack.sh"
program=$1

dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-imap.XXXXXX")
liars=()
cleanup() {
  stack_stop
  for pid in "${liars[@]}"; do stop_pid "$pid"; done
  rm -rf "$dir"
}
trap cleanup EXIT

# gil's mailbox holds the 50 MB message; the stack seeds the others.
DOVECOT_IMAP=yes stack_start "$dir" "$program"
printf 'gil:{PLAIN}senha4::::::\n' >>"$dir/dovecot/passwd"
mkdir -p "$DOVECOT_MAIL/gil/cur" "$DOVECOT_MAIL/gil/new" "$DOVECOT_MAIL/gil/tmp" "$dir/dovecot/home/gil"
/usr/bin/python3 "$root/bench/big_message.py" "$DOVECOT_MAIL/gil/new/1000000001.M1P1.big" gil@example.org
chown -R mail:mail "$DOVECOT_MAIL/gil" "$dir/dovecot/home/gil"

mkdir -p "$dir/work" "$dir/liar"
# The sealed sessions' key folder belongs to the web server's CGI user, who
# makes the key on the first request.
mkdir -m 700 "$dir/key"
[ "$(id -u)" = 0 ] && chown www-data:www-data "$dir/key"
for mode in liar eco; do
  port=$(free_port)
  /usr/bin/python3 "$here/imap_liar.py" "$port" "$dir/liar" "$mode" >>"$dir/liar.out" 2>&1 &
  liars+=($!)
  wait_port "$port" 20 || { cat "$dir/liar.out" >&2; exit 1; }
  export "${mode^^}=$port"
done

status=0
TARVO_URL=$STACK_URL TARVO_CFG=$STACK_CFG TARVO_CFG_BASE=$STACK_CFG_BASE IMAP_PORT=$DOVECOT_IMAP_PORT \
  MAILDIR=$DOVECOT_MAIL KEY_DIR=$dir/key DOVECOT_LOG=$dir/dovecot/dovecot.log WORK=$dir/work TARVO_LOG=$dir/web/log/Tarvo.Log \
  /usr/bin/python3 "$here/imap_walk.py" || status=$?
if [ $status -ne 0 ]; then
  echo "--- apache"; tail -20 "$dir/web/apache-error.log"
  echo "--- request log"; tail -20 "$dir/web/log/"*.Log 2>/dev/null || true
  echo "--- dovecot"; tail -20 "$dir/dovecot/dovecot.log"
fi
exit $status
