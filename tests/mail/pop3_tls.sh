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
. "$here/tls_peers.sh"
tests=$1
shift
dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-pop3-tls.XXXXXX")
cleanup() {
  dovecot_stop
  stop_traps
  rm -rf "$dir"
}
trap cleanup EXIT

tls_pki
DOVECOT_ADDR=127.0.0.5 DOVECOT_CERT=$dir/tls/mail.pem DOVECOT_KEY=$dir/tls/mail.key \
  dovecot_start "$dir" reader:secret
start_trap pop3 ROGUE_TLS 127.0.0.5 tls imposter
start_trap pop3 ROGUE_STLS 127.0.0.5 starttls imposter
start_trap pop3 OTHER_HOST_TLS 127.0.0.6 tls mail
start_trap pop3 OTHER_HOST_STLS 127.0.0.6 starttls mail
start_trap pop3 NO_STLS 127.0.0.5 plain mail
start_trap pop3 INJECT 127.0.0.5 inject mail

TARVO_POP3_ADDR=127.0.0.5 TARVO_POP3_PORT=$DOVECOT_PORT TARVO_POP3S_PORT=$DOVECOT_TLS_PORT \
  TARVO_POP3_MAIL=$DOVECOT_MAIL TARVO_TLS=$dir/tls TARVO_TRAP_LOGS=$dir/logs "$tests" "$@"
