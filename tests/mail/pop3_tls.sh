#!/usr/bin/env bash
# Runs the POP3 client's TLS tests: a test CA and certificates made here, a
# private Dovecot that requires TLS (STLS on one port, TLS from the first
# byte on another), and trap servers that an attacker could stand up: a
# certificate from another CA, a certificate for another address, no STLS,
# a forged reply before the handshake. The servers listen on 127.0.0.5 and
# 127.0.0.6; the client connects from 127.0.0.1.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../tools/lib.sh"
. "$here/../../tools/dovecot-instance.sh"
. "$here/../../tools/test-ca.sh"
tests=$1
shift
dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-pop3-tls.XXXXXX")
traps=()
cleanup() {
  dovecot_stop
  for pid in "${traps[@]}"; do stop_pid "$pid"; done
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/tls/folder" "$dir/logs"
test_ca "$dir/tls" good
test_ca "$dir/tls" rogue
test_cert "$dir/tls" good mail "IP:127.0.0.5,DNS:mail.tarvo.test"
test_cert "$dir/tls" rogue imposter "IP:127.0.0.5,DNS:mail.tarvo.test"
cp "$dir/tls/good-ca.pem" "$dir/tls/folder/"
chmod -R a+rX "$dir/tls"

DOVECOT_ADDR=127.0.0.5 DOVECOT_CERT=$dir/tls/mail.pem DOVECOT_KEY=$dir/tls/mail.key \
  dovecot_start "$dir" reader:secret

# trap NAME ADDRESS MODE CERT: starts one; TRAP_NAME=port for the tests.
start_trap() {
  local name=$1 addr=$2 mode=$3 cert=$4 port i
  port=$(free_port)
  /usr/bin/python3 "$here/tls_trap.py" "$dir/logs" pop3 "$addr" "$port" "$mode" \
    "$dir/tls/$cert.pem" "$dir/tls/$cert.key" >>"$dir/traps.out" 2>&1 &
  traps+=($!)
  for ((i = 0; i < 200; i++)); do
    [ -e "$dir/logs/$port.ready" ] && break
    sleep 0.1
  done
  [ -e "$dir/logs/$port.ready" ] || { cat "$dir/traps.out" >&2; return 1; }
  export "TRAP_$name=$port"
}
start_trap ROGUE_TLS 127.0.0.5 tls imposter
start_trap ROGUE_STLS 127.0.0.5 starttls imposter
start_trap OTHER_HOST_TLS 127.0.0.6 tls mail
start_trap OTHER_HOST_STLS 127.0.0.6 starttls mail
start_trap NO_STLS 127.0.0.5 plain mail
start_trap INJECT 127.0.0.5 inject mail

TARVO_POP3_ADDR=127.0.0.5 TARVO_POP3_PORT=$DOVECOT_PORT TARVO_POP3S_PORT=$DOVECOT_TLS_PORT \
  TARVO_POP3_MAIL=$DOVECOT_MAIL TARVO_TLS=$dir/tls TARVO_TRAP_LOGS=$dir/logs "$tests" "$@"
