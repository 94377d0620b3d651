#!/usr/bin/env bash
# Runs the POP3 client's tests against a private Dovecot instance that this
# script starts in a temporary folder and stops by its pid.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../tools/lib.sh"
. "$here/../../tools/dovecot-instance.sh"
tests=$1
dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-pop3.XXXXXX")
cleanup() {
  dovecot_stop
  rm -rf "$dir"
}
trap cleanup EXIT
dovecot_start "$dir" reader:secret deleter:secret
TARVO_POP3_PORT=$DOVECOT_PORT TARVO_POP3_MAIL=$DOVECOT_MAIL "$tests"
