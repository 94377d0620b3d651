#!/usr/bin/env bash
# The programs Tarvo and Tarvo-console as a web server starts them: the
# environment of a CGI request, no body, and the response on stdout.
#
# Usage: programs.sh TARVO TARVO_CONSOLE
set -euo pipefail
tarvo=$1 console=$2
dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-programs.XXXXXX")
trap 'rm -rf "$dir"' EXIT
. "$(dirname "$0")/../../tools/checks.sh"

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
# is the resident server: it makes its private work folder beside the
# program (a copy here, so that no other test's program finds it) and
# marks itself alive there until the marker is deleted.
mkdir "$dir/hand"
cp "$tarvo" "$dir/hand/"
# It reads an (empty) Tarvo.Cfg: without one it would say so on stderr.
: >"$dir/Tarvo.Cfg"
(cd / && exec env -i CGI_LOG_DIR="$dir" TARVO_CFG="$dir/Tarvo.Cfg" "$dir/hand/$(basename "$tarvo")" </dev/null >"$dir/out" 2>"$dir/err") &
server=$!
marker="$dir/hand/temp/$(basename "$tarvo")_s"
for ((i = 0; i < 50; i++)); do [ -s "$marker" ] && break; sleep 0.1; done
check "Tarvo by hand: marks itself as the server" is "$(cat "$marker" 2>/dev/null)" "$server"
check "Tarvo by hand: its work folder is owner-only" is "$(stat -c %a "$dir/hand/temp")" 700
check "Tarvo by hand: so is its marker" is "$(stat -c %a "$marker" 2>/dev/null)" 600

# A Windows CGI request while the server runs is relayed to it: its request
# file waits while the server is stopped, and the response comes into the
# output file the profile names once the server goes on.
printf '[CGI]\r\nRequest Method=GET\r\nServer Software=Apache/2.4.72 (Debian)\r\nRemote Address=10.1.2.3\r\n[Accept]\r\ntext/vnd.wap.wml=Yes\r\n[System]\r\nOutput File=%s\r\n' \
  "$dir/relayed.out" >"$dir/relayed.ini"
kill -STOP "$server"
env -i CGI_VERSION='CGI/1.3a (Win)' CGI_LOG_DIR="$dir" "$dir/hand/$(basename "$tarvo")" "$dir/relayed.ini" </dev/null >/dev/null 2>&1 &
client=$!
for ((i = 0; i < 50; i++)); do ls "$dir/hand/temp" | grep -q '_10-1-2-3_.*_REQ$' && break; sleep 0.1; done
check "Windows CGI relayed: the request waits for the server" bash -c "ls '$dir/hand/temp' | grep -q '_10-1-2-3_.*_REQ\$'"
kill -CONT "$server"
wait "$client" || true
check "Windows CGI relayed: the server's response is in the output file" \
  bash -c "grep -q '^content-type: text/vnd.wap.wml' '$dir/relayed.out' && grep -q '</wml>' '$dir/relayed.out'"

rm -f "$marker"
for ((i = 0; i < 50; i++)); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
check "Tarvo by hand: stops when its marker goes" bash -c "! kill -0 $server 2>/dev/null"
rc=0
wait "$server" || rc=$?
check "Tarvo by hand: exits 0" is "$rc" 0
check "Tarvo by hand: writes nothing" is "$(cat "$dir/out" "$dir/err")" ""
kill "$server" 2>/dev/null || true

# The console form as the server serves one request that a console client
# hands it, then both end: a request can be followed under a debugger.
cp "$console" "$dir/hand/"
cname=$(basename "$console")
(cd / && exec env -i CGI_LOG_DIR="$dir" "$dir/hand/$cname" </dev/null >"$dir/out" 2>"$dir/err") &
server=$!
for ((i = 0; i < 50; i++)); do [ -s "$dir/hand/temp/${cname}_s" ] && break; sleep 0.1; done
env -i SERVER_SOFTWARE="Apache/2.4.72 (Debian)" REQUEST_METHOD=GET QUERY_STRING= HTTP_ACCEPT="$wap" \
  CGI_LOG_DIR="$dir" "$dir/hand/$cname" </dev/null >"$dir/console.out" 2>"$dir/err" || true
rc=0
wait "$server" || rc=$?
check "Tarvo-console as the server: it ended after one request" is "$rc" 0
check "Tarvo-console as the server: the client got the deck" grep -q '</wml>' "$dir/console.out"
check "Tarvo-console as the server: no file is left" is "$(ls "$dir/hand/temp" | grep -c "^${cname}_")" 0

# The Windows CGI convention: the request in a profile file, the whole
# response in the output file it names.
run "$tarvo" "Apache/2.4.72 (Debian)" "$wap"
cp "$dir/body" "$dir/std-body"
printf '[CGI]\r\nRequest Method=GET\r\nServer Software=Apache/2.4.72 (Debian)\r\n[Accept]\r\ntext/vnd.wap.wml=Yes\r\n[System]\r\nOutput File=%s\r\n' \
  "$dir/wcgi.out" >"$dir/request.ini"
rc=0
env -i CGI_VERSION='CGI/1.3a (Win)' CGI_LOG_DIR="$dir" TARVO_CFG="$dir/Tarvo.Cfg" "$tarvo" "$dir/request.ini" </dev/null >"$dir/out" 2>"$dir/err" || rc=$?
check "Tarvo, Windows CGI: exits 0" is "$rc" 0
check "Tarvo, Windows CGI: nothing on standard output" is "$(cat "$dir/out" "$dir/err")" ""
python3 - "$dir" <<'PY'
import sys
d = sys.argv[1]
head, sep, body = open(d + "/wcgi.out", "rb").read().partition(b"\r\n\r\n")
open(d + "/head", "wb").write(head + sep)
open(d + "/body", "wb").write(body)
PY
check "Tarvo, Windows CGI: a WML response in the output file" \
  bash -c "grep -q '^content-type: text/vnd.wap.wml' '$dir/head'"
check "Tarvo, Windows CGI: the same deck as standard CGI" cmp -s "$dir/body" "$dir/std-body"

printf '[CGI]\r\nRequest Method=GET\r\n[Accept]\r\ntext/vnd.wap.wml=Yes\r\n[System]\r\nOutput File=%s\r\n' \
  "$dir/console.wcgi" >"$dir/console.ini"
env -i CGI_VERSION='CGI/1.3a (Win)' CGI_LOG_DIR="$dir" "$console" "$dir/console.ini" </dev/null >"$dir/out" 2>"$dir/err" || true
check "Tarvo-console, Windows CGI: the deck in the output file" grep -q '</wml>' "$dir/console.wcgi"

checks_done
