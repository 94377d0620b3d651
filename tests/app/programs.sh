#!/usr/bin/env bash
# The programs Tarvo and Tarvo-console as a web server starts them: the
# environment of a CGI request, no body, and the response on stdout.
#
# Usage: programs.sh TARVO TARVO_CONSOLE
set -euo pipefail
tarvo=$1 console=$2
dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-programs.XXXXXX")
trap 'rm -rf "$dir"' EXIT
failures=0
passes=0
check() {  # check DESCRIPTION CONDITION...
  local what=$1
  shift
  if "$@"; then passes=$((passes + 1)); else echo "  FAIL: $what"; failures=$((failures + 1)); fi
}
is() { [ "$1" = "$2" ] || { echo "    got '$1', want '$2'"; false; }; }

# run PROGRAM SERVER_SOFTWARE ACCEPT [ARGS...]: the response's header block
# into $dir/head, its body into $dir/body, the exit code into $rc.
run() {
  local program=$1 software=$2 accept=$3
  shift 3
  rc=0
  env -i SERVER_SOFTWARE="$software" GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET QUERY_STRING= \
    HTTP_ACCEPT="$accept" CGI_LOG_DIR="$dir" "$program" "$@" </dev/null >"$dir/out" 2>"$dir/err" || rc=$?
  python3 - "$dir" <<'PY'
import sys
d = sys.argv[1]
head, sep, body = open(d + "/out", "rb").read().partition(b"\r\n\r\n")
open(d + "/head", "wb").write(head + sep)
open(d + "/body", "wb").write(body)
PY
}
size() { stat -c %s "$1"; }
wap='text/vnd.wap.wml, */*'
prolog_start='<?xml version="1.0"?>'

run "$tarvo" "Apache/2.4.72 (Debian)" "$wap"
check "Tarvo, phone: exits 0" is "$rc" 0
len=$(size "$dir/body")
check "Tarvo, phone: header lines for Apache" is "$(cat "$dir/head")" \
  "$(printf 'Status: 200 OK\r\ncontent-type: text/vnd.wap.wml; charset=ISO-8859-1\r\ncontent-length: %s\r\nConnection: Keep-Alive\r\n\r\n' "$len")"
check "Tarvo, phone: the prolog heads the deck" is "$(head -c ${#prolog_start} "$dir/body")" "$prolog_start"
check "Tarvo, phone: the deck compiles for a phone" \
  bash -c "/usr/lib/kannel/test/wml_tester -c ISO-8859-1 '$dir/body' 2>/dev/null | grep -q 'wml_compile returned: 0'"

run "$tarvo" "lighttpd/1.4.69" "$wap"
check "Tarvo, phone via lighttpd: a plain status line" is "$(head -n1 "$dir/head" | tr -d '\r')" "HTTP/1.1 200 OK"

run "$tarvo" "Apache/2.4.72 (Debian)" "text/html"
check "Tarvo, desktop: HTML content type" bash -c "grep -q '^content-type: text/html; charset=ISO-8859-1' '$dir/head'"
check "Tarvo, desktop: the refusal, in Latin-1" is "$(od -An -tx1 "$dir/body" | tr -d ' \n')" \
  "$(printf 'Fun\xe7\xe3o dispon\xedvel apenas para browser WAP\r\n' | od -An -tx1 | tr -d ' \n')"

run "$console" "Apache/2.4.72 (Debian)" "$wap"
check "Tarvo-console, phone: exits 0" is "$rc" 0
check "Tarvo-console, phone: WML without a content length" is "$(cat "$dir/head")" \
  "$(printf 'Status: 200 OK\r\ncontent-type: text/vnd.wap.wml; charset=ISO-8859-1\r\n\r\n')"
check "Tarvo-console, phone: same deck" is "$(head -c ${#prolog_start} "$dir/body")" "$prolog_start"

# Started by hand, with neither SERVER_SOFTWARE nor arguments, the process
# would be the resident server, which this build lacks.
rc=0
env -i "$tarvo" </dev/null >"$dir/out" 2>"$dir/err" || rc=$?
check "Tarvo by hand: exits 1" is "$rc" 1
check "Tarvo by hand: says what is missing" grep -q '^Tarvo - Ostrel Software: The resident server.*not part of this build' "$dir/err"
check "Tarvo by hand: writes no response" is "$(size "$dir/out")" 0

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
