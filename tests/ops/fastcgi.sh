#!/usr/bin/env bash
# The FastCGI form under Debian's nginx, started by spawn-fcgi as a socket
# activator would: a phone's walk against Dovecot and aiosmtpd, 50 phones
# at once for a bounded time with no bad answer and no descriptor or thread
# left over, and SIGTERM answered only after the request in hand.
#
# Usage: fastcgi.sh TARVO_FCGI TARVO
set -euo pipefail
fcgi=$1 program=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/tools/lib.sh"
. "$root/tools/checks.sh"
. "$root/tools/dovecot-instance.sh"
. "$root/tools/webserver.sh"
. "$root/tools/gateway-stack.sh"

dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-fastcgi.XXXXXX")
NGINX_PID= FCGI_PID= SILENT_PID=
cleanup() {
  stop_pid "$NGINX_PID"
  stop_pid "$FCGI_PID"
  stop_pid "$SILENT_PID"
  stack_stop
  rm -rf "$dir"
}
trap cleanup EXIT
stack_start "$dir" "$program" >/dev/null
mkdir -p "$dir/run" "$dir/log" "$dir/sock"
as_web=()
if [ "$(id -u)" = 0 ]; then
  chown www-data "$dir/log" "$dir/sock"
  as_web=(-u www-data -g www-data)
fi
printf '%s' "$STACK_CFG_BASE" >"$dir/Tarvo.Cfg"
chmod 644 "$dir/Tarvo.Cfg"

# start_fcgi CFG: Tarvo-fcgi on a socket that spawn-fcgi hands it as its
# standard input; sets FCGI_PID.
start_fcgi() {
  rm -f "$dir/sock/fcgi.sock"
  env -i TARVO_CFG="$1" CGI_LOG_DIR="$dir/log" spawn-fcgi -n "${as_web[@]}" -s "$dir/sock/fcgi.sock" -M 0660 \
    ${as_web:+-U www-data -G www-data} -- "$fcgi" --threads 8 >>"$dir/fcgi.out" 2>&1 &
  FCGI_PID=$!
  for ((i = 0; i < 50; i++)); do [ -S "$dir/sock/fcgi.sock" ] && break; sleep 0.1; done
}
start_fcgi "$dir/Tarvo.Cfg"

port=$(free_port)
sed -e "s|include fastcgi_params;|include /etc/nginx/fastcgi_params;|" \
  -e "s|unix:/run/tarvo/fcgi.sock|unix:$dir/sock/fcgi.sock|" "$root/debian/tarvo-fastcgi-nginx.conf" |
  web_nginx_conf "$dir" "$port" 2 512 "$dir/nginx-error.log" >"$dir/nginx.conf"
"${WEB_OWN_SESSION[@]}" /usr/sbin/nginx -c "$dir/nginx.conf" >>"$dir/nginx-error.log" 2>&1 &
NGINX_PID=$!
wait_port "$port" 20 || { cat "$dir/nginx-error.log" >&2; exit 1; }
url=http://127.0.0.1:$port
mkdir "$dir/work"

check "walk: a phone's session, with a reply sent" \
  /usr/bin/python3 "$here/fastcgi_walk.py" walk "$url" "$dir/work" "$STACK_SPOOL"
check "refused: every other name under /wap/" is \
  "$(curl -s -o /dev/null -w '%{http_code}' "$url/wap/Tarvo.Cfg") $(curl -s -o /dev/null -w '%{http_code}' "$url/wap/")" \
  "404 404"

# Descriptors and threads once warm, then after 50 phones for 5 s.
fds() { ls "/proc/$1/fd" | wc -l; }
threads() { ls "/proc/$1/task" | wc -l; }
server=$(pgrep -P "$FCGI_PID" -x Tarvo-fcgi || echo "$FCGI_PID")
/usr/bin/python3 "$here/fastcgi_walk.py" load "$url" "$dir/work" 8 1 >/dev/null || true
sleep 0.5
before="$(fds "$server") $(threads "$server")"
check "load: 50 phones at once, every answer right" /usr/bin/python3 "$here/fastcgi_walk.py" load "$url" "$dir/work" 50 5
sleep 0.5
check "load: no descriptor or thread left over" is "$(fds "$server") $(threads "$server")" "$before"
check "load: nothing in the request log" bash -c "! cat '$dir'/log/*.Log 2>/dev/null | grep -q ."

# SIGTERM while a request waits for a silent POP3 server: that request is
# answered, then the process ends with 0.
stop_pid "$FCGI_PID"
silent=$(free_port)
/usr/bin/python3 -c '
import socket, sys, time
s = socket.create_server(("127.0.0.1", int(sys.argv[1])), backlog=8)
held = []
while True: held.append(s.accept()[0])
' "$silent" &
SILENT_PID=$!
wait_port "$silent" 20
printf 'ServidorPop=127.0.0.1:%s\r\nTempoEspera=2\r\n' "$silent" >"$dir/Silent.Cfg"
chmod 644 "$dir/Silent.Cfg"
start_fcgi "$dir/Silent.Cfg"
curl -s -o "$dir/slow" -w '%{http_code}' -H 'Accept: text/vnd.wap.wml' "$url/wap/Tarvo?parametros=joao;senha1" \
  >"$dir/slow.status" &
asker=$!
sleep 0.5
kill -TERM "$FCGI_PID"
wait "$asker" || true
check "SIGTERM: the request in hand is answered" is "$(cat "$dir/slow.status")" 200
check "SIGTERM: with the connection card" grep -q 'conex' "$dir/slow"
rc=0
wait "$FCGI_PID" || rc=$?
FCGI_PID=
check "SIGTERM: the process ends with 0" is "$rc" 0
checks_done
