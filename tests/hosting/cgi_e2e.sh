#!/usr/bin/env bash
# End to end: the engine's test CGI program under a real web server, asked
# with curl as a phone and a desktop browser would ask. Prints the raw
# response headers of every case, so the run shows what the server made of
# the header lines the program wrote.
#
# Usage: cgi_e2e.sh apache|lighttpd PROGRAM
set -euo pipefail
server=$1 program=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/tools/lib.sh"
. "$root/tools/checks.sh"
. "$root/tools/webserver.sh"

dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-e2e-$server.XXXXXX")
WEB_PID=
cleanup() {
  stop_pid "$WEB_PID"
  rm -rf "$dir"
}
trap cleanup EXIT

web_prepare "$dir" "$program" || exit 1
name=$(basename "$program")
port=$(free_port)
"web_start_$server" "$dir" "$port"
if ! wait_port "$port" 20; then
  cat "$dir"/*error.log >&2
  exit 1
fi
base="http://127.0.0.1:$port/cgi-bin/$name"
wap='text/vnd.wap.wml, image/vnd.wap.wbmp, */*'
crlf=$'\r\n'


# ask TITLE CURL-ARGS...: one request; leaves the header block in $head,
# the body in $dir/body and prints the headers as the client got them.
ask() {
  local title=$1
  shift
  echo "== $server: $title"
  curl -sS --noproxy '*' --max-time 20 -D "$dir/head" -o "$dir/body" "$@" || fail "curl failed: $title"
  head=$(cat "$dir/head")
  sed 's/\r$//; s/^/   < /' "$dir/head"
}
status() { sed -n '1s/^HTTP\/[0-9.]* \([0-9]*\).*/\1/p' "$dir/head" | tr -d '\r'; }
header() {  # header NAME: its value (first match, case ignored), CR dropped
  grep -i "^$1:" "$dir/head" | head -n1 | sed 's/^[^:]*:[[:space:]]*//' | tr -d '\r'
}
body_size() { stat -c %s "$dir/body"; }
body_has() { grep -qF -- "$1" "$dir/body"; }
body_starts() { [ "$(head -c ${#1} "$dir/body")" = "$1" ]; }

# direct QUERY [ACCEPT]: runs the program as the server would, without the
# server, leaving its header block in $dir/dhead and its body in
# $dir/dbody, and prints the header lines as the program wrote them.
# Servers may re-frame a response (Apache answers chunked in place of the
# program's content-length), so the program's own header is checked here.
direct() {
  env -i SERVER_SOFTWARE="$software" GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET QUERY_STRING="$1" \
    HTTP_ACCEPT="${2:-*/*}" CGI_LOG_DIR="$dir/log" "$dir/cgi-bin/$name" </dev/null >"$dir/direct"
  python3 - "$dir" <<'PY'
import sys
d = sys.argv[1]
raw = open(d + "/direct", "rb").read()
head, sep, body = raw.partition(b"\r\n\r\n")
open(d + "/dhead", "wb").write(head + sep)
open(d + "/dbody", "wb").write(body)
PY
  sed 's/\r$/\\r/; s/^/   > /' "$dir/dhead"
}
direct_length() { grep -i '^content-length:' "$dir/dhead" | sed 's/^[^:]*:[[:space:]]*//' | tr -d '\r'; }
# served_length: the server's content-length, or the body size when the
# server framed the body otherwise (chunked).
served_length() { local l; l=$(header content-length); echo "${l:-$(body_size)}"; }

ask "GET with query fields" "$base?page=echo&a=1&b=two+words&a=3"
check "GET: 200" is "$(status)" 200
check "GET: HTML for a desktop browser" is "$(header content-type)" text/html
check "GET: fields joined in order" body_has "a=1${crlf}3"
check "GET: plus decodes to a blank" body_has "b=two words"
check "GET: method seen" body_has "REQUEST_METHOD=GET"
check "GET: any content length the server sent is right" is "$(served_length)" "$(body_size)"
software=$(header server)
echo "   the program, run directly with SERVER_SOFTWARE=$software, writes:"
direct 'page=echo&a=1&b=two+words&a=3'
check "GET: program's content length counts its body" is "$(direct_length)" "$(stat -c %s "$dir/dbody")"
check "GET: program's body is what the server passed on" cmp -s "$dir/dbody" "$dir/body"

ask "POST body" -H "Accept: $wap" --data-binary 'a=body&c=%3D%26' "$base?page=echo&a=query"
check "POST: 200" is "$(status)" 200
check "POST: body field before query field" body_has "a=body${crlf}query"
check "POST: encoded = and & are data" body_has "c==&"
check "POST: method seen" body_has "REQUEST_METHOD=POST"

big=$(head -c 6000 /dev/zero | tr '\0' 'x')
ask "POST body larger than 2048 bytes" --data-binary "big=$big&end=1" "$base?page=echo"
check "big POST: 200" is "$(status)" 200
check "big POST: the whole field arrived" body_has "big=$big$crlf"
check "big POST: the field after it too" body_has "end=1"

ask "WAP phone, WML page without XML declaration" -H "Accept: $wap" "$base?page=wml"
check "WML: 200" is "$(status)" 200
check "WML: WML content type" is "$(header content-type)" text/vnd.wap.wml
check "WML: prolog prepended" body_starts '<?xml version="1.0"?>'
check "WML: DOCTYPE in the prolog" body_has '<!DOCTYPE wml PUBLIC "-//WAPFORUM//DTD WML 1.1//EN"'
check "WML: page follows the prolog" body_has '<card id="t" title="Test">'
check "WML: any content length the server sent is right" is "$(served_length)" "$(body_size)"
direct 'page=wml' "$wap"
check "WML: program's content length counts the prolog" is "$(direct_length)" "$(stat -c %s "$dir/dbody")"
check "WML: program's body is what the server passed on" cmp -s "$dir/dbody" "$dir/body"

ask "desktop browser, same WML page" "$base?page=wml"
check "WML to desktop: automatic content type" is "$(header content-type)" text/html
check "WML to desktop: no prolog" body_starts '<wml>'

logfile="$dir/log/${name%.*}.Log"
ask "WAP phone, handler raises an exception" -H "Accept: $wap" "$base?page=error"
check "error: still 200" is "$(status)" 200
check "error: WML content type" is "$(header content-type)" text/vnd.wap.wml
check "error: card behind the prolog" body_starts '<?xml version="1.0"?>'
check "error: error card" body_has '<card id="Exception" newcontext="false" title="Server error">'
check "error: message HTML-encoded" body_has 'Error: Test failure &#60;&#38;&#62; &#233;'
check "error: log line written" grep -qF 'Unhandled Exception: Test failure <&>' "$logfile"
[ -f "$logfile" ] && sed 's/^/   log: /' "$logfile"
check "log folder: open to its owner only" is "$(stat -c %a "$dir/log")" 700

# A link planted under the log's name is not followed.
echo "kept" >"$dir/victim"
mv "$logfile" "$dir/log.kept"
ln -s "$dir/victim" "$logfile"
ask "handler raises an exception, log name is a planted link" "$base?page=error"
check "planted link: the request still answers" is "$(status)" 200
check "planted link: its target untouched" is "$(cat "$dir/victim")" kept
rm -f "$logfile"
mv "$dir/log.kept" "$logfile"

ask "handler redirects" "$base?page=redirect&to=http://127.0.0.1:$port/elsewhere%3Fx%3D1"
check "redirect: 302" is "$(status)" 302
check "redirect: Location" is "$(header location)" "http://127.0.0.1:$port/elsewhere?x=1"
direct "page=redirect&to=http://127.0.0.1:$port/elsewhere"
case $server in
apache) want='Status: 302 Moved Temporarily' ;;   # Apache refuses a bare status line
*) want='HTTP/1.1 302 Moved Temporarily' ;;
esac
check "redirect: the status form this server takes" is "$(head -n1 "$dir/dhead" | tr -d '\r')" "$want"

# Posted, so that the server passes the control characters on (lighttpd
# refuses them in a URL with 400 itself).
ask "redirect target with CR LF from the form" \
  --data-binary "page=redirect&to=http://127.0.0.1:$port/a%0D%0ASet-Cookie:%20evil%3D1" "$base"
check "split redirect: no injected header" bash -c "! grep -qi '^Set-Cookie' '$dir/head'"
check "split redirect: line ends dropped from the target" is "$(header location)" "http://127.0.0.1:$port/aSet-Cookie: evil=1"

# Apache hands the words of a query without "=" to the program as its
# arguments, cut at a decoded NUL. Such a word naming a file beside the
# program, or any file, must not make the program take it for a profile.
# (lighttpd refuses a NUL in the query with 400 itself.)
[ "$server" = apache ] && for query in "$name%00x" "%2Fetc%2Fpasswd%00"; do
  ask "query word with a NUL: $query" "$base?$query"
  check "NUL word $query: 200" is "$(status)" 200
  check "NUL word $query: the plain page" body_has "Tarvo test CGI"
done

# A client that announces a small body and then stays silent, the web
# server keeping the program's standard input open: the program gives up on
# the body after its input timeout (shortened here) and answers. The
# program is run directly, its standard input a pipe nobody writes to.
if [ "$server" = apache ]; then
  echo "== silent client, small body, standard input left open"
  if python3 - "$dir/cgi-bin/$name" "$software" "$dir" >"$dir/silent" 2>&1 <<'PY'; then
import subprocess, sys, threading
program, software, folder = sys.argv[1:4]
env = {"SERVER_SOFTWARE": software, "GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": "POST",
       "CONTENT_LENGTH": "100", "CONTENT_TYPE": "application/x-www-form-urlencoded",
       "QUERY_STRING": "page=echo", "CGI_LOG_DIR": folder + "/log", "TARVO_TEST_INPUT_TIMEOUT_MS": "300"}
p = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
out = []
reader = threading.Thread(target=lambda: out.append(p.stdout.read()), daemon=True)
reader.start()
reader.join(20)  # a bound for a hung program, not a measurement
if reader.is_alive():
    p.kill()
    sys.exit("the program still waits for the body")
p.wait()
p.stdin.close()
sys.stdout.write(out[0].decode("latin-1"))
sys.exit(p.returncode)
PY
    passes=$((passes + 1))
  else
    fail "silent client: the program ended by itself"
  fi
  sed 's/\r$//; s/^/   > /' "$dir/silent"
  check "silent client: answered" grep -q 'REQUEST_METHOD=POST' "$dir/silent"
fi

ask "response body larger than 2048 bytes" "$base?page=big&size=5000"
check "big page: 200" is "$(status)" 200
check "big page: every byte" is "$(body_size)" 5000
check "big page: content length" is "$(served_length)" 5000
check "big page: pattern intact" is "$(tr -d '0-9' <"$dir/body" | wc -c)" 0

# Stopping by pid must stop the server itself, not only a shell around it.
stop_pid "$WEB_PID"
check "server gone after stop: pid $WEB_PID" bash -c "! kill -0 $WEB_PID 2>/dev/null"
check "server gone after stop: port closed" bash -c "! (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null"
WEB_PID=

checks_done
