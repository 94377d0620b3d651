#!/usr/bin/env bash
# End to end: the gateway (Tarvo, whose read limit is 1 MiB) given body
# lengths past 32 bits, past 64 bits and malformed ones. Each is refused
# before a byte of the body is read, or, when it is no length at all,
# served as a request without a body; none is taken for a small body.
#
# Through lighttpd streaming the body (the program starts as the request's
# header arrives, as a streaming server starts it): the client announces
# 3,000,000,000 bytes, sends a few and waits. Apache refuses such a length
# itself (LimitRequestBody), and no server passes on a malformed one, so
# those are run as a web server runs the program: the CGI environment, and
# a standard input that holds a few bytes and stays open.
#
# Usage: body_length_e2e.sh TARVO
set -euo pipefail
gateway=$1
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/tools/lib.sh"
. "$root/tools/checks.sh"
. "$root/tools/webserver.sh"

dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-length.XXXXXX")
WEB_PID=
cleanup() {
  stop_pid "$WEB_PID"
  rm -rf "$dir"
}
trap cleanup EXIT

name=$(basename "$gateway")
log="$dir/log/$name.Log"
refusal='Error: Content length exceeds allowed limit'
compiles() { /usr/lib/kannel/test/wml_tester -c ISO-8859-1 "$dir/deck" 2>/dev/null | grep -q 'wml_compile returned: 0'; }
# split FILE: the response in FILE into $dir/head and $dir/deck.
split() {
  python3 - "$1" "$dir" <<'PY'
import sys
head, sep, body = open(sys.argv[1], "rb").read().partition(b"\r\n\r\n")
open(sys.argv[2] + "/head", "wb").write(head + sep)
open(sys.argv[2] + "/deck", "wb").write(body)
PY
}

web_prepare "$dir" "$gateway" || exit 1
port=$(free_port)
WEB_LIGHTTPD_EXTRA='server.stream-request-body = 2' web_start_lighttpd "$dir" "$port"
if ! wait_port "$port" 20; then
  cat "$dir"/*error.log >&2
  exit 1
fi

echo "== lighttpd: 3000000000 bytes announced, 19 sent, the client waiting"
python3 - "$port" "$name" "$dir/served" <<'PY'
import socket, sys
port, name, out = int(sys.argv[1]), sys.argv[2], sys.argv[3]
s = socket.create_connection(("127.0.0.1", port))
s.sendall(b"POST /cgi-bin/" + name.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
          b"Accept: text/vnd.wap.wml\r\nContent-Type: application/x-www-form-urlencoded\r\n"
          b"Content-Length: 3000000000\r\n\r\nusuario=ana&Senha=x")
s.settimeout(20)  # a bound for a program that waits for the body, not a measurement
reply = b""
try:
    while b"</wml>" not in reply:
        piece = s.recv(65536)
        if not piece:
            break
        reply += piece
except socket.timeout:
    pass
open(out, "wb").write(reply)
PY
split "$dir/served"
sed 's/\r$//; s/^/   < /' "$dir/head"
check "lighttpd, 3000000000: answered while the client waits" grep -q '</wml>' "$dir/deck"
check "lighttpd, 3000000000: refused as over the limit" grep -qF "$refusal" "$dir/deck"
check "lighttpd, 3000000000: the refusal compiles for a phone" compiles
check "lighttpd, 3000000000: logged" grep -qF "Unhandled Exception: Content length exceeds allowed limit" "$log"
stop_pid "$WEB_PID"
WEB_PID=

# direct LENGTH: the program run as Apache runs it, with that
# CONTENT_LENGTH; the response into $dir/head and $dir/deck.
direct() {
  python3 - "$dir/cgi-bin/$name" "$1" "$dir" <<'PY'
import subprocess, sys, threading
program, length, folder = sys.argv[1:4]
env = {"SERVER_SOFTWARE": "Apache/2.4.72 (Debian)", "GATEWAY_INTERFACE": "CGI/1.1",
       "REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/x-www-form-urlencoded",
       "CONTENT_LENGTH": length, "QUERY_STRING": "", "HTTP_ACCEPT": "text/vnd.wap.wml",
       "CGI_LOG_DIR": folder + "/log"}
p = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
try:
    p.stdin.write(b"usuario=ana&Senha=x")
    p.stdin.flush()
except BrokenPipeError:
    pass  # it answered and ended before reading a byte: as it should
out = []
reader = threading.Thread(target=lambda: out.append(p.stdout.read()), daemon=True)
reader.start()
reader.join(20)  # a bound for a program that waits for the body, not a measurement
if reader.is_alive():
    p.kill()
    reader.join()
p.wait()
try:
    p.stdin.close()  # only now: the body never ended while the program ran
except BrokenPipeError:
    pass
open(folder + "/direct", "wb").write(out[0])
PY
  split "$dir/direct"
}

# LENGTH | what the gateway must answer
while read -r length want; do
  echo "== direct, CONTENT_LENGTH=$length"
  direct "$length"
  case $want in
  refused) check "$length: refused as over the limit" grep -qF "$refusal" "$dir/deck" ;;
  served) check "$length: no length, so no body: the login card" \
    bash -c "grep -q '<input name=\"usuario\"/>' '$dir/deck' && ! grep -q 'Server error' '$dir/deck'" ;;
  esac
  check "$length: the deck compiles for a phone" compiles
done <<'EOF'
2147483648 refused
3000000000 refused
9223372036854775807 refused
123456789012345678901234567890 refused
-1 served
12abc served
EOF

checks_done
