#!/usr/bin/env bash
# Runs the IMAP client's tests against a private Dovecot that this script
# starts in a temporary folder and stops by its pid: IMAP in the clear and
# with STARTTLS on one port, TLS from the first byte on another, its
# certificate from a test CA made here. It listens on 127.0.0.5 and the
# client connects from 127.0.0.1 (Dovecot takes a connection between two
# equal addresses for a secure one). The user's mailbox has a folder with a
# non-ASCII name, seeded as Maildir++ under its modified UTF-7 name.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../tools/lib.sh"
. "$here/../../tools/dovecot-instance.sh"
. "$here/../../tools/test-ca.sh"
. "$here/tls_peers.sh"
tests=$1
shift
dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-imap.XXXXXX")
cleanup() {
  dovecot_stop
  rm -rf "$dir"
}
trap cleanup EXIT

tls_pki
DOVECOT_IMAP=yes DOVECOT_SSL=yes DOVECOT_ADDR=127.0.0.5 DOVECOT_CERT=$dir/tls/mail.pem \
  DOVECOT_KEY=$dir/tls/mail.key dovecot_start "$dir" reader:secret
# "Entwürfe", as Dovecot stores it.
mkdir -p "$DOVECOT_MAIL/reader/.Entw&APw-rfe/"{cur,new,tmp}
chown -R mail:mail "$DOVECOT_MAIL/reader"

TARVO_IMAP_ADDR=127.0.0.5 TARVO_IMAP_PORT=$DOVECOT_IMAP_PORT TARVO_IMAPS_PORT=$DOVECOT_IMAPS_PORT \
  TARVO_IMAP_MAIL=$DOVECOT_MAIL TARVO_TLS=$dir/tls "$tests" "$@"
