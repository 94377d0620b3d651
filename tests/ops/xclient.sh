#!/usr/bin/env bash
# The phone's address passed to Dovecot (EnderecoDoCliente=Sim): the gateway
# under a private Apache on 127.0.0.1, the phone (curl) coming from
# 127.0.0.3, Dovecot trusting the gateway's address or not. Dovecot's own
# login line tells whose address it saw.
#
# Usage: xclient.sh TARVO
set -euo pipefail
program=$1
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/tools/lib.sh"
. "$root/tools/checks.sh"
. "$root/tools/webserver.sh"
. "$root/tools/dovecot-instance.sh"

dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-xclient.XXXXXX")
WEB_PID=
DOVECOT_PID=
cleanup() {
  stop_pid "$WEB_PID"
  dovecot_stop
  rm -rf "$dir"
}
trap cleanup EXIT

web_prepare "$dir" "$program" || exit 1
name=$(basename "$program")
port=$(free_port)
web_start_apache "$dir" "$port"
wait_port "$port" 20 || { cat "$dir"/*error.log >&2; exit 1; }
phone=127.0.0.3

# Cases: does Dovecot trust the gateway, the setting, the address Dovecot
# must log for the login.
cases=(
  "trusted, EnderecoDoCliente=Sim|127.0.0.1/32|EnderecoDoCliente=Sim|$phone"
  "trusted, setting absent|127.0.0.1/32||127.0.0.1"
  "not trusted, EnderecoDoCliente=Sim|192.0.2.0/24|EnderecoDoCliente=Sim|127.0.0.1"
)
n=0
for row in "${cases[@]}"; do
  IFS='|' read -r what trusted setting want <<<"$row"
  n=$((n + 1))
  mkdir -p "$dir/dovecot$n"
  DOVECOT_EXTRA="login_trusted_networks = $trusted" dovecot_start "$dir/dovecot$n" ana:segredo
  printf 'Subject: Ola\r\nFrom: Bia <bia@example.org>\r\n\r\nTexto\r\n' >"$DOVECOT_MAIL/ana/new/1.M1.tarvo"
  chown -R mail:mail "$DOVECOT_MAIL"
  printf 'ServidorPop=127.0.0.1:%s\r\nDominio=example.org\r\n%s\r\n' "$DOVECOT_PORT" "$setting" >"$dir/cgi-bin/Tarvo.Cfg"
  curl -sS --noproxy '*' --interface "$phone" --max-time 20 -o "$dir/body" -H 'Accept: text/vnd.wap.wml' \
    "http://127.0.0.1:$port/cgi-bin/$name?parametros=ana;segredo"
  check "$what: the message list" grep -q '1 Mensagens' "$dir/body"
  check "$what: the deck compiles for a phone" \
    bash -c "/usr/lib/kannel/test/wml_tester -c ISO-8859-1 '$dir/body' 2>/dev/null | grep -q 'wml_compile returned: 0'"
  for ((i = 0; i < 20; i++)); do grep -q 'Login: user=<ana>' "$dir/dovecot$n/dovecot.log" && break; sleep 0.1; done
  logged=$(sed -n 's/.*pop3-login: Info: Login: user=<ana>.*rip=\([^,]*\),.*/\1/p' "$dir/dovecot$n/dovecot.log")
  check "$what: Dovecot saw the login from $want" is "$logged" "$want"
  dovecot_stop
done
checks_done
