#!/usr/bin/env bash
# The FastCGI form against plain CGI, in one run under the same private
# nginx: Tarvo-fcgi (8 request threads, started by spawn-fcgi) at /fcgi/,
# and the program Tarvo run for each request by fcgiwrap (as many workers
# as connections) at /cgi/, both
# against the same private Dovecot. Two pages:
#   login  the login card (no mail server involved): the cost of the form;
#   list   joao's first list page, 2 messages (a POP3 login each time).
# Each is driven by ab (Apache's benchmark client) with 8 connections for a
# fixed number of requests after a warm-up; every answer is checked to be
# the right deck's length. Prints requests per second of each form and the
# ratio, with the goal for the login card: FastCGI at least 10 times plain
# CGI.
#
#   fastcgi_bench.sh PATH/TO/Tarvo-fcgi PATH/TO/Tarvo [REQUESTS]   (default 2000)
#   cmake --build build --target bench_fastcgi
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
. "$root/tools/lib.sh"
. "$root/tools/dovecot-instance.sh"
. "$root/tools/webserver.sh"
. "$root/tools/gateway-stack.sh"
fcgi=$(realpath "$1") program=$(realpath "$2")
requests=${3:-2000}
[[ $requests =~ ^[1-9][0-9]*$ ]] || { echo "REQUESTS must be a positive number, not '$requests'" >&2; exit 2; }
concurrency=8

dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-bench-fastcgi.XXXXXX")
NGINX_PID= FCGI_PID= WRAP_PID=
cleanup() {
  stop_pid "$NGINX_PID"
  stop_pid "$FCGI_PID"
  # fcgiwrap's workers are its children, in the session it leads.
  [ -z "$WRAP_PID" ] || kill -TERM -- "-$WRAP_PID" 2>/dev/null || true
  stop_pid "$WRAP_PID"
  stack_stop
  rm -rf "$dir"
}
trap cleanup EXIT
stack_start "$dir" "$program" >/dev/null
mkdir -p "$dir/run" "$dir/log" "$dir/sock" "$dir/cgi"
cp "$program" "$dir/cgi/Tarvo"
printf '%s' "$STACK_CFG_BASE" >"$dir/cgi/Tarvo.Cfg"
chmod -R a+rX "$dir/cgi"
# Both run as the web server's user when this runs as root; neither wrapper
# forks, so the pids are the programs' own.
spawn_user=() as_web=()
if [ "$(id -u)" = 0 ]; then
  chown www-data "$dir/log" "$dir/sock"
  spawn_user=(-u www-data -g www-data)
  as_web=(setpriv --reuid=www-data --regid=www-data --init-groups)
fi

env -i TARVO_CFG="$dir/cgi/Tarvo.Cfg" CGI_LOG_DIR="$dir/log" \
  spawn-fcgi -n "${spawn_user[@]}" -s "$dir/sock/fcgi.sock" -- "$fcgi" --threads 8 >"$dir/fcgi.out" 2>&1 &
FCGI_PID=$!
"${WEB_OWN_SESSION[@]}" "${as_web[@]}" /usr/sbin/fcgiwrap -c "$concurrency" -s "unix:$dir/sock/wrap.sock" \
  >"$dir/wrap.out" 2>&1 &
WRAP_PID=$!
for ((i = 0; i < 50; i++)); do [ -S "$dir/sock/fcgi.sock" ] && [ -S "$dir/sock/wrap.sock" ] && break; sleep 0.1; done

port=$(free_port)
web_nginx_conf "$dir" "$port" 1 512 "$dir/nginx-error.log" >"$dir/nginx.conf" <<CONF
    location = /fcgi/Tarvo { include /etc/nginx/fastcgi_params; fastcgi_pass unix:$dir/sock/fcgi.sock; }
    location = /cgi/Tarvo {
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME $dir/cgi/Tarvo;
      fastcgi_param CGI_LOG_DIR $dir/log;
      fastcgi_pass unix:$dir/sock/wrap.sock;
    }
CONF
"${WEB_OWN_SESSION[@]}" /usr/sbin/nginx -c "$dir/nginx.conf" >>"$dir/nginx-error.log" 2>&1 &
NGINX_PID=$!
wait_port "$port" 20 || { cat "$dir/nginx-error.log" >&2; exit 1; }
url=http://127.0.0.1:$port

# rate FORM QUERY WANT: requests per second of ab against the page, after
# checking that the page is the deck WANT names and warming it up.
rate() {
  local target="$url/$1/Tarvo$2" want=$3 length out
  curl -s -H 'Accept: text/vnd.wap.wml' -o "$dir/deck" "$target"
  grep -q "$want" "$dir/deck" || { echo "$1$2: not the expected deck" >&2; cat "$dir/deck" >&2; exit 1; }
  length=$(stat -c %s "$dir/deck")
  ab -q -n 100 -c "$concurrency" -H 'Accept: text/vnd.wap.wml' "$target" >/dev/null 2>&1
  out=$(ab -q -n "$requests" -c "$concurrency" -H 'Accept: text/vnd.wap.wml' "$target" 2>&1)
  if ! grep -q "^Document Length: *$length bytes" <<<"$out" || ! grep -q '^Failed requests: *0$' <<<"$out" ||
    grep -q '^Non-2xx' <<<"$out"; then
    echo "$1$2: bad answers under load" >&2
    echo "$out" >&2
    exit 1
  fi
  sed -n 's/^Requests per second: *\([0-9.]*\).*/\1/p' <<<"$out"
}

echo "$requests requests a page, $concurrency at a time, nginx $(nginx -v 2>&1 | sed 's/.*\///')"
for page in "login||<input name=\"usuario\"/>" "list|?parametros=joao;senha1|5 Mensagens"; do
  IFS='|' read -r name query want <<<"$page"
  f=$(rate fcgi "$query" "$want")
  c=$(rate cgi "$query" "$want")
  ratio=$(python3 -c "print('%.1f' % ($f / $c))")
  goal=""
  [ "$name" = login ] && goal=$(python3 -c "print('  (goal: 10x, %s)' % ('met' if $f >= 10 * $c else 'NOT met'))")
  printf '%-6s FastCGI %9.1f req/s   plain CGI (fcgiwrap) %8.1f req/s   ratio %sx%s\n' "$name" "$f" "$c" "$ratio" "$goal"
done
