#!/usr/bin/env bash
# Runs the real-server SMTP tests: starts aiosmtpd on a free loopback port in
# a temporary folder, runs the test program against it, stops it by its pid.
# Usage: smtp_real.sh TEST_PROGRAM [gtest arguments...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../tools/lib.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-smtp-real.XXXXXX")
port=$(free_port)
user=gateway
pass="s3cret-$$"
mkdir -p "$work/spool"
/usr/bin/python3 "$here/smtp_server.py" "$port" "$work/spool" "$user" "$pass" >"$work/server.log" 2>&1 &
server=$!
cleanup() { stop_pid "$server"; rm -rf "$work"; }
trap cleanup EXIT

if ! wait_port "$port" 20; then
  cat "$work/server.log" >&2
  exit 1
fi
rc=0
SMTP_TEST_PORT=$port SMTP_TEST_SPOOL=$work/spool SMTP_TEST_USER=$user SMTP_TEST_PASS=$pass "$@" || rc=$?
[ $rc -eq 0 ] || cat "$work/server.log" >&2
exit $rc
